#pragma once

#include <string>

namespace corvale::platform {

// A shared library opened with dlopen, closed again when the object goes. Libraries that most
// runs never need (libcurl, libsecret, OpenSSL, GLib's text functions) are opened this way at
// their first use, each through load_once below, instead of being linked, which keeps the dynamic
// loader's work out of every start-up.
class SharedLibrary {
  public:
    // Opens the library by file name (searched as the dynamic loader searches) or by path; throws
    // Error "loading {name}" with the loader's message beneath.
    explicit SharedLibrary(std::string name);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Returns the function of that name from the library or the libraries it depends on, typed
    // as Function (a function pointer type, from decltype of the real declaration); throws Error
    // "loading {library}" with the loader's message beneath when there is none. Any thread.
    template <class Function>
    Function function(const char* symbol_name) const {
        return reinterpret_cast<Function>(symbol(symbol_name));
    }

  private:
    void* symbol(const char* symbol_name) const;

    std::string m_name;
    void* m_handle = nullptr;
};

// Returns the process's one Table (a struct of a SharedLibrary and the functions looked up in
// it, such as net::LibCurl), made at the first call and never destroyed: the libraries keep
// threads and state that cannot be undone, and objects that outlive every static may still call
// them. Throws what making the Table throws ("loading {name}", ...) at this and every later call
// while it cannot be made. Any thread.
template <class Table>
const Table& load_once() {
    static const Table& loaded = *new Table();
    return loaded;
}

}  // namespace corvale::platform

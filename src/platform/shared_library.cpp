#include "platform/shared_library.h"

#include <exception>
#include <utility>

#include <dlfcn.h>

#include "base/error.h"

namespace corvale::platform {
namespace {

// The loader's own words go beneath the library's name: "cannot open shared object file" alone
// would not say which of several lazily loaded libraries is missing.
[[noreturn]] void fail(const std::string& library) {
    const char* detail = dlerror();
    try {
        throw Error(detail != nullptr ? detail : "unknown dynamic loader failure");
    } catch (const Error&) {
        std::throw_with_nested(Error("loading " + library));
    }
}

}  // namespace

SharedLibrary::SharedLibrary(std::string name) : m_name(std::move(name)) {
    // Lazy binding, as for a linked library: binding every function of libcurl and its thirty-odd
    // dependencies up front would cost more than the few calls a run makes. Our own entry points
    // are looked up, and checked, when a table is made.
    m_handle = dlopen(m_name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (m_handle == nullptr) {
        fail(m_name);
    }
}

SharedLibrary::~SharedLibrary() {
    dlclose(m_handle);
}

void* SharedLibrary::symbol(const char* symbol_name) const {
    // A clean error state first: a null result of dlsym is only a failure when dlerror says so.
    dlerror();
    void* address = dlsym(m_handle, symbol_name);
    if (address == nullptr) {
        fail(m_name);
    }
    return address;
}

}  // namespace corvale::platform

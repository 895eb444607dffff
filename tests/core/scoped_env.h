/*
 * Remembers a variable's old value on its first change and writes it back in the destructor, so
 * the object must stay alive as long as the changed value is needed.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace corvale::testing {

// Sets or unsets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    void set(const std::string& name, const std::optional<std::string>& value) {
        // Saves only once, or a second set of the same name would store the test's own value as
        // the old one.
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

  private:
    // The value is empty for a name that was not set before.
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace corvale::testing

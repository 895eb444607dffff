#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvale::testing {

// Sets or unsets environment variables for one scope and gives each its earlier value (or
// absence) back. Changes the process environment: make it before starting threads that read it.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            set(name, value);
        }
    }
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

    // Sets the variable to value, or unsets it when value is none.
    void set(const std::string& name, const std::optional<std::string>& value) {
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
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Values for ScopedEnv: a user's proxy settings that name proxy_url in each of the variables and
// no proxy in the others libcurl reads, with no host exempted by no_proxy.
inline std::vector<std::pair<std::string, std::string>> proxy_settings(
    const std::vector<std::string>& variables, const std::string& proxy_url) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        const bool named = std::find(variables.begin(), variables.end(), name) != variables.end();
        values.emplace_back(name, named ? proxy_url : "");
    }
    return values;
}

}  // namespace corvale::testing

#pragma once

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvale::testing {

// Sets environment variables for one scope and gives each its earlier value (or absence) back.
// Changes the process environment: make it before starting threads that read it.
class ScopedEnv {
  public:
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            m_old.emplace_back(name,
                               old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (auto it = m_old.rbegin(); it != m_old.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_old;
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

#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace corvale::testing {

// An in-memory secret store that can be told to fail every operation, and counts reads.
class MemorySecretStore final : public platform::SecretStore {
  public:
    std::optional<std::string> get(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

    // From now on every operation fails with its context over this cause; none stops failing.
    void fail_with(std::optional<std::string> cause);
    // How many times get was called.
    int get_calls() const;
    // The stored value, without counting a read.
    std::optional<std::string> peek(const std::string& key) const;

  private:
    void maybe_fail(const std::string& context) const;

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_values;
    std::optional<std::string> m_failure;
    int m_get_calls = 0;
};

}  // namespace corvale::testing

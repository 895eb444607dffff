/*
 * Keeps the secrets in a map under one mutex that the public methods take. The store operations
 * first pass through maybe_fail, which throws while a failure is set and so leaves the map
 * unchanged; peek skips that check, letting a test look at the contents even then.
 */
#include "support/memory_secret_store.h"

#include <exception>

#include "base/error.h"

namespace corvale::testing {

// Throws the cause and catches it at once because std::throw_with_nested nests the exception being
// handled: the caller gets context outside and the cause inside. Call it with m_mutex held.
void MemorySecretStore::maybe_fail(const std::string& context) const {
    if (!m_failure) {
        return;
    }
    try {
        throw Error(*m_failure);
    } catch (const Error&) {
        std::throw_with_nested(Error(context));
    }
}

std::optional<std::string> MemorySecretStore::get(const std::string& key) {
    std::lock_guard lock(m_mutex);
    // Counted before the check, so failed reads are included.
    ++m_get_calls;
    maybe_fail("reading secret from keyring");
    auto it = m_values.find(key);
    if (it == m_values.end()) {
        return std::nullopt;
    }
    return it->second;
}

void MemorySecretStore::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(m_mutex);
    maybe_fail("writing secret to keyring");
    m_values[key] = value;
}

void MemorySecretStore::remove(const std::string& key) {
    std::lock_guard lock(m_mutex);
    maybe_fail("deleting secret from keyring");
    m_values.erase(key);
}

void MemorySecretStore::fail_with(std::optional<std::string> cause) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(cause);
}

int MemorySecretStore::get_calls() const {
    std::lock_guard lock(m_mutex);
    return m_get_calls;
}

std::optional<std::string> MemorySecretStore::peek(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace corvale::testing

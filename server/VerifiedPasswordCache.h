#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>

// Passwords that already passed Argon2id, kept as a keyed hash (BLAKE2b under a random key
// made per process) of the stored hash and the password. A known password then re-checks
// in microseconds during a login storm. Binding the stored hash means a password changed
// anywhere, by any process, no longer matches: the entry is stale by construction.
class VerifiedPasswordCache
{
public:
    VerifiedPasswordCache();

    // Whether this password was verified against this stored hash before.
    bool Knows(const std::string& name, const std::string& storedHash,
               const std::string& password) const;
    void Remember(const std::string& name, const std::string& storedHash,
                  const std::string& password);
    void Forget(const std::string& name);
    void Clear();
    size_t Size() const { return m_entries.size(); }

private:
    using Digest = std::array<unsigned char, 32>;
    Digest DigestOf(const std::string& name, const std::string& storedHash,
                    const std::string& password) const;

    std::array<unsigned char, 32> m_key{};
    std::unordered_map<std::string, Digest> m_entries; // by account name
};

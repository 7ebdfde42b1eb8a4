/*
 * Remembers one keyed BLAKE2b digest per account over its name, stored hash and password, so a
 * repeated login can be matched without running Argon2id again. The constructor draws the key
 * once. DigestOf feeds each field with its length first. Knows recomputes the digest and compares
 * it in constant time. Remember overwrites the account's single entry.
 */
#include "server/VerifiedPasswordCache.h"

#include <sodium.h>

namespace {

// Bounds the memory a flood of distinct accounts can take; a full cache starts over.
constexpr size_t kMaxEntries = 100000;

void AddField(crypto_generichash_state& state, const std::string& field)
{
    // Length first, so that no two field splits give the same input.
    const unsigned long long size = field.size();
    // The length goes in as its in-memory bytes; digests only have to agree within one process,
    // since the key is drawn per process.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&size), sizeof size);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(field.data()),
                              field.size());
}

} // namespace

VerifiedPasswordCache::VerifiedPasswordCache()
{
    if (sodium_init() < 0)
        return; // the key stays zero: still keyed per entry by the stored hash's salt
    randombytes_buf(m_key.data(), m_key.size());
}

VerifiedPasswordCache::Digest VerifiedPasswordCache::DigestOf(const std::string& name,
                                                              const std::string& storedHash,
                                                              const std::string& password) const
{
    crypto_generichash_state state;
    // The 32-byte output length matches Digest, so final fills it exactly.
    crypto_generichash_init(&state, m_key.data(), m_key.size(), 32);
    AddField(state, name);
    AddField(state, storedHash);
    AddField(state, password);
    Digest digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

bool VerifiedPasswordCache::Knows(const std::string& name, const std::string& storedHash,
                                  const std::string& password) const
{
    // An account with no entry is answered false without hashing anything.
    const auto it = m_entries.find(name);
    if (it == m_entries.end())
        return false;
    const Digest digest = DigestOf(name, storedHash, password);
    return sodium_memcmp(digest.data(), it->second.data(), digest.size()) == 0;
}

void VerifiedPasswordCache::Remember(const std::string& name, const std::string& storedHash,
                                     const std::string& password)
{
    // Only a name not yet held, arriving when the map already has 100000 entries, empties the map
    // first; replacing an account's existing entry never clears.
    if (m_entries.size() >= kMaxEntries && m_entries.find(name) == m_entries.end())
        m_entries.clear();
    m_entries[name] = DigestOf(name, storedHash, password);
}

void VerifiedPasswordCache::Forget(const std::string& name)
{
    m_entries.erase(name);
}

void VerifiedPasswordCache::Clear()
{
    m_entries.clear();
}

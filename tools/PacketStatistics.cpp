/*
 * Counts packets per source, destination and protocol; the hash index maps each key to its
 * position in m_entries, so entries keep first-seen order.
 */
#include "tools/PacketStatistics.h"

std::size_t PacketStatistics::KeyHash::operator()(const Key& key) const noexcept
{
    // A 64-bit mix (splitmix64's finaliser): addresses differ mostly in their low bytes.
    std::uint64_t x = key.addresses ^ (std::uint64_t{key.protocol} << 56 | key.protocol);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

void PacketStatistics::Count(std::uint32_t source, std::uint32_t destination,
                             std::uint32_t protocol)
{
    // The source fills the key's high 32 bits; try_emplace stores the current size only for a new
    // key, so the first key gets index 0 and its entry is pushed at 0.
    const Key key{std::uint64_t{source} << 32 | destination, protocol};
    const auto [at, added] = m_index.try_emplace(key, m_entries.size());
    if (added)
        m_entries.push_back({source, destination, protocol, 1});
    else
        ++m_entries[at->second].count;
}

void PacketStatistics::Clear()
{
    // Both are cleared together, or the index would point past the entries.
    m_entries.clear();
    m_index.clear();
}

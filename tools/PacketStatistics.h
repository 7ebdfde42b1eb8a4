#pragma once

#include "tools/PacketStat.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// Packet counts per (source, destination, protocol) in the order each first appeared. A
// hash index finds the entry, so counting stays constant-time under heavy traffic.
class PacketStatistics
{
public:
    void Count(std::uint32_t source, std::uint32_t destination, std::uint32_t protocol);
    void Clear();
    const std::vector<PacketStat>& Entries() const { return m_entries; }

private:
    struct Key
    {
        std::uint64_t addresses;
        std::uint32_t protocol;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash
    {
        std::size_t operator()(const Key& key) const noexcept;
    };

    std::vector<PacketStat> m_entries;
    std::unordered_map<Key, std::size_t, KeyHash> m_index;
};

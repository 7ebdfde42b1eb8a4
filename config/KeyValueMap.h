#pragma once

#include <map>
#include <string>
#include <string_view>

// Ordered text map with the flat "sep key=value sep" wire form shared by the settings
// file (LF, "=") and the datagrams (0x01, "="). Keys order byte-wise.
class KeyValueMap
{
public:
    using Map = std::map<std::string, std::string, std::less<>>;

    // Inserts an empty value when the key is absent, like the lookups it stands in for.
    std::string& operator[](const std::string& key) { return m_map[key]; }
    // Lookup without inserting; nullptr when absent.
    const std::string* Find(std::string_view key) const;
    void Erase(std::string_view key);
    void Clear() { m_map.clear(); }
    bool Empty() const { return m_map.empty(); }
    size_t Size() const { return m_map.size(); }
    const Map& Entries() const { return m_map; }

    // Separator first, then key, pair separator, value and separator for every entry.
    const std::string& Serialize(std::string_view separator, std::string_view pairSeparator);
    // Adds the pairs found in the text; later duplicates win. Text before the first
    // separator is lost, and a stretch without a pair separator joins the next key.
    void Parse(std::string_view text, std::string_view separator, std::string_view pairSeparator);

private:
    Map m_map;
    std::string m_buffer;
};

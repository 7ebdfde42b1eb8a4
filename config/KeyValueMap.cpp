/*
 * Keeps the pairs in an ordered map and converts between it and the flat text form. Serialize
 * writes into a member buffer, so the text it returns lasts until the next Serialize.
 */
#include "config/KeyValueMap.h"

const std::string* KeyValueMap::Find(std::string_view key) const
{
    const auto it = m_map.find(key);
    return it == m_map.end() ? nullptr : &it->second;
}

void KeyValueMap::Erase(std::string_view key)
{
    const auto it = m_map.find(key);
    if (it != m_map.end())
        m_map.erase(it);
}

const std::string& KeyValueMap::Serialize(std::string_view separator,
                                          std::string_view pairSeparator)
{
    // The whole text is sized first so the buffer grows once; an empty map gives the lone
    // separator.
    size_t size = separator.size();
    for (const auto& [key, value] : m_map)
        size += key.size() + pairSeparator.size() + value.size() + separator.size();
    m_buffer.clear();
    m_buffer.reserve(size);
    m_buffer.append(separator);
    for (const auto& [key, value] : m_map) {
        m_buffer.append(key);
        m_buffer.append(pairSeparator);
        m_buffer.append(value);
        m_buffer.append(separator);
    }
    return m_buffer;
}

void KeyValueMap::Parse(std::string_view text, std::string_view separator,
                        std::string_view pairSeparator)
{
    // An empty separator would be found at the same place forever, so nothing is parsed.
    if (separator.empty() || pairSeparator.empty())
        return;
    size_t open = text.find(separator);
    while (open != std::string_view::npos) {
        const size_t keyStart = open + separator.size();
        const size_t pair = text.find(pairSeparator, keyStart);
        if (pair == std::string_view::npos)
            return;
        const size_t valueStart = pair + pairSeparator.size();
        const size_t close = text.find(separator, valueStart);
        if (close == std::string_view::npos)
            return;
        // The key ends at the first pair separator, so a value may contain one but a key cannot.
        m_map.insert_or_assign(std::string(text.substr(keyStart, pair - keyStart)),
                               std::string(text.substr(valueStart, close - valueStart)));
        // Each pair's closing separator opens the next pair; a last pair without its closing
        // separator is dropped, and the pairs before it stay.
        open = close;
    }
}

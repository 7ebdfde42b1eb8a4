#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Takes qelclient-capture's stream apart (tools/CaptureRecord.h). The bytes come from
// another process through a pipe: every length is checked before it is used, and the first
// wrong byte ends the stream for good.
class CaptureRecordReader
{
public:
    struct Record
    {
        std::uint32_t kind = 0;
        std::uint32_t linkType = 0;          // start
        std::uint32_t originalLength = 0;    // packet
        const std::uint8_t* bytes = nullptr; // packet: valid until the next call
        std::size_t length = 0;
        std::uint64_t seen = 0;    // statistics
        std::uint64_t dropped = 0; // statistics
    };

    enum class Result
    {
        Record,   // one taken
        NeedMore, // the next record is not complete yet
        Bad,      // the stream is broken; the reason in error
    };

    // Room for at least one whole record.
    static constexpr std::size_t kReadSize = 64 * 1024;

    // Bytes read from the pipe.
    void Append(const std::uint8_t* data, std::size_t size);
    Result Next(Record& record, std::string& error);
    bool Started() const { return m_started; }

private:
    Result Broken(const std::string& why, std::string& error);

    std::vector<std::uint8_t> m_buffer;
    std::size_t m_offset = 0;
    bool m_started = false;
    bool m_broken = false;
    std::string m_reason;
};

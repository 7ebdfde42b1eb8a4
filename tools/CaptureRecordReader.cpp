/*
 * Decodes the capture record stream piece by piece: Append adds bytes as they are read, and Next
 * returns one complete record per call from the read offset. An incomplete record gives NeedMore
 * and leaves the offset as it is, so the caller appends more bytes and calls Next again. The
 * stream must open with exactly one start record of the expected version and snap length. Any
 * breach goes through Broken, after which every call returns Bad with the same reason and appended
 * bytes are ignored.
 */
#include "tools/CaptureRecordReader.h"

#include "tools/CaptureRecord.h"

using namespace capture_record;

void CaptureRecordReader::Append(const std::uint8_t* data, std::size_t size)
{
    if (m_broken)
        return;
    // What was taken goes first, so the buffer stays near one read's size.
    if (m_offset > 0) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(m_offset));
        m_offset = 0;
    }
    m_buffer.insert(m_buffer.end(), data, data + size);
}

// Latches the failure and frees the buffer; the reader has no way back to a working state.
CaptureRecordReader::Result CaptureRecordReader::Broken(const std::string& why, std::string& error)
{
    m_broken = true;
    m_reason = why;
    m_buffer.clear();
    m_offset = 0;
    error = why;
    return Result::Bad;
}

CaptureRecordReader::Result CaptureRecordReader::Next(Record& record, std::string& error)
{
    if (m_broken) {
        error = m_reason;
        return Result::Bad;
    }
    const std::uint8_t* at = m_buffer.data() + m_offset;
    const std::size_t left = m_buffer.size() - m_offset;
    if (left < 4)
        return Result::NeedMore;
    // Reset so that no field of an earlier record carries over into this one.
    record = {};
    record.kind = Get32(at);
    // The kind is checked as soon as its four bytes are in, so a stream that opens wrongly fails
    // before its full record has arrived.
    if (!m_started && record.kind != kStart)
        return Broken("the capture stream does not open with its start", error);
    switch (record.kind) {
    case kStart:
        if (m_started)
            return Broken("a second start in the capture stream", error);
        if (left < kStartSize)
            return Result::NeedMore;
        if (Get32(at + 4) != kVersion)
            return Broken("the capture stream has another version", error);
        if (Get32(at + 12) != kSnapLength)
            return Broken("the capture stream has another snap length", error);
        record.linkType = Get32(at + 8);
        m_started = true;
        m_offset += kStartSize;
        return Result::Record;
    case kPacket: {
        if (left < kPacketHeaderSize)
            return Result::NeedMore;
        const std::uint32_t captured = Get32(at + 16);
        record.originalLength = Get32(at + 20);
        // Both lengths are checked before waiting for the body, so an oversized length fails at
        // once instead of waiting for bytes. With a valid length, e.g. captured 60, the record
        // needs 24 + 60 = 84 bytes left.
        if (captured > kSnapLength)
            return Broken("a captured packet larger than the snap length", error);
        if (captured > record.originalLength)
            return Broken("a packet captured longer than it was", error);
        if (left < kPacketHeaderSize + captured)
            return Result::NeedMore;
        record.bytes = at + kPacketHeaderSize;
        record.length = captured;
        m_offset += kPacketHeaderSize + captured;
        return Result::Record;
    }
    case kStatistics:
        if (left < kStatisticsSize)
            return Result::NeedMore;
        record.seen = Get64(at + 4);
        record.dropped = Get64(at + 12);
        m_offset += kStatisticsSize;
        return Result::Record;
    default:
        return Broken("an unknown record in the capture stream", error);
    }
}

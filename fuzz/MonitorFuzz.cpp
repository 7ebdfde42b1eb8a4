// The packet monitor reads what qelclient-capture streams through a pipe, and the packets in
// it are anyone's: the record reader takes the stream apart the same however the pipe splits
// it, never hands out more than a record holds, and every packet it finds becomes a log line
// and a statistics row.
#include "fuzz/SeedMode.h"
#include "tools/CaptureRecord.h"
#include "tools/CaptureRecordReader.h"
#include "tools/MonitorText.h"
#include "tools/PacketLineFormatter.h"
#include "tools/PacketStatistics.h"
#include "tools/PcapSource.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pcap/dlt.h>
#include <string>
#include <vector>

namespace {

using namespace capture_record;
using Bytes = std::vector<std::uint8_t>;

// What the reader made of a stream, record by record, and the packets' IP headers.
struct Reading
{
    std::vector<std::string> records;
    std::vector<CapturedPacket> packets;
};

std::string Describe(const CaptureRecordReader::Record& record)
{
    std::string text = std::to_string(record.kind) + "/" + std::to_string(record.linkType) + "/" +
                       std::to_string(record.originalLength) + "/" + std::to_string(record.seen) +
                       "/" + std::to_string(record.dropped) + "/";
    if (record.bytes)
        text.append(reinterpret_cast<const char*>(record.bytes), record.length);
    return text;
}

// Feeds the stream in pieces of chunk bytes, as a pipe may hand it over, and takes what it can
// after each.
Reading Read(const std::uint8_t* stream, std::size_t size, std::size_t chunk)
{
    Reading reading;
    CaptureRecordReader reader;
    int linkType = -1;
    std::time_t arrival = 1700000000;
    for (std::size_t at = 0; at < size; at += chunk) {
        // A copy the size of the piece, so that reading past it is caught.
        const Bytes piece(stream + at, stream + std::min(size, at + chunk));
        reader.Append(piece.data(), piece.size());
        for (;;) {
            CaptureRecordReader::Record record;
            std::string error;
            const CaptureRecordReader::Result result = reader.Next(record, error);
            if (result == CaptureRecordReader::Result::NeedMore)
                break;
            if (result == CaptureRecordReader::Result::Bad) {
                if (error.empty())
                    std::abort();
                reading.records.push_back("bad: " + error);
                return reading;
            }
            if (record.kind == kPacket &&
                (record.length > kSnapLength || record.length > record.originalLength))
                std::abort();
            reading.records.push_back(Describe(record));
            if (record.kind == kStart)
                linkType = static_cast<int>(record.linkType);
            if (record.kind != kPacket)
                continue;
            // As the capture's sink and the monitor take it: the IP header, when whole.
            const int offset = PcapSource::IpOffset(linkType, record.bytes, record.length);
            if (offset < 0)
                continue;
            if (static_cast<std::size_t>(offset) > record.length)
                std::abort();
            if (record.length - static_cast<std::size_t>(offset) < sizeof CapturedPacket::header)
                continue;
            CapturedPacket& packet = reading.packets.emplace_back();
            packet.arrival = arrival++;
            std::memcpy(packet.header, record.bytes + offset, sizeof packet.header);
        }
    }
    reading.records.push_back(reader.Started() ? "more" : "not started");
    return reading;
}

void Show(const std::vector<CapturedPacket>& packets)
{
    PacketLineFormatter formatter;
    PacketStatistics statistics;
    std::vector<std::string> lines;
    for (const CapturedPacket& packet : packets) {
        lines.push_back(formatter.Format(packet));
        std::uint32_t source = 0;
        std::uint32_t destination = 0;
        std::memcpy(&source, packet.header + 12, 4);
        std::memcpy(&destination, packet.header + 16, 4);
        statistics.Count(source, destination, packet.header[9]);
    }
    std::vector<StatisticsRow> rows;
    std::uint64_t counted = 0;
    for (const PacketStat& stat : statistics.Entries()) {
        rows.push_back(StatisticsRowOf(stat));
        counted += stat.count;
    }
    if (counted != packets.size())
        std::abort();
    (void)LogFileText(lines);
    (void)StatisticsFileText(rows);
}

Bytes Start(std::uint32_t linkType)
{
    Bytes record(kStartSize);
    Put32(&record[0], kStart);
    Put32(&record[4], kVersion);
    Put32(&record[8], linkType);
    Put32(&record[12], kSnapLength);
    return record;
}

Bytes Packet(const Bytes& frame, std::uint32_t original)
{
    Bytes record(kPacketHeaderSize);
    Put32(&record[0], kPacket);
    Put64(&record[4], 1700000000);
    Put32(&record[12], 250000);
    Put32(&record[16], static_cast<std::uint32_t>(frame.size()));
    Put32(&record[20], original);
    record.insert(record.end(), frame.begin(), frame.end());
    return record;
}

Bytes Statistics(std::uint64_t seen, std::uint64_t dropped)
{
    Bytes record(kStatisticsSize);
    Put32(&record[0], kStatistics);
    Put64(&record[4], seen);
    Put64(&record[12], dropped);
    return record;
}

Bytes Ip(std::uint8_t protocol, std::uint32_t source, std::uint32_t destination)
{
    Bytes header(20, 0);
    header[0] = 0x45;
    header[3] = 60;
    header[8] = 64;
    header[9] = protocol;
    for (int i = 0; i < 4; ++i) {
        header[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
        header[16 + i] = static_cast<std::uint8_t>(destination >> (24 - 8 * i));
    }
    return header;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string Seed(std::uint8_t chunk, const Bytes& stream)
{
    return std::string(1, static_cast<char>(chunk)) + std::string(stream.begin(), stream.end());
}

SeedMode::Seeds Seeds()
{
    const Bytes ethernet = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    const Bytes vlan = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x81, 0x00, 0x00, 0x07, 0x08, 0x00};
    Bytes cooked(16, 0);
    cooked[14] = 0x08;
    const Bytes udp = Ip(17, 0xc0a80114, 0xc0a80101);
    const Bytes tcp = Ip(6, 0xc0a80101, 0xc0a80114);
    return {
        {"ethernet", Seed(0, Join({Start(DLT_EN10MB), Packet(Join({ethernet, udp}), 74),
                                   Packet(Join({ethernet, tcp}), 1514),
                                   Packet(Join({vlan, udp}), 78), Statistics(3, 0)}))},
        {"cooked-in-pieces",
         Seed(7,
              Join({Start(DLT_LINUX_SLL), Packet(Join({cooked, Ip(1, 0x7f000001, 0x7f000001)}), 84),
                    Statistics(1, 1)}))},
        {"raw", Seed(1, Join({Start(DLT_RAW), Packet(tcp, 40), Packet(udp, 1500)}))},
    };
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The log lines' times in one zone, whatever the machine's.
    setenv("TZ", "UTC", 1);
    SeedMode::Run(argc, argv, Seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte splits the stream into pieces; the rest is the stream.
    const std::size_t chunk = 1 + data[0] % 64;
    const Reading whole = Read(data + 1, size - 1, size);
    const Reading pieces = Read(data + 1, size - 1, chunk);
    if (whole.records != pieces.records)
        std::abort();
    Show(whole.packets);
    return 0;
}

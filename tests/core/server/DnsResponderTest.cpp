#include "server/DnsResponder.h"
#include "tests/core/server/DnsTestTools.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

DnsResponder::Config BaseConfig(ManualClock* clock = nullptr)
{
    // Port 0 lets the system choose a free port, which Port() reports after Start; the zones are
    // written in mixed case and one ends with a dot, so queries matching them show that names are
    // normalized.
    DnsResponder::Config c;
    c.address = "127.0.0.1";
    c.port = 0;
    c.zones = {"dyn.example.test", "Other.Example.Test."};
    c.primary = "ns1.example.test";
    c.contact = "hostmaster.example.test";
    c.nameServers = {"ns1.example.test", "ns2.example.test"};
    c.clock = clock;
    return c;
}

std::string At(const DnsResponder& r)
{
    // The trailing space lets callers append kdig arguments directly.
    return "@127.0.0.1 -p " + std::to_string(r.Port()) + " ";
}

// Many long name servers: about 60 bytes each in an NS answer.
std::vector<std::string> ManyNameServers(int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        // Nothing in common between them, so compression cannot shrink the answer.
        const std::string n = std::to_string(i);
        // With about 60 bytes per record, 12 servers come to roughly 780 bytes and 40 to about
        // 2400, which are the sizes the truncation cases depend on.
        out.push_back("a-rather-long-name-server-label-" + n + ".host" + n + ".zone" + n);
    }
    return out;
}

int Connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0}; // a safety net only: the tests wait for data or EOF
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class DnsResponderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!HaveProgram("kdig"))
            GTEST_SKIP() << "kdig (knot-dnsutils) is not installed";
        std::string error;
        // Start runs before the addresses are set. Because a.b.deep exists, deep.dyn.example.test
        // becomes a name that has names beneath it but no records of its own.
        ASSERT_TRUE(m_responder.Start(error)) << error;
        ASSERT_TRUE(m_responder.SetAddress("alice.dyn.example.test", "192.0.2.10"));
        ASSERT_TRUE(m_responder.SetAddress("a.b.deep.dyn.example.test", "192.0.2.11"));
    }

    // Declared before m_responder because the responder's config holds this clock's address, and
    // members are constructed in declaration order.
    ManualClock m_clock{1000};
    DnsResponder m_responder{BaseConfig(&m_clock)};
};

struct DigCase
{
    const char* args;
    std::vector<const char*> expected; // regular expressions the output must match
    std::vector<const char*> absent;
};

TEST_F(DnsResponderTest, AnswersByKdig)
{
    // Each case lists kdig arguments, regexes the output must match, and regexes it must not
    // match. A missing type gets NODATA with the SOA in authority; names outside the zones,
    // including the parent example.test and xdyn, which only shares text with the zone and not a
    // label boundary, are REFUSED without the aa flag; the CH class gets NOTIMP; a 4096-byte EDNS
    // offer is answered with 1232; EDNS version 1 gets BADVERS; and ANY returns only the records
    // that exist.
    const DigCase cases[] = {
        {"alice.dyn.example.test A",
         {"status: NOERROR", "Flags: qr aa;",
          R"(alice\.dyn\.example\.test\.\s+60\s+IN\s+A\s+192\.0\.2\.10)"},
         {"AUTHORITY SECTION"}},
        {"nobody.dyn.example.test A",
         {"status: NXDOMAIN", "ANSWER: 0;",
          R"(AUTHORITY SECTION:\ndyn\.example\.test\.\s+60\s+IN\s+SOA\s+ns1\.example\.test\. hostmaster\.example\.test\.)"},
         {}},
        {"alice.dyn.example.test AAAA",
         {"status: NOERROR", "ANSWER: 0;",
          R"(AUTHORITY SECTION:\ndyn\.example\.test\.\s+60\s+IN\s+SOA)"},
         {}},
        // A name with names beneath it exists, without records of its own.
        {"deep.dyn.example.test A", {"status: NOERROR", "ANSWER: 0;", "AUTHORITY: 1;"}, {}},
        {"dyn.example.test SOA",
         {"status: NOERROR",
          R"(dyn\.example\.test\.\s+60\s+IN\s+SOA\s+ns1\.example\.test\. hostmaster\.example\.test\. \d+ 3600 600 604800 60)"},
         {}},
        {"dyn.example.test NS",
         {"ANSWER: 2;", R"(dyn\.example\.test\.\s+60\s+IN\s+NS\s+ns1\.example\.test\.)",
          R"(dyn\.example\.test\.\s+60\s+IN\s+NS\s+ns2\.example\.test\.)"},
         {}},
        {"other.example.test SOA", {"status: NOERROR", "ANSWER: 1;"}, {}},
        {"dyn.example.test A", {"status: NOERROR", "ANSWER: 0;", "AUTHORITY: 1;"}, {}},
        {"www.example.com A", {"status: REFUSED", "ANSWER: 0;"}, {"Flags: qr aa"}},
        {"example.test SOA", {"status: REFUSED"}, {}},
        {"xdyn.example.test A", {"status: REFUSED"}, {}},
        {"-c CH alice.dyn.example.test A", {"status: NOTIMP"}, {}},
        {"+noedns alice.dyn.example.test A", {"status: NOERROR"}, {"EDNS PSEUDOSECTION"}},
        {"+edns +bufsize=4096 alice.dyn.example.test A",
         {"EDNS PSEUDOSECTION:\n;; Version: 0; flags: ; UDP size: 1232 B"},
         {}},
        {"+edns=1 alice.dyn.example.test A", {"status: BADVERS"}, {"ANSWER SECTION"}},
        {"+tcp alice.dyn.example.test A", {R"(IN\s+A\s+192\.0\.2\.10)", R"(\(TCP\))"}, {}},
        {"alice.dyn.example.test ANY", {"ANSWER: 1;", R"(IN\s+A\s+192\.0\.2\.10)"}, {}},
        {"dyn.example.test ANY", {"ANSWER: 1;", R"(IN\s+SOA)"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const DigResult dig = RunDig(At(m_responder) + c.args);
        // kdig exits with 0 whenever it gets a reply, even one with REFUSED or NXDOMAIN, so a
        // nonzero exit means no answer came back.
        EXPECT_EQ(dig.exitCode, 0) << dig.output;
        for (const char* re : c.expected) {
            EXPECT_TRUE(std::regex_search(dig.output, std::regex(re))) << re << "\n" << dig.output;
        }
        for (const char* re : c.absent) {
            EXPECT_FALSE(std::regex_search(dig.output, std::regex(re))) << re << "\n" << dig.output;
        }
    }
}

TEST_F(DnsResponderTest, ChangedAddressAnswersAtOnceAndSerialGrows)
{
    const std::uint32_t before = m_responder.Serial();
    // The mixed-case name updates the same entry, and the new address is served by the next query
    // without a restart.
    ASSERT_TRUE(m_responder.SetAddress("Alice.dyn.example.test", "198.51.100.7"));
    EXPECT_GT(m_responder.Serial(), before);
    DigResult dig = RunDig(At(m_responder) + "alice.dyn.example.test A");
    EXPECT_TRUE(std::regex_search(dig.output, std::regex(R"(IN\s+A\s+198\.51\.100\.7)")))
        << dig.output;

    // The same address again changes nothing.
    const std::uint32_t same = m_responder.Serial();
    ASSERT_TRUE(m_responder.SetAddress("alice.dyn.example.test", "198.51.100.7"));
    EXPECT_EQ(m_responder.Serial(), same);

    // Withdrawing the name also raises the serial, and the name then answers NXDOMAIN.
    m_responder.Withdraw("alice.dyn.example.test");
    EXPECT_GT(m_responder.Serial(), same);
    dig = RunDig(At(m_responder) + "alice.dyn.example.test A");
    EXPECT_NE(dig.output.find("status: NXDOMAIN"), std::string::npos) << dig.output;
    dig = RunDig(At(m_responder) + "dyn.example.test SOA");
    // The serial is searched for with the leading space and the following 3600 refresh value, so
    // it can only match the SOA serial field.
    EXPECT_NE(dig.output.find(" " + std::to_string(m_responder.Serial()) + " 3600"),
              std::string::npos)
        << dig.output;

    m_responder.Withdraw("a.b.deep.dyn.example.test");
    // Once its only descendant is withdrawn, deep.dyn no longer exists and answers NXDOMAIN
    // instead of NODATA.
    dig = RunDig(At(m_responder) + "deep.dyn.example.test A");
    EXPECT_NE(dig.output.find("status: NXDOMAIN"), std::string::npos) << dig.output;
}

TEST_F(DnsResponderTest, MatchesAnyCaseAndEchoesTheQuestionsCase)
{
    // kdig lowers the name it sends, so the query is built here.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(m_responder.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    for (const char* name :
         {"ALiCe.DYN.example.TEST.", "alice.Dyn.Example.Test.", "DYN.EXAMPLE.TEST."}) {
        SCOPED_TRACE(name);
        // Type 1 is A, and the id is fixed because this test never checks it.
        const std::vector<std::uint8_t> q = MakeQuery(name, 1, 0x4242);
        send(fd, q.data(), q.size(), 0);
        std::uint8_t buf[1024];
        const ssize_t got = recv(fd, buf, sizeof(buf), 0);
        // A reply must be longer than the query because it echoes the question before any answer.
        ASSERT_GT(got, static_cast<ssize_t>(q.size()));
        // In the DNS header, the low nibble of byte 3 is the RCODE, bit 0x04 of byte 2 is AA, byte
        // 7 is the low byte of ANCOUNT, and the question starts at offset 12.
        EXPECT_EQ(buf[3] & 0x0f, 0); // NOERROR
        EXPECT_TRUE(buf[2] & 0x04);  // authoritative
        // The question comes back byte for byte.
        EXPECT_EQ(std::vector<std::uint8_t>(buf + 12, buf + q.size()),
                  std::vector<std::uint8_t>(q.begin() + 12, q.end()));
        if (std::string(name).rfind("DYN", 0) == 0) {
            EXPECT_EQ(buf[7], 0); // the apex has no A record: NODATA
        } else {
            EXPECT_EQ(buf[7], 1);
            const std::uint8_t address[] = {192, 0, 2, 10};
            // The A record is the last record in the reply, so its four data bytes end the
            // datagram.
            EXPECT_TRUE(std::equal(address, address + 4, buf + got - 4));
        }
    }
    close(fd);
}

TEST_F(DnsResponderTest, RefusesNamesOutsideTheZonesWhenSet)
{
    // SetAddress returns false both for a name outside every zone and for a value that does not
    // parse as an address.
    EXPECT_FALSE(m_responder.SetAddress("alice.example.com", "192.0.2.1"));
    EXPECT_FALSE(m_responder.SetAddress("bob.dyn.example.test", "not-an-address"));
}

// Each case starts a fresh responder with the given number of name servers. +ignore stops kdig
// from retrying over TCP, so a truncated UDP reply shows the tc flag and zero answers; the same 40
// records arrive whole over TCP.
TEST(DnsResponderTruncation, BigAnswerTruncatedOverUdpAndWholeOverTcp)
{
    if (!HaveProgram("kdig"))
        GTEST_SKIP() << "kdig (knot-dnsutils) is not installed";
    struct Case
    {
        int servers;
        const char* args;
        bool truncated;
        int answers;
    };
    const Case cases[] = {
        {12, "+noedns +ignore", true, 0}, // ~780 bytes: over 512
        {12, "+bufsize=1232 +ignore", false, 12},
        {12, "+bufsize=700 +ignore", true, 0},
        {40, "+bufsize=4096 +ignore", true, 0}, // over the 1232 cap, whatever the client offers
        {40, "+tcp", false, 40},
        {40, "+noedns", false, 40}, // kdig goes over to TCP by itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " with " + std::to_string(c.servers));
        DnsResponder::Config config = BaseConfig();
        config.nameServers = ManyNameServers(c.servers);
        DnsResponder responder(config);
        std::string error;
        ASSERT_TRUE(responder.Start(error)) << error;
        const DigResult dig = RunDig(At(responder) + c.args + " dyn.example.test NS");
        EXPECT_EQ(dig.output.find("Flags: qr aa tc;") != std::string::npos, c.truncated)
            << dig.output;
        EXPECT_NE(dig.output.find("ANSWER: " + std::to_string(c.answers) + ";"), std::string::npos)
            << dig.output;
    }
}

TEST_F(DnsResponderTest, MalformedDatagramsGetNoCrashAndNoAnswerToAResponse)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(m_responder.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    std::vector<std::uint8_t> response = MakeQuery("alice.dyn.example.test.", 1, 0x1111);
    // Setting bit 0x80 of byte 2 (QR) turns the query into a response, which must be ignored.
    response[2] |= 0x80;
    // A header announcing one question, whose name is the pointer 0xc00c aimed at offset 12, that
    // is, at itself.
    std::vector<std::uint8_t> loop = {0x22, 0x22, 0, 0,    0,  1, 0, 0, 0,
                                      0,    0,    0, 0xc0, 12, 0, 1, 0, 1};
    // The label claims 5 bytes but only one follows.
    std::vector<std::uint8_t> shortQuestion = {0x33, 0x33, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'};
    // The header announces 0xffff questions but carries none; byte 2 = 1 only sets RD.
    std::vector<std::uint8_t> manyQuestions = {0x44, 0x44, 1, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> noQuestion = {0x55, 0x55, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> twoQuestions = MakeQuery("alice.dyn.example.test.", 1, 0x6666);
    {
        const std::vector<std::uint8_t> q = MakeQuery("alice.dyn.example.test.", 1, 0);
        // Raises QDCOUNT to 2 and appends another question taken from a second query's bytes after
        // its header.
        twoQuestions[5] = 2;
        twoQuestions.insert(twoQuestions.end(), q.begin() + 12, q.end());
    }
    std::vector<std::uint8_t> notify = MakeQuery("dyn.example.test.", 6, 0x7777, 4);

    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> datagram;
        int rcode; // -1: no answer
    };
    const std::vector<Case> cases = {
        {"shorter than a header", {1, 2, 3, 4, 5}, -1},
        {"a response", response, -1},
        {"a compression loop", loop, 1},
        {"a cut question", shortQuestion, 1},
        {"65535 questions announced", manyQuestions, 1},
        {"no question", noQuestion, 1},
        {"two questions", twoQuestions, 1},
        {"a NOTIFY", notify, 4},
    };
    // Each good follow-up query gets the next id from 0x9000 on, so its answer can be told apart
    // from one to the bad datagram.
    std::uint16_t id = 0x9000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        send(fd, c.datagram.data(), c.datagram.size(), 0);
        // A good query right after: the first answer back tells whether the bad one got one.
        const std::vector<std::uint8_t> good = MakeQuery("alice.dyn.example.test.", 1, ++id);
        send(fd, good.data(), good.size(), 0);
        std::uint8_t buf[4096];
        ssize_t got = recv(fd, buf, sizeof(buf), 0);
        ASSERT_GE(got, 12);
        const std::uint16_t firstId = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
        // With rcode -1, the first datagram back must answer the good query, which shows that the
        // bad one got no reply; this relies on the server handling loopback datagrams in arrival
        // order.
        if (c.rcode < 0) {
            EXPECT_EQ(firstId, id);
            continue;
        }
        // Otherwise the first reply answers the bad datagram by its own id, with QR set and the
        // expected RCODE (1 is FORMERR, 4 is NOTIMP), and the good answer follows.
        EXPECT_EQ(firstId, (c.datagram[0] << 8) | c.datagram[1]);
        EXPECT_TRUE(buf[2] & 0x80);
        EXPECT_EQ(buf[3] & 0x0f, c.rcode);
        // Never more than came in: no amplification.
        EXPECT_LE(static_cast<std::size_t>(got), std::max<std::size_t>(12, c.datagram.size()));
        got = recv(fd, buf, sizeof(buf), 0);
        ASSERT_GE(got, 12);
        EXPECT_EQ((buf[0] << 8) | buf[1], id);
    }
    close(fd);
}

TEST_F(DnsResponderTest, TcpServesSeveralQueriesPerConnection)
{
    const int fd = Connect(m_responder.Port());
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> out;
    for (std::uint16_t id : {0x0101, 0x0202, 0x0303}) {
        const std::vector<std::uint8_t> q = MakeQuery("alice.dyn.example.test.", 1, id);
        // Over TCP each message is preceded by its length as two big-endian bytes.
        out.push_back(static_cast<std::uint8_t>(q.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(q.size()));
        out.insert(out.end(), q.begin(), q.end());
    }
    // Split mid-message: the framing must survive partial reads.
    ASSERT_EQ(send(fd, out.data(), 7, 0), 7);
    ASSERT_EQ(send(fd, out.data() + 7, out.size() - 7, 0), static_cast<ssize_t>(out.size() - 7));
    for (std::uint16_t id : {0x0101, 0x0202, 0x0303}) {
        std::uint8_t len[2];
        // MSG_WAITALL waits for the whole length prefix and then the whole message, not just
        // whatever part has arrived.
        ASSERT_EQ(recv(fd, len, 2, MSG_WAITALL), 2);
        std::vector<std::uint8_t> msg((len[0] << 8) | len[1]);
        ASSERT_EQ(recv(fd, msg.data(), msg.size(), MSG_WAITALL), static_cast<ssize_t>(msg.size()));
        EXPECT_EQ((msg[0] << 8) | msg[1], id);
        EXPECT_EQ(msg[7], 1); // one answer
    }
    close(fd);
}

TEST(DnsResponderTcp, IdleConnectionsCloseAndTheirNumberIsBounded)
{
    ManualClock clock(5000);
    DnsResponder::Config config = BaseConfig(&clock);
    // The clock starts at 5000 ms, at most two connections are allowed, and the idle limit is 10
    // s.
    config.maxTcpConnections = 2;
    config.tcpIdleMs = 10000;
    DnsResponder responder(config);
    std::string error;
    ASSERT_TRUE(responder.Start(error)) << error;
    const int first = Connect(responder.Port());
    const int second = Connect(responder.Port());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Both accepted before the third arrives: a query on each is answered.
    for (int fd : {first, second}) {
        const std::vector<std::uint8_t> q = MakeQuery("dyn.example.test.", 6, 1);
        // A single low length byte is enough because the query is shorter than 256 bytes.
        std::vector<std::uint8_t> out{0, static_cast<std::uint8_t>(q.size())};
        out.insert(out.end(), q.begin(), q.end());
        send(fd, out.data(), out.size(), 0);
        std::uint8_t buf[2];
        ASSERT_EQ(recv(fd, buf, 2, MSG_WAITALL), 2);
    }
    const int third = Connect(responder.Port());
    ASSERT_GE(third, 0);
    std::uint8_t byte;
    EXPECT_EQ(recv(third, &byte, 1, 0), 0); // closed at once: the table is full
    close(third);

    // A whole answer back proves the connection open, and resets its idle time.
    auto answered = [](int fd) -> bool {
        const std::vector<std::uint8_t> q = MakeQuery("dyn.example.test.", 6, 2);
        std::vector<std::uint8_t> out{0, static_cast<std::uint8_t>(q.size())};
        out.insert(out.end(), q.begin(), q.end());
        // MSG_NOSIGNAL makes a send on a connection the server has closed fail with an error
        // instead of raising SIGPIPE.
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return false;
        std::uint8_t len[2];
        if (recv(fd, len, 2, MSG_WAITALL) != 2)
            return false;
        std::vector<std::uint8_t> msg((len[0] << 8) | len[1]);
        return recv(fd, msg.data(), msg.size(), MSG_WAITALL) == static_cast<ssize_t>(msg.size());
    };
    char drain[1024];
    for (int fd : {first, second}) {
        // Only the two length bytes of each earlier answer were read, so the rest is drained;
        // otherwise the one-byte reads below would see leftover data instead of EOF.
        while (recv(fd, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
        }
    }
    // Both connections were last active at 5000 ms. At 14999 the second is answered, which resets
    // its idle time; at 15000 the first has been idle exactly 10000 ms and is closed, so reaching
    // the limit exactly is enough. At 24998 the second has been idle 9999 ms and stays open, and
    // it is closed after a further 10000.
    clock.Advance(9999);
    EXPECT_TRUE(answered(second));
    clock.Advance(1);
    EXPECT_EQ(recv(first, &byte, 1, 0), 0); // idle for 10 s
    clock.Advance(9998);
    EXPECT_TRUE(answered(second)); // idle for 9.999 s only
    clock.Advance(10000);
    EXPECT_EQ(recv(second, &byte, 1, 0), 0);
    close(first);
    close(second);
}

TEST(DnsResponderTcp, PeerThatReadsLateGetsEveryAnswerInOrder)
{
    DnsResponder::Config config = BaseConfig();
    config.nameServers = ManyNameServers(30); // ~1.9 KB an answer
    DnsResponder responder(config);
    std::string error;
    ASSERT_TRUE(responder.Start(error)) << error;
    const int fd = Connect(responder.Port());
    ASSERT_GE(fd, 0);
    // Type 2 (NS) queries each return the 30 records, and the query id is the loop index, so
    // answers can be checked for order.
    constexpr int kQueries = 2000; // ~4 MB of answers: far past what is held for one peer
    std::vector<std::uint8_t> out;
    for (int i = 0; i < kQueries; ++i) {
        const std::vector<std::uint8_t> q =
            MakeQuery("dyn.example.test.", 2, static_cast<std::uint16_t>(i));
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(q.size()));
        out.insert(out.end(), q.begin(), q.end());
    }
    // Sending from another thread while this one reads prevents a deadlock in which both sides
    // block on full socket buffers; the server must pace itself and must not drop answers.
    std::thread sender([&] { send(fd, out.data(), out.size(), MSG_NOSIGNAL); });
    int received = 0;
    for (; received < kQueries; ++received) {
        std::uint8_t len[2];
        if (recv(fd, len, 2, MSG_WAITALL) != 2)
            break;
        std::vector<std::uint8_t> msg((len[0] << 8) | len[1]);
        if (recv(fd, msg.data(), msg.size(), MSG_WAITALL) != static_cast<ssize_t>(msg.size()))
            break;
        ASSERT_EQ((msg[0] << 8) | msg[1], received);
        ASSERT_EQ(msg[7], 30); // the whole NS set
    }
    sender.join();
    EXPECT_EQ(received, kQueries);
    close(fd);
}

TEST(DnsResponderStart, ReportsAPortInUseAndStopsCleanly)
{
    DnsResponder first(BaseConfig());
    std::string error;
    ASSERT_TRUE(first.Start(error)) << error;
    DnsResponder::Config config = BaseConfig();
    // The second responder asks for the port the first already holds, so its Start fails with an
    // error that names bind.
    config.port = first.Port();
    DnsResponder second(config);
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find("bind"), std::string::npos) << error;
    first.Stop();
    // A second Stop must be harmless, and after Stop the port is released, so the second responder
    // can start on it.
    first.Stop();
    EXPECT_TRUE(second.Start(error)) << error;
}

} // namespace

namespace {

// Thousands of damaged queries straight into the answer code: whatever comes in, what goes
// out is nothing or a well-formed response to the same id, never larger than the transport
// allows.
TEST(DnsResponderAnswer, DamagedQueriesGetAWellFormedAnswerOrNone)
{
    // The responder is never started here; Answer is called directly on the bytes.
    DnsResponder::Config config = BaseConfig();
    config.nameServers = ManyNameServers(30);
    DnsResponder responder(config);
    ASSERT_TRUE(responder.SetAddress("alice.dyn.example.test", "192.0.2.10"));
    const std::vector<std::vector<std::uint8_t>> seeds = {
        MakeQuery("alice.dyn.example.test.", 1, 0x1234),
        MakeQuery("dyn.example.test.", 2, 0x2345),
        MakeQuery("dyn.example.test.", 6, 0x3456),
        MakeQuery("nobody.dyn.example.test.", 28, 0x4567),
        MakeQuery("www.example.com.", 1, 0x5678),
    };
    std::uint32_t state = 12345;
    // A linear congruential generator with a fixed seed makes each run repeat the same damage, and
    // the shift drops the low bits, which cycle with short periods.
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    int answered = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> q = seeds[round % seeds.size()];
        // Each round applies one to six edits: overwrite a byte, truncate to any length including
        // zero, append a byte, or place 0xc0, a compression pointer prefix, somewhere after the
        // header.
        const int edits = 1 + static_cast<int>(next() % 6);
        for (int e = 0; e < edits; ++e) {
            switch (next() % 4) {
            case 0:
                q[next() % q.size()] = static_cast<std::uint8_t>(next());
                break;
            case 1:
                q.resize(next() % (q.size() + 1));
                break;
            case 2:
                q.push_back(static_cast<std::uint8_t>(next()));
                break;
            default:
                if (q.size() > 12)
                    q[12 + next() % (q.size() - 12)] = 0xc0; // pointers
            }
            // Refilling an empty query keeps the later q.size() modulo from dividing by zero.
            if (q.empty())
                q.push_back(0);
        }
        // Every third round is treated as TCP, where the size limit is 65535 bytes instead of the
        // 1232-byte UDP cap.
        const bool tcp = round % 3 == 0;
        const std::vector<std::uint8_t> reply = responder.Answer(q.data(), q.size(), tcp);
        if (reply.empty())
            continue;
        ++answered;
        // A reply is only expected for input that holds at least a full header.
        ASSERT_GE(q.size(), 12u);
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(reply[0], q[0]);
        EXPECT_EQ(reply[1], q[1]);
        EXPECT_TRUE(reply[2] & 0x80);
        EXPECT_LE(reply.size(), tcp ? 65535u : 1232u);
        ldns_pkt* parsed = nullptr;
        // ldns must parse the reply without error, which shows the reply is well-formed.
        EXPECT_EQ(ldns_wire2pkt(&parsed, reply.data(), reply.size()), LDNS_STATUS_OK);
        ldns_pkt_free(parsed);
    }
    // Requiring more than 1000 answers guards against a mutation mix in which almost nothing is
    // answered and the checks above never run.
    EXPECT_GT(answered, 1000); // the damage left many queries answerable
}

} // namespace

// [RELAY] GATEWAY=MODBUS: Modbus/TCP clients on channel 1, a Modbus RTU device on channel 2
// (here RTU over TCP, channel 2 a client of the device), one request at a time; the
// requests' transaction ids back on their replies, broadcasts, a wrong CRC, RETRIES, and the
// exceptions 0x0B and 0x0A that the gateway gives itself.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/crc.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixture.h"
#include "log/LogCatalogue.h"

namespace kavrel::test {
namespace {

using Bytes = std::string;

void AppendCrc(Bytes& frame) {
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(frame.data(), frame.size());
    frame += static_cast<char>(crc.checksum() & 0xFF);
    frame += static_cast<char>(crc.checksum() >> 8);
}

Bytes Word(unsigned value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// Read Holding Registers `address`, `count` of `unit` in transaction `tid`.
Bytes ReadRequest(unsigned tid, unsigned unit, unsigned address, unsigned count) {
    return Word(tid) + Word(0) + Word(6) + static_cast<char>(unit) + '\x03' + Word(address) +
           Word(count);
}

// Its reply from the device below: register i holds address + i.
Bytes ReadReply(unsigned tid, unsigned unit, unsigned address, unsigned count) {
    Bytes reply = Word(tid) + Word(0) + Word(3 + 2 * count) + static_cast<char>(unit) + '\x03' +
                  static_cast<char>(2 * count);
    for (unsigned i = 0; i < count; ++i) reply += Word(address + i);
    return reply;
}

Bytes Exception(unsigned tid, unsigned unit, unsigned function, unsigned code) {
    return Word(tid) + Word(0) + Word(3) + static_cast<char>(unit) +
           static_cast<char>(function | 0x80) + static_cast<char>(code);
}

// Modbus/TCP messages one after another, cut by their MBAP lengths; a piece left over is not
// one.
std::vector<Bytes> Messages(const Bytes& bytes) {
    std::vector<Bytes> messages;
    std::size_t at = 0;
    while (bytes.size() - at >= 6) {
        const std::size_t size = 6 + (static_cast<unsigned char>(bytes[at + 4]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 5]));
        if (bytes.size() - at < size) break;
        messages.push_back(bytes.substr(at, size));
        at += size;
    }
    return messages;
}

// A Modbus RTU device on a listener: it takes one connection and answers each read (one
// request a read) with its registers, each holding its own address; by address it does
// otherwise: from 1000 it never answers, 2000 answers first with a wrong CRC and then
// rightly, 3000 always with a wrong CRC, 4000 closes the connection, 5000 answers after
// 400 ms and 6000 after 50 ms. A broadcast (unit 0) gets no answer. It keeps the frames in the
// order it heard them.
class RtuDevice {
  public:
    explicit RtuDevice(int listener) : thread_([this, listener] { Serve(listener); }) {}
    ~RtuDevice() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Bytes> Heard() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

  private:
    void Serve(int listener) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int fd = -1;
        while (fd < 0 && !stop_ && std::chrono::steady_clock::now() < end) {
            fd = AcceptWithin(listener, 50);
        }
        if (fd < 0) return;
        int wrongOnce = 0;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[512];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            const Bytes frame(buffer, static_cast<std::size_t>(got));
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                heard_.push_back(frame);
            }
            if (frame.size() < 8 || frame[0] == 0) continue;
            const unsigned address =
                static_cast<unsigned char>(frame[2]) << 8 | static_cast<unsigned char>(frame[3]);
            const unsigned count = static_cast<unsigned char>(frame[5]);
            if (address >= 4000 && address < 5000) break;
            if (address >= 1000 && address < 2000) continue;
            if (address >= 5000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(address < 6000 ? 400 : 50));
            }
            Bytes reply = Bytes(1, frame[0]) + '\x03' + static_cast<char>(2 * count);
            for (unsigned i = 0; i < count; ++i) reply += Word(address + i);
            AppendCrc(reply);
            if ((address >= 3000 && address < 4000) ||
                (address >= 2000 && address < 3000 && wrongOnce++ == 0)) {
                reply.back() ^= 0x55;
            }
            if (!SendAll(fd, reply)) break;
        }
        close(fd);
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> heard_;
    std::thread thread_;
};

class ModbusGatewayTest : public RelayTest {
  protected:
    // Channel 1 a server, channel 2 a client of the device's listener, GATEWAY=MODBUS with
    // the framings it implies; returns the device's listener.
    int Configure(const std::string& retries = std::string(), const std::string& timeout = "300") {
        window.values.gateway = "MODBUS";
        if (!retries.empty()) window.values.retries = retries;
        window.values.replyTimeout = timeout;
        port1 = ServerChannel(1);
        return ClientChannelOfListener(2, &port2);
    }
    void Open() {
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(2) == 1; }));
    }
    int port1 = 0, port2 = 0;
};

// Three clients at once, each with five reads of its own registers in one write, and the
// transaction ids they chose: each gets its replies with its ids, none crossed; the device
// heard each as its RTU frame.
TEST_F(ModbusGatewayTest, RepliesGoBackWithTheirTransactionIds) {
    const int listener = Configure();
    RtuDevice device(listener);
    Open();
    constexpr unsigned kClients = 3, kReads = 5;
    std::vector<int> clients;
    std::vector<Bytes> expected(kClients);
    for (unsigned c = 0; c < kClients; ++c) clients.push_back(Join(1, port1));
    for (unsigned c = 0; c < kClients; ++c) {
        Bytes requests;
        for (unsigned r = 0; r < kReads; ++r) {
            const unsigned tid = 0x100 * (c + 1) + r, address = 10 * c + r;
            requests += ReadRequest(tid, c + 1, address, 2);
            expected[c] += ReadReply(tid, c + 1, address, 2);
        }
        ASSERT_TRUE(SendAll(clients[c], requests));
    }
    for (unsigned c = 0; c < kClients; ++c) {
        EXPECT_EQ(ReadUntil(clients[c], expected[c].size()), expected[c]) << c;
    }
    const std::vector<Bytes> heard = device.Heard();
    ASSERT_EQ(heard.size(), kClients * kReads);
    Bytes first = Bytes("\x01\x03", 2) + Word(0) + Word(2);
    AppendCrc(first);
    EXPECT_EQ(heard.front(), first);
    EXPECT_EQ(CountWith("*ER*"), 0u);
}

// A broadcast goes to the device and waits for no reply: the next request follows it.
TEST_F(ModbusGatewayTest, ABroadcastWaitsForNoReply) {
    const int listener = Configure(std::string(), "2000");
    RtuDevice device(listener);
    Open();
    const int client = Join(1, port1);
    const Bytes write = Word(7) + Word(0) + Word(6) + '\x00' + '\x06' + Word(5) + Word(42);
    ASSERT_TRUE(SendAll(client, write + ReadRequest(8, 1, 5, 1)));
    const Bytes reply = ReadReply(8, 1, 5, 1);
    EXPECT_EQ(ReadUntil(client, reply.size()), reply);
    EXPECT_EQ(device.Heard().size(), 2u);
    EXPECT_EQ(CountWith("*ER*"), 0u);
}

// What the device does not answer rightly: the asker gets exception 0x0B once RETRIES more
// sends have had none, or gets the reply that a send again brought.
TEST_F(ModbusGatewayTest, NoRightReplyGetsException0x0B) {
    struct Case {
        const char* name;
        unsigned address;
        std::string retries;
        std::size_t sends;
        bool answered;
        std::string_view text;
        std::size_t lines;
    };
    const Case cases[] = {
        {"never answers", 1000, "", 1, false, kNoReplyText, 1},
        {"never answers, sent again", 1000, "2", 3, false, kNoReplyRetryText, 2},
        {"wrong CRC", 3000, "", 1, false, kGatewayBadCrcText, 1},
        {"wrong CRC, sent again", 2000, "1", 2, true, kGatewayBadCrcText, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay->DisconnectAll();
        log.Clear();
        window.values = SettingsValues{};
        const int listener = Configure(c.retries);
        RtuDevice device(listener);
        Open();
        const int client = Join(1, port1);
        ASSERT_TRUE(SendAll(client, ReadRequest(0x4242, 9, c.address, 1)));
        const Bytes expected =
            c.answered ? ReadReply(0x4242, 9, c.address, 1) : Exception(0x4242, 9, 3, 0x0B);
        EXPECT_EQ(ReadUntil(client, expected.size()), expected);
        EXPECT_EQ(device.Heard().size(), c.sends);
        EXPECT_EQ(CountWith(c.text), c.lines);
    }
}

// A device that leaves while a request waits for its reply, or that is not connected (RETRY
// connects again meanwhile): the asker gets exception 0x0A at once, each with a line.
TEST_F(ModbusGatewayTest, AnUnreachableDeviceGetsException0x0A) {
    {
        const int listener = Configure();
        window.values.Retry(2) = 1;
        RtuDevice device(listener);
        Open();
        const int client = Join(1, port1);
        ASSERT_TRUE(SendAll(client, ReadRequest(1, 1, 4000, 1)));
        const Bytes expected = Exception(1, 1, 3, 0x0A);
        EXPECT_EQ(ReadUntil(client, expected.size()), expected);
        // Nothing listens for the device any more.
        close(listener);
        fds.erase(std::find(fds.begin(), fds.end(), listener));
        ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(2) == 0; }));
        ASSERT_TRUE(SendAll(client, ReadRequest(2, 1, 0, 1)));
        EXPECT_EQ(ReadUntil(client, expected.size()), Exception(2, 1, 3, 0x0A));
        EXPECT_EQ(CountWith(kGatewayUnreachableText), 2u);
    }
    EXPECT_EQ(CountWith(kNoReplyText), 0u);
}

// Ten clients at once ask a device that never answers: each has its 0x0B within its own
// time from asking ((1 + RETRIES) x REPLYTIMEOUT), not after the turns of those before it
// (ten times that for the last), and what had no time left to go was not sent.
TEST_F(ModbusGatewayTest, TenAskersOfADeviceThatNeverAnswersHaveTheir0x0BInTime) {
    using std::chrono::milliseconds;
    struct Case {
        std::string retries;
        int sends;
    };
    for (const Case& t : {Case{"", 1}, Case{"1", 2}}) {
        SCOPED_TRACE("RETRIES=" + t.retries);
        relay->DisconnectAll();
        log.Clear();
        window.values = SettingsValues{};
        const int listener = Configure(t.retries);
        RtuDevice device(listener);
        Open();
        constexpr unsigned kClients = 10;
        std::vector<int> clients;
        for (unsigned c = 0; c < kClients; ++c) clients.push_back(Join(1, port1));
        std::vector<Bytes> got(kClients);
        std::vector<milliseconds> took(kClients, milliseconds::max());
        const std::size_t size = Exception(0, 1, 3, 0x0B).size();
        const auto start = std::chrono::steady_clock::now();
        for (unsigned c = 0; c < kClients; ++c) {
            ASSERT_TRUE(SendAll(clients[c], ReadRequest(c, 1, 1000 + c, 1)));
        }
        Run(
            [&] {
                bool all = true;
                for (unsigned c = 0; c < kClients; ++c) {
                    if (got[c].size() >= size) continue;
                    got[c] += ReadFor(clients[c], 0);
                    if (got[c].size() >= size) {
                        took[c] = std::chrono::duration_cast<milliseconds>(
                            std::chrono::steady_clock::now() - start);
                    }
                    all = all && got[c].size() >= size;
                }
                return all;
            },
            15000);
        for (unsigned c = 0; c < kClients; ++c) EXPECT_EQ(got[c], Exception(c, 1, 3, 0x0B)) << c;
        const auto [first, last] = std::minmax_element(took.begin(), took.end());
        RecordProperty("first_ms" + t.retries, static_cast<int>(first->count()));
        RecordProperty("last_ms" + t.retries, static_cast<int>(last->count()));
        // REPLYTIMEOUT is 300 ms: room for a loaded machine, and far from ten turns.
        EXPECT_LT(*last, milliseconds(900 * t.sends));
        EXPECT_EQ(CountWith(kNoReplyText) + CountWith(kGatewayExpiredText), kClients);
        EXPECT_LT(device.Heard().size(), kClients);
    }
}

// A device slow to answer (400 ms) with REPLYTIMEOUT=600: A's read is answered; B's, which
// came 100 ms after it and went when A's reply came, has its 0x0B once its 600 ms are up,
// and B's reply, which comes after that, is dropped rather than taken for C's, who asks once
// B has had its 0x0B: C gets its own registers.
TEST_F(ModbusGatewayTest, AReplyAfterItsAskersTimeGoesToNoOtherAsker) {
    const int listener = Configure(std::string(), "600");
    RtuDevice device(listener);
    Open();
    const int a = Join(1, port1), b = Join(1, port1), c = Join(1, port1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendAll(a, ReadRequest(1, 1, 5000, 2)));
    Run([&] { return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100); });
    ASSERT_TRUE(SendAll(b, ReadRequest(2, 1, 5100, 2)));
    EXPECT_EQ(ReadUntil(a, ReadReply(1, 1, 5000, 2).size()), ReadReply(1, 1, 5000, 2));
    EXPECT_EQ(ReadUntil(b, Exception(2, 1, 3, 0x0B).size()), Exception(2, 1, 3, 0x0B));
    ASSERT_TRUE(SendAll(c, ReadRequest(3, 1, 7, 2)));
    EXPECT_EQ(ReadUntil(c, ReadReply(3, 1, 7, 2).size()), ReadReply(3, 1, 7, 2));
    EXPECT_EQ(CountWith(kReplyUnaskedText), 1u);
    EXPECT_EQ(device.Heard().size(), 3u);
}

// Three clients with four reads each in one write to a device that takes 50 ms an answer,
// REPLYTIMEOUT=300: the device cannot answer all twelve in time. Each client has an answer to
// each read, in order: its own registers, or 0x0B for a read whose time ran out; none
// crossed; the first of each went in time.
TEST_F(ModbusGatewayTest, QueuedReadsOfASlowDeviceAreAnsweredOrGet0x0B) {
    const int listener = Configure();
    RtuDevice device(listener);
    Open();
    constexpr unsigned kClients = 3, kReads = 4;
    std::vector<int> clients;
    for (unsigned c = 0; c < kClients; ++c) clients.push_back(Join(1, port1));
    for (unsigned c = 0; c < kClients; ++c) {
        Bytes requests;
        for (unsigned r = 0; r < kReads; ++r) {
            requests += ReadRequest(0x100 * (c + 1) + r, 1, 6000 + 10 * c + r, 2);
        }
        ASSERT_TRUE(SendAll(clients[c], requests));
    }
    std::vector<Bytes> got(kClients);
    Run(
        [&] {
            bool all = true;
            for (unsigned c = 0; c < kClients; ++c) {
                got[c] += ReadFor(clients[c], 0);
                all = all && Messages(got[c]).size() >= kReads;
            }
            return all;
        },
        10000);
    std::size_t answered = 0, timedOut = 0;
    for (unsigned c = 0; c < kClients; ++c) {
        const std::vector<Bytes> messages = Messages(got[c]);
        ASSERT_EQ(messages.size(), kReads) << c;
        for (unsigned r = 0; r < kReads; ++r) {
            const unsigned tid = 0x100 * (c + 1) + r;
            const Bytes reply = ReadReply(tid, 1, 6000 + 10 * c + r, 2);
            if (messages[r] == reply) {
                ++answered;
            } else {
                EXPECT_EQ(messages[r], Exception(tid, 1, 3, 0x0B)) << c << " " << r;
                EXPECT_NE(r, 0u) << c;
                ++timedOut;
            }
        }
    }
    EXPECT_GE(answered, kClients);
    EXPECT_GE(timedOut, 1u);
}

// Settings the gateway cannot work with keep channel 2 closed, with their line.
TEST_F(ModbusGatewayTest, SettingsItCannotUseKeepItClosed) {
    struct Case {
        const char* name;
        std::string gateway, queue, frame1, frame2, retries;
        std::string text;
    };
    const Case cases[] = {
        {"gateway TCP", "TCP", "", "", "", "", BadFaultText("[RELAY] GATEWAY=TCP")},
        {"queue off", "MODBUS", "0", "", "", "", std::string(kGatewayNeedsText)},
        {"lines on 1", "MODBUS", "", "<LF>", "", "", std::string(kGatewayNeedsText)},
        {"TCP on 2", "MODBUS", "", "", "MODBUSTCP", "", std::string(kGatewayNeedsText)},
        {"retries", "MODBUS", "", "", "", "-1", BadFaultText("[RELAY] RETRIES=-1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay->DisconnectAll();
        log.Clear();
        window.failed = 0;
        window.values = SettingsValues{};
        window.values.gateway = c.gateway;
        if (!c.queue.empty()) window.values.queue = c.queue;
        if (!c.frame1.empty()) window.values.Of(1).frame = c.frame1;
        if (!c.frame2.empty()) window.values.Of(2).frame = c.frame2;
        if (!c.retries.empty()) window.values.retries = c.retries;
        port1 = ServerChannel(1);
        ClientChannelOfListener(2, &port2);
        relay->ConnectAll();
        Settle();
        EXPECT_EQ(window.failed, 2);
        EXPECT_EQ(CountWith(c.text), 1u);
    }
}

}  // namespace
}  // namespace kavrel::test

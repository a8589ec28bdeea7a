#pragma once
// A relay with a fake window and a recording log, driven by a real reactor on loopback.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "LoopbackPeer.h"
#include "log/LogCatalogue.h"
#include "log/LogSink.h"
#include "platform/Cp932.h"
#include "platform/Reactor.h"
#include "relay/Relay.h"
#include "relay/RelayWindow.h"

namespace kavrel::test {

class FakeWindow : public RelayWindow {
  public:
    const SettingsValues& Settings() const override { return values; }
    bool IsServer(int channel) const override { return server[channel]; }
    void SetChannelLocked(int channel, bool lock) override { locked[channel] = lock; }
    void SetRunning(bool run) override { running = run; }
    void OnReception() override {
        ++trayToggles;
        if (onTrayToggle) onTrayToggle();
    }

    void OpenFailed(int channel) override { failed = channel; }

    void SetMode(int channel, bool isServer) { server[channel] = isServer; }

    SettingsValues values;
    bool server[3] = {false, true, true};  // by channel number
    bool locked[3] = {false, false, false};
    bool running = false;
    int trayToggles = 0;
    int failed = 0;                      // the channel whose opening failed last
    std::function<void()> onTrayToggle;  // runs as a reception begins
};

// Keeps every line as UTF-8 for readable comparisons, and the raw bytes too.
class RecordingLog : public LogSink {
  public:
    void AddLogLine(const char* text, std::size_t length) override {
        raw.emplace_back(text, length);
        lines.push_back(Cp932ToUtf8(raw.back()));
    }
    void Clear() {
        raw.clear();
        lines.clear();
    }
    std::vector<std::string> raw;
    std::vector<std::string> lines;
};

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int error = 0;
        ASSERT_TRUE(reactor.Start(&error));
        relay = std::make_unique<Relay>(reactor, window, log);
    }
    void TearDown() override {
        relay.reset();
        for (int fd : fds) close(fd);
    }

    // Channel n as a server on a free port; returns the port.
    int ServerChannel(int n) {
        int port = reserved.emplace_back();
        window.SetMode(n, true);
        window.values.Port(n) = std::to_string(port);
        window.values.Address(n).clear();
        return port;
    }
    // Channel n as a client of a loopback listener owned by the test; returns its fd. The
    // port stays held when the listener closes, so the test may listen on it again
    // (ListenOn), and its connections may linger meanwhile.
    int ClientChannelOfListener(int n, int* port) {
        *port = reserved.emplace_back();
        int listener = ListenOn(*port);
        fds.push_back(listener);
        window.SetMode(n, false);
        window.values.Port(n) = std::to_string(*port);
        window.values.Address(n) = "127.0.0.1";
        return listener;
    }
    // A far-side connection to a server channel, accepted by the relay.
    int Join(int n, int port) {
        int before = relay->ConnectionsHeld(n);
        int fd = ConnectTo(port);
        fds.push_back(fd);
        EXPECT_TRUE(RunUntil(reactor, [&] { return relay->ConnectionsHeld(n) > before; }));
        return fd;
    }
    // Both channels servers, with a source on channel 1 and, on channel 2, a receiver whose
    // tiny buffer fills at once and which never reads; returns the source.
    int OpenWithStalledReceiver(int* port1, int* port2) {
        *port1 = ServerChannel(1);
        *port2 = ServerChannel(2);
        relay->ConnectAll();
        Settle();
        const int source = Join(1, *port1);
        const int before = relay->ConnectionsHeld(2);
        fds.push_back(ConnectTo(*port2, 4096));
        EXPECT_TRUE(Run([&] { return relay->ConnectionsHeld(2) > before; }));
        return source;
    }
    // The relay's connection to a test's listener, once it has come; -1 if it did not.
    int AcceptUpstream(int listener) {
        int upstream = -1;
        Run([&] { return (upstream = AcceptWithin(listener, 0)) >= 0; });
        if (upstream >= 0) fds.push_back(upstream);
        return upstream;
    }
    // Until the channels' opening is over: connection attempts end in the background.
    void Settle() {
        EXPECT_TRUE(RunUntil(reactor, [&] { return !relay->Opening(); }));
    }
    bool Run(const std::function<bool()>& done, int ms = 5000) {
        return RunUntil(reactor, done, ms);
    }
    // Sends each piece to channel 1 as a read of its own: the next goes once the relay has read it.
    void SendReads(int fd, const std::vector<std::string>& reads) {
        for (const std::string& read : reads) {
            const std::uint64_t before = relay->ChannelTotals(1).bytesReceived;
            ASSERT_TRUE(SendAll(fd, read));
            ASSERT_TRUE(
                Run([&] { return relay->ChannelTotals(1).bytesReceived == before + read.size(); }));
        }
    }
    // What arrives on `fd` until it holds `size` bytes or `ms` pass.
    std::string ReadUntil(int fd, std::size_t size, int ms = 10000) {
        std::string got;
        Run(
            [&] {
                got += ReadFor(fd, 1);
                return got.size() >= size;
            },
            ms);
        return got;
    }
    // Lines holding `text` (code page 932, as the catalogue has it).
    std::size_t CountWith(std::string_view text) const {
        std::size_t count = 0;
        for (const std::string& line : log.raw) {
            if (line.find(text) != std::string::npos) ++count;
        }
        return count;
    }
    // Run, and whenever the relay has gone quiet (no line for 200 ms) with a timer pending,
    // the timers' clock moves a second ahead: a RETRY, SENDLIMIT or HANDSHAKELIMIT of one
    // second, or a lingering close, ends without the test waiting for it, while a timer of
    // a connection that still moves data is not hurried.
    bool RunSkipping(const std::function<bool()>& done, int ms = 5000) {
        std::size_t lines = Lines();
        auto quietSince = std::chrono::steady_clock::now();
        return Run(
            [&] {
                if (done()) return true;
                const auto now = std::chrono::steady_clock::now();
                if (Lines() != lines) {
                    lines = Lines();
                    quietSince = now;
                } else if (reactor.PendingTimers() > 0 &&
                           now - quietSince >= std::chrono::milliseconds(200)) {
                    reactor.SkipAhead(std::chrono::seconds(1));
                    quietSince = now;
                }
                return false;
            },
            ms);
    }
    bool Running() const { return window.running; }
    bool Stopped() const { return !window.running; }
    std::size_t Lines() const { return log.lines.size(); }

    Reactor reactor;
    FakeWindow window;
    RecordingLog log;
    std::unique_ptr<Relay> relay;
    std::vector<int> fds;
    std::list<ReservedPort> reserved;  // the ports of ServerChannel, held for the test's life
};

// The line a test expects, padded as the log pads: tag, channel, address, port, rest.
inline std::string Line(const std::string& tag, int channel, const std::string& address,
                        const std::string& port, const std::string& rest = "") {
    std::string a = address;
    if (a.size() < 15) a.append(15 - a.size(), ' ');
    std::string p = port;
    if (p.size() < 5) p.append(5 - p.size(), ' ');
    return tag + " " + std::to_string(channel) + "=" + a + "(" + p + ")" + rest;
}

}  // namespace kavrel::test

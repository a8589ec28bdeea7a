// A server channel with RFC2217=1 serving its serial channel's device (one end of a socat
// pty pair; the test is the device's far side) to pyserial's rfc2217:// client, run as a
// program of its own while the relay runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "PtyPair.h"
#include "RelayFixture.h"
#include "TempFolder.h"

namespace kavrel::test {
namespace {

// Opens the port at a speed, sends every byte value (0xFF included) 16 times and expects
// them back: exit 0 when they came back intact, 3 when the open was refused, 4 when the
// bytes differed.
constexpr const char* kClient = R"(
import sys, serial
try:
    port = serial.serial_for_url("rfc2217://127.0.0.1:%s?timeout=2" % sys.argv[1],
                                 baudrate=int(sys.argv[2]), timeout=5)
except (serial.SerialException, ValueError) as e:
    print(e)
    sys.exit(3)
data = bytes(range(256)) * 16
port.write(data)
back = port.read(len(data))
port.close()
sys.exit(0 if back == data else 4)
)";

std::string SpeedOf(const std::string& path) {
    std::string text;
    if (FILE* out = popen(("stty -F " + path + " speed 2>&1").c_str(), "r")) {
        char buffer[128];
        while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
        pclose(out);
    }
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

class Rfc2217ServerTest : public RelayTest {
  protected:
    // Channel 1 the COM port server, channel 2 the serial device behind the pair's near end.
    void Open(const char* control) {
        ASSERT_TRUE(pair.Start());
        port1 = ServerChannel(1);
        window.values.Of(1).rfc2217Serve = "1";
        window.values.Of(1).rfc2217Control =
            control != nullptr ? std::optional<std::string>(control) : std::nullopt;
        window.SetMode(2, false);
        window.values.Serial(2).chosen = true;
        window.values.Serial(2).device = pair.Near();
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running()) << (log.lines.empty() ? "" : log.lines.back());
    }
    // pyserial's client at `baud` while the relay runs, the test echoing what reaches the
    // device; its exit status, -1 when it did not end within 20 seconds.
    int RunClient(int baud) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            const std::string port = std::to_string(port1);
            const std::string speed = std::to_string(baud);
            execl("/usr/bin/python3", "python3", "-c", kClient, port.c_str(), speed.c_str(),
                  nullptr);
            _exit(127);
        }
        int status = -1;
        bool ended = Run(
            [&] {
                const std::string got = pair.ReadFar();
                device += got;
                if (!got.empty()) pair.WriteFar(got);
                return waitpid(pid, &status, WNOHANG) == pid;
            },
            20000);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempFolder folder;
    PtyPair pair{folder.File("near"), folder.File("far")};
    int port1 = 0;
    std::string device;
};

// The client's speed reaches the device only with control; without it the client is told
// the speed in force (9600) and refuses to open at another, while at that one it relays.
// The bytes arrive at the device and come back unchanged, IAC (0xFF) among them.
TEST_F(Rfc2217ServerTest, TheClientSetsTheDevicesLineOnlyWithControl) {
    struct Case {
        const char* control;
        int baud;
        int exit;
        const char* speed;
    };
    std::string every;
    for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
    std::string sent;
    for (int i = 0; i < 16; ++i) sent += every;
    for (const Case& c : {Case{"1", 38400, 0, "38400"}, Case{nullptr, 38400, 3, "9600"},
                          Case{"0", 38400, 3, "9600"}, Case{nullptr, 9600, 0, "9600"}}) {
        SCOPED_TRACE(std::string(c.control != nullptr ? c.control : "-") + " " +
                     std::to_string(c.baud));
        device.clear();
        Open(c.control);
        EXPECT_EQ(RunClient(c.baud), c.exit);
        EXPECT_EQ(SpeedOf(pair.Near()), c.speed);
        // Compared whole, told by size: the bytes are 4 KB.
        EXPECT_TRUE(device == (c.exit == 0 ? sent : std::string())) << device.size();
        relay->DisconnectAll();
    }
}

// The keys where they cannot serve: the channel stays closed with its *ER* line.
TEST_F(Rfc2217ServerTest, KeysWhereTheyCannotServeKeepItClosedWithTheirLine) {
    ASSERT_TRUE(pair.Start());
    struct Case {
        int channel;
        const char* serve;
        const char* control;
        bool serialPartner;
        bool tls;
        std::string reason;
    };
    for (const Case& c : {Case{1, "1", nullptr, false, false, "RFC2217=1"},
                          Case{1, "2", nullptr, true, false, "RFC2217=2"},
                          Case{1, nullptr, "1", true, false, "RFC2217CONTROL=1"},
                          Case{2, "1", nullptr, true, false, "RFC2217=1"},
                          Case{1, "1", nullptr, true, true, "TLS"}}) {
        SCOPED_TRACE(c.reason);
        log.Clear();
        window.values = {};
        port1 = ServerChannel(1);
        if (c.serialPartner) {
            window.SetMode(2, false);
            window.values.Serial(2).chosen = true;
            window.values.Serial(2).device = pair.Near();
        } else {
            ServerChannel(2);
        }
        const auto text = [](const char* value) {
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        };
        window.values.Of(c.channel).rfc2217Serve = text(c.serve);
        window.values.Of(c.channel).rfc2217Control = text(c.control);
        window.values.Tls(1).tls = text(c.tls ? "1" : nullptr);
        relay->ConnectAll();
        Settle();
        EXPECT_FALSE(Running());
        EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
            return line.starts_with("*ER*") && line.find(c.reason) != std::string::npos;
        })) << (log.lines.empty() ? "" : log.lines.back());
        relay->DisconnectAll();
    }
}

}  // namespace
}  // namespace kavrel::test

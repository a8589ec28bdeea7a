// DECODE=MODBUS with real Modbus programs: pymodbus's client and server through the relay,
// each message's 解析 line, and the same fields as tshark reads them from the capture.
// Many clients at once through QUEUE=1 and GATEWAY=MODBUS to one device.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <sstream>
#include <thread>

#include "PtyPair.h"
#include "RelayFixture.h"
#include "TempFolder.h"
#include "TsharkFollow.h"
#include "log/CaptureFile.h"
#include "log/SystemClock.h"

namespace kavrel::test {
namespace {

// Debian's python3-pymodbus is for the system's Python.
constexpr const char* kPython = "/usr/bin/python3";

bool HavePymodbus() {
    const std::string command = std::string(kPython) + " -c 'import pymodbus' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

constexpr const char* kServer = R"(import sys
from pymodbus.server import StartTcpServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.device import ModbusDeviceIdentification
store = ModbusSlaveContext(di=ModbusSequentialDataBlock(0, [0] * 100),
                           co=ModbusSequentialDataBlock(0, [0] * 100),
                           hr=ModbusSequentialDataBlock(0, list(range(100))),
                           ir=ModbusSequentialDataBlock(0, [5] * 100), zero_mode=True)
identity = ModbusDeviceIdentification()
identity.VendorName = "Kavrel"
identity.ProductCode = "KV"
identity.MajorMinorRevision = "1.0"
StartTcpServer(context=ModbusServerContext(slaves=store, single=True), identity=identity,
               address=("127.0.0.1", int(sys.argv[1])))
)";

constexpr const char* kClient = R"(import sys
from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest
c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=3)
assert c.connect()
c.read_coils(0, 8, slave=1)
c.read_discrete_inputs(0, 8, slave=1)
c.read_holding_registers(0, 10, slave=1)
c.read_input_registers(0, 3, slave=1)
c.write_coil(3, True, slave=1)
c.write_register(1, 42, slave=1)
c.write_coils(0, [True, False, True], slave=1)
c.write_registers(2, [1, 2, 3], slave=1)
c.mask_write_register(address=4, and_mask=0xF2, or_mask=0x25, slave=1)
c.readwrite_registers(read_address=0, read_count=2, write_address=10, write_registers=[7, 8],
                      slave=1)
c.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, slave=1))
print(c.read_holding_registers(5000, 2, slave=1))
c.close()
)";

// A connection to the port succeeds within the bound (the server has started).
bool Accepts(int port, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool connected =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (fd >= 0) close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The summaries of channel n's 解析 lines, each without its reply time; `times` counts
// those that had one.
std::vector<std::string> Summaries(const std::vector<std::string>& lines, int n,
                                   std::size_t* times) {
    std::vector<std::string> summaries;
    const std::string head = "解析 " + std::to_string(n) + "=";
    for (const std::string& line : lines) {
        if (!line.starts_with(head)) continue;
        std::string summary = line.substr(line.find(')') + 1);
        const std::size_t rt = summary.find(" rt=");
        if (rt != std::string::npos) {
            ++*times;
            summary.resize(rt);
        }
        summaries.push_back(summary);
    }
    return summaries;
}

// `key`'s value in a summary, or "" when it has none.
std::string ValueOf(const std::string& summary, const std::string& key) {
    std::istringstream words(summary);
    for (std::string word; words >> word;) {
        if (word.starts_with(key + "=")) return word.substr(key.size() + 1);
    }
    return "";
}

// tshark's fields of each Modbus/TCP message on the relay's `port1` in the capture under
// `folder`, against the summaries of the requests and replies in their order: `request` and
// `reply` count the messages compared.
void ExpectTsharkAgrees(const std::string& folder, int port1,
                        const std::vector<std::string>& requests,
                        const std::vector<std::string>& replies, std::size_t* request,
                        std::size_t* reply) {
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".pcap") file = entry.path().string();
    }
    ASSERT_FALSE(file.empty());
    const std::string port = std::to_string(port1);
    // Modbus/TCP on the relay's port tells tshark which side is the client.
    const std::string fields = RunCommand(
        "tshark -r '" + file + "' -o mbtcp.tcp.port:" + port + " -Y 'mbtcp && tcp.port==" + port +
        "' -T fields -E separator=, -e tcp.dstport -e mbtcp.trans_id -e modbus.func_code"
        " -e modbus.reference_num -e modbus.word_cnt -e modbus.bit_cnt"
        " -e modbus.read_reference_num -e modbus.read_word_cnt 2>/dev/null");
    std::istringstream rows(fields);
    for (std::string row; std::getline(rows, row);) {
        std::vector<std::string> cells;
        std::istringstream split(row);
        for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
        cells.resize(8);
        const bool toRelay = cells[0] == port;
        const std::vector<std::string>& ours = toRelay ? requests : replies;
        std::size_t& at = toRelay ? *request : *reply;
        ASSERT_LT(at, ours.size()) << row;
        const std::string& summary = ours[at++];
        SCOPED_TRACE(row + " / " + summary);
        EXPECT_EQ(ValueOf(summary, "tid"), cells[1]);
        EXPECT_EQ(ValueOf(summary, "fc"), cells[2]);
        // Read/Write Multiple's read part is its addr and qty; coils count as bits.
        const std::string address = !cells[3].empty() ? cells[3] : cells[6];
        const std::string count = !cells[4].empty()   ? cells[4]
                                  : !cells[5].empty() ? cells[5]
                                                      : cells[7];
        if (!address.empty()) {
            EXPECT_EQ(ValueOf(summary, "addr"), address);
        }
        if (!count.empty()) {
            EXPECT_EQ(ValueOf(summary, "qty"), count);
        }
    }
}

TEST_F(RelayTest, PymodbusThroughTheRelayIsDecodedAsTsharkReadsIt) {
    if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
    TempFolder folder;
    std::ofstream(folder.File("server.py")) << kServer;
    std::ofstream(folder.File("client.py")) << kClient;
    // The server binds without sharing its port: the test frees the port it found first.
    const int serverPort = ReservedPort();
    const std::string start = "sh -c 'timeout 60 " + std::string(kPython) + " " +
                              folder.File("server.py") + " " + std::to_string(serverPort) + " >" +
                              folder.File("server.log") + " 2>&1 & echo $!'";
    const pid_t server = static_cast<pid_t>(std::atoi(RunCommand(start).c_str()));
    ASSERT_GT(server, 0);
    struct Ender {
        pid_t pid;
        ~Ender() { kill(pid, SIGTERM); }
    } ender{server};
    ASSERT_TRUE(Accepts(serverPort, 20000))
        << "the pymodbus server did not start: " << RunCommand("cat " + folder.File("server.log"));

    SystemClock clock;
    RecordingLog errors;
    auto capture = std::make_unique<CaptureFile>(folder.File("Log"), clock, errors);
    relay->SetTrafficSink(capture.get());
    for (int n : {1, 2}) {
        window.values.Of(n).frame = "MODBUSTCP";
        window.values.Of(n).decode = "MODBUS";
    }
    const int port1 = ServerChannel(1);
    window.SetMode(2, false);
    window.values.Port(2) = std::to_string(serverPort);
    window.values.Address(2) = "127.0.0.1";
    relay->ConnectAll();
    Settle();
    ASSERT_TRUE(Running()) << (log.lines.empty() ? "" : log.lines.back());

    std::atomic<bool> done = false;
    std::string output;
    std::thread client([&] {
        output = RunCommand("timeout 20 " + std::string(kPython) + " " + folder.File("client.py") +
                            " " + std::to_string(port1) + " 2>&1");
        done = true;
    });
    Run([&] { return done.load(); }, 25000);
    client.join();
    EXPECT_NE(output.find("Exception Response(131, 3, IllegalAddress)"), std::string::npos)
        << output;
    Run([&] { return relay->ConnectionsHeld(1) == 0; }, 5000);
    relay->DisconnectAll();
    relay->SetTrafficSink(nullptr);
    capture.reset();

    std::size_t requestTimes = 0, replyTimes = 0;
    const std::vector<std::string> requests = Summaries(log.lines, 1, &requestTimes);
    const std::vector<std::string> replies = Summaries(log.lines, 2, &replyTimes);
    ASSERT_EQ(requests.size(), 12u);
    ASSERT_EQ(replies.size(), 12u);
    EXPECT_EQ(requestTimes, 0u);
    EXPECT_EQ(replyTimes, 12u);
    const char* functions[] = {"1", "2", "3", "4", "5", "6", "15", "16", "22", "23", "43", "3"};
    for (std::size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(requests[i] + " / " + replies[i]);
        EXPECT_EQ(ValueOf(requests[i], "tid"), std::to_string(i + 1));
        EXPECT_EQ(ValueOf(replies[i], "tid"), std::to_string(i + 1));
        EXPECT_EQ(ValueOf(requests[i], "fc"), functions[i]);
        EXPECT_EQ(ValueOf(replies[i], "fc"), functions[i]);
        EXPECT_EQ(requests[i].find("error="), std::string::npos);
        EXPECT_EQ(replies[i].find("error="), std::string::npos);
    }
    EXPECT_EQ(requests[2], "tid=3 unit=1 fc=3 addr=0 qty=10");
    EXPECT_EQ(replies[2], "tid=3 unit=1 fc=3 qty=10 values=0,1,2,3,4,5,6,7,8,9");
    EXPECT_EQ(requests[7], "tid=8 unit=1 fc=16 addr=2 qty=3 values=1,2,3");
    EXPECT_EQ(replies[7], "tid=8 unit=1 fc=16 addr=2 qty=3");
    EXPECT_EQ(ValueOf(replies[10], "values"), "0:Kavrel,1:KV,2:1.0");
    EXPECT_EQ(replies[11], "tid=12 unit=1 fc=3 exc=2");

    // tshark's fields of each message the client sent (its requests) and got, in order.
    if (!HaveTshark()) return;
    std::size_t request = 0, reply = 0;
    ExpectTsharkAgrees(folder.File("Log"), port1, requests, replies, &request, &reply);
    EXPECT_EQ(request, 12u);
    EXPECT_EQ(reply, 12u);
    EXPECT_TRUE(errors.lines.empty());
}

bool HaveMbpoll() {
    return std::system("mbpoll -V >/dev/null 2>&1") == 0;
}

// mbpoll (libmodbus) reading and writing each table through the relay: its messages too
// are decoded as tshark reads them.
TEST_F(RelayTest, MbpollThroughTheRelayIsDecodedAsTsharkReadsIt) {
    if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
    if (!HaveMbpoll()) GTEST_SKIP() << "mbpoll is not installed";
    TempFolder folder;
    std::ofstream(folder.File("server.py")) << kServer;
    const int serverPort = ReservedPort();
    const std::string start = "sh -c 'timeout 60 " + std::string(kPython) + " " +
                              folder.File("server.py") + " " + std::to_string(serverPort) + " >" +
                              folder.File("server.log") + " 2>&1 & echo $!'";
    const pid_t server = static_cast<pid_t>(std::atoi(RunCommand(start).c_str()));
    ASSERT_GT(server, 0);
    struct Ender {
        pid_t pid;
        ~Ender() { kill(pid, SIGTERM); }
    } ender{server};
    ASSERT_TRUE(Accepts(serverPort, 20000));

    SystemClock clock;
    RecordingLog errors;
    auto capture = std::make_unique<CaptureFile>(folder.File("Log"), clock, errors);
    relay->SetTrafficSink(capture.get());
    for (int n : {1, 2}) {
        window.values.Of(n).frame = "MODBUSTCP";
        window.values.Of(n).decode = "MODBUS";
    }
    const int port1 = ServerChannel(1);
    window.SetMode(2, false);
    window.values.Port(2) = std::to_string(serverPort);
    window.values.Address(2) = "127.0.0.1";
    relay->ConnectAll();
    Settle();
    ASSERT_TRUE(Running());

    // Each table read, then a register, registers, a coil and coils written.
    const char* polls[] = {"-t 4 -r 0 -c 10", "-t 3 -r 1 -c 3",    "-t 0 -r 0 -c 8",
                           "-t 1 -r 0 -c 8",  "-t 4 -r 2 -- 42",   "-t 4 -r 3 -- 1 2 3",
                           "-t 0 -r 4 -- 1",  "-t 0 -r 0 -- 1 0 1"};
    std::string script;
    for (const char* poll : polls) {
        std::string args = poll;
        const std::size_t values = args.find(" -- ");
        const std::string target = " 127.0.0.1";
        if (values == std::string::npos) {
            args += target;
        } else {
            args = args.substr(0, values) + target + args.substr(values + 3);
        }
        script += "timeout 10 mbpoll -m tcp -p " + std::to_string(port1) + " -a 1 -0 -1 " + args +
                  " >/dev/null 2>&1; ";
    }
    std::atomic<bool> done = false;
    std::thread client([&] {
        RunCommand("sh -c '" + script + "'");
        done = true;
    });
    Run([&] { return done.load(); }, 60000);
    client.join();
    Run([&] { return relay->ConnectionsHeld(1) == 0; }, 5000);
    relay->DisconnectAll();
    relay->SetTrafficSink(nullptr);
    capture.reset();

    std::size_t requestTimes = 0, replyTimes = 0;
    const std::vector<std::string> requests = Summaries(log.lines, 1, &requestTimes);
    const std::vector<std::string> replies = Summaries(log.lines, 2, &replyTimes);
    ASSERT_EQ(requests.size(), 8u);
    ASSERT_EQ(replies.size(), 8u);
    const char* functions[] = {"3", "4", "1", "2", "6", "16", "5", "15"};
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(requests[i] + " / " + replies[i]);
        EXPECT_EQ(ValueOf(requests[i], "fc"), functions[i]);
        EXPECT_EQ(ValueOf(replies[i], "fc"), functions[i]);
        EXPECT_EQ(requests[i].find("error="), std::string::npos);
        EXPECT_EQ(replies[i].find("error="), std::string::npos);
        EXPECT_EQ(replies[i].find("exc="), std::string::npos);
    }
    EXPECT_EQ(ValueOf(requests[5], "values"), "1,2,3");
    if (!HaveTshark()) return;
    std::size_t request = 0, reply = 0;
    ExpectTsharkAgrees(folder.File("Log"), port1, requests, replies, &request, &reply);
    EXPECT_EQ(request, 8u);
    EXPECT_EQ(reply, 8u);
    EXPECT_TRUE(errors.lines.empty());
}

// ---- One device, many Modbus clients: QUEUE=1 and GATEWAY=MODBUS with pymodbus ----

// pymodbus clients at once (argv: port, clients, reads, unit), client c reading holding
// registers 10c to 10c+9 `reads` times: prints per client how many reads had exactly its
// registers, or with "codes", the exception codes it got ("-" for none); with "timed", a line
// more with the longest a read took, in ms.
constexpr const char* kManyClients = R"(import sys, threading, time
from pymodbus.client import ModbusTcpClient
port, clients, reads, unit = (int(a) for a in sys.argv[1:5])
codes = "codes" in sys.argv[5:]
timed = "timed" in sys.argv[5:]
results = [[] if codes else 0 for _ in range(clients)]
longest = [0.0]
def ask(c):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=20)
    if not client.connect():
        return
    for _ in range(reads):
        start = time.monotonic()
        r = client.read_holding_registers(10 * c, 10, slave=unit)
        longest[0] = max(longest[0], time.monotonic() - start)
        if codes:
            results[c].append(str(getattr(r, "exception_code", "-")))
        elif not r.isError() and r.registers == list(range(10 * c, 10 * c + 10)):
            results[c] += 1
    client.close()
threads = [threading.Thread(target=ask, args=(c,)) for c in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join(",".join(r) if codes else str(r) for r in results))
if timed:
    print(int(longest[0] * 1000))
)";

// pymodbus's Modbus RTU server on a serial device (argv: the device), unit 1.
constexpr const char* kRtuServer = R"(import sys
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100))), zero_mode=True)
StartSerialServer(context=ModbusServerContext(slaves={1: store}, single=False),
                  framer=ModbusRtuFramer, port=sys.argv[1], baudrate=115200, timeout=0.005)
)";

// A program in the background for the test's life (at most a minute), its output in `log`.
class Background {
  public:
    Background(const std::string& command, const std::string& log) {
        pid_ = static_cast<pid_t>(std::atoi(
            RunCommand("sh -c 'timeout 60 " + command + " >" + log + " 2>&1 & echo $!'").c_str()));
    }
    ~Background() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    bool Started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

class ModbusPeersTest : public RelayTest {
  protected:
    void SetUp() override {
        RelayTest::SetUp();
        if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
        std::ofstream(folder.File("server.py")) << kServer;
        std::ofstream(folder.File("clients.py")) << kManyClients;
        std::ofstream(folder.File("rtu.py")) << kRtuServer;
    }
    // pymodbus's TCP server behind socat, which takes one connection and no other: a device
    // of one connection. Returns the port it takes it on.
    int OneConnectionServer(std::list<Background>& programs) {
        const int serverPort = ReservedPort();
        programs.emplace_back(std::string(kPython) + " " + folder.File("server.py") + " " +
                                  std::to_string(serverPort),
                              folder.File("server.log"));
        EXPECT_TRUE(Accepts(serverPort, 20000)) << RunCommand("cat " + folder.File("server.log"));
        const int front = ReservedPort();
        programs.emplace_back(
            "socat TCP-LISTEN:" + std::to_string(front) +
                ",bind=127.0.0.1,reuseaddr TCP:127.0.0.1:" + std::to_string(serverPort),
            folder.File("socat.log"));
        // Listening, without taking its one connection to see.
        const std::string listening =
            "ss -Hltn 'sport = :" + std::to_string(front) + "' | grep -c LISTEN";
        for (int i = 0; i < 100 && RunCommand(listening) != "1\n"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return front;
    }
    // kManyClients against `port`, the relay running meanwhile (`also` is asked each turn);
    // `codes`: with the exception codes and the longest read's time.
    std::string Clients(int port, int clients, int reads, bool codes = false,
                        const std::function<void()>& also = {}) {
        std::atomic<bool> done = false;
        std::string output;
        std::thread thread([&] {
            output =
                RunCommand("timeout 50 " + std::string(kPython) + " " + folder.File("clients.py") +
                           " " + std::to_string(port) + " " + std::to_string(clients) + " " +
                           std::to_string(reads) + " 1" + (codes ? " codes timed" : "") + " 2>&1");
            done = true;
        });
        Run(
            [&] {
                if (also) also();
                return done.load();
            },
            55000);
        thread.join();
        return output;
    }
    TempFolder folder;
};

// Ten pymodbus clients at once, each reading its own registers 100 times, through QUEUE=1 to
// a server that takes one connection: every read has its own registers, none lost.
TEST_F(ModbusPeersTest, TenClientsThroughTheQueueToOneConnection) {
    std::list<Background> programs;
    const int device = OneConnectionServer(programs);
    window.values.queue = "1";
    for (int n : {1, 2}) window.values.Of(n).frame = "MODBUSTCP";
    const int port1 = ServerChannel(1);
    window.SetMode(2, false);
    window.values.Port(2) = std::to_string(device);
    window.values.Address(2) = "127.0.0.1";
    relay->ConnectAll();
    Settle();
    ASSERT_TRUE(Running());
    EXPECT_EQ(Clients(port1, 10, 100), "100 100 100 100 100 100 100 100 100 100\n");
    EXPECT_EQ(relay->ConnectionsHeld(2), 1);
    EXPECT_EQ(CountWith("*ER*"), 0u);
}

// The same through GATEWAY=MODBUS to pymodbus's RTU server on a pty pair.
TEST_F(ModbusPeersTest, TenClientsThroughTheGatewayToAnRtuServer) {
    PtyPair pair(folder.File("near"), folder.File("far"));
    ASSERT_TRUE(pair.Start());
    std::list<Background> programs;
    programs.emplace_back(
        std::string(kPython) + " " + folder.File("rtu.py") + " " + folder.File("far"),
        folder.File("rtu.log"));
    window.values.gateway = "MODBUS";
    const int port1 = ServerChannel(1);
    window.SetMode(2, false);
    window.values.Serial(2).chosen = true;
    window.values.Serial(2).device = pair.Near();
    window.values.Serial(2).baud = "115200";
    relay->ConnectAll();
    Settle();
    ASSERT_TRUE(Running());
    // The server has started once it answers.
    for (int i = 0; i < 50 && Clients(port1, 1, 1) != "1\n"; ++i) log.Clear();
    EXPECT_EQ(Clients(port1, 10, 100), "100 100 100 100 100 100 100 100 100 100\n")
        << RunCommand("cat " + folder.File("rtu.log"));
    EXPECT_EQ(CountWith("*ER*"), 0u);
}

// A device that never answers (nothing reads the far end of its line): every asker gets
// exception 0x0B within its REPLYTIMEOUT from asking, not after the others' turns; meanwhile
// another relay's client is answered, none of its reads waiting for this one's.
TEST_F(ModbusPeersTest, ADeviceThatNeverAnswersGivesEveryAsker0x0B) {
    PtyPair pair(folder.File("near"), folder.File("far"));
    ASSERT_TRUE(pair.Start());
    window.values.gateway = "MODBUS";
    window.values.replyTimeout = "500";
    const int port1 = ServerChannel(1);
    window.SetMode(2, false);
    window.values.Serial(2).chosen = true;
    window.values.Serial(2).device = pair.Near();
    relay->ConnectAll();
    Settle();
    ASSERT_TRUE(Running());

    std::list<Background> programs;
    const int device = OneConnectionServer(programs);
    FakeWindow otherWindow;
    RecordingLog otherLog;
    Relay other(reactor, otherWindow, otherLog);
    const int otherPort = ReservedPort();
    otherWindow.SetMode(1, true);
    otherWindow.values.Port(1) = std::to_string(otherPort);
    otherWindow.SetMode(2, false);
    otherWindow.values.Port(2) = std::to_string(device);
    otherWindow.values.Address(2) = "127.0.0.1";
    otherWindow.values.queue = "1";
    for (int n : {1, 2}) otherWindow.values.Of(n).frame = "MODBUSTCP";
    other.ConnectAll();
    ASSERT_TRUE(Run([&] { return otherWindow.running; }));

    // The other relay's client reads while this one's askers wait.
    std::atomic<bool> otherDone = false;
    std::string otherOutput;
    std::thread otherClient;
    const std::string codes = Clients(port1, 10, 1, true, [&] {
        if (otherClient.joinable()) return;
        otherClient = std::thread([&] {
            otherOutput =
                RunCommand("timeout 50 " + std::string(kPython) + " " + folder.File("clients.py") +
                           " " + std::to_string(otherPort) + " 1 20 1 timed 2>&1");
            otherDone = true;
        });
    });
    const std::size_t lineEnd = codes.find('\n');
    EXPECT_EQ(codes.substr(0, lineEnd + 1), "11 11 11 11 11 11 11 11 11 11\n");
    // REPLYTIMEOUT is 500 ms: room for a loaded machine, far from the 5 s of ten turns.
    EXPECT_LT(std::atoi(codes.c_str() + lineEnd + 1), 1500) << codes;
    EXPECT_EQ(CountWith(kNoReplyText) + CountWith(kGatewayExpiredText), 10u);
    ASSERT_TRUE(otherClient.joinable());
    Run([&] { return otherDone.load(); }, 30000);
    otherClient.join();
    const std::size_t otherEnd = otherOutput.find('\n');
    EXPECT_EQ(otherOutput.substr(0, otherEnd + 1), "20\n");
    EXPECT_LT(std::atoi(otherOutput.c_str() + otherEnd + 1), 500)
        << "the other relay's reads waited for this one's";
}

}  // namespace
}  // namespace kavrel::test

// UDP channels and an RFC 2217 server channel in the window: writing the settings file back
// at exit keeps what made them so, and the ｻｰﾊﾞ and ｸﾗｲｱﾝﾄ buttons keep a UDP channel UDP.

#include <QLabel>
#include <QRadioButton>
#include <ctime>

#include "UiFixture.h"
#include "platform/IniFile.h"
#include "ui/ConnectionTableModel.h"
#include "ui/ControlIds.h"

namespace kavrel::test {
namespace {

TEST_F(UiTest, UdpAndRfc2217ServerChannelsKeepTheirKeysOnExit) {
    struct Case {
        const char* name;
        const char* file;
        int clicked;  // a mode button clicked before the exit, or 0
        std::vector<std::tuple<const char*, const char*, const char*>> kept;
        bool udpMark[2];
    } cases[] = {
        {"UDP server and client",
         "[TCPIP1]\nSRV_CLI=UDPSRV\nPORT=5000\nUDPIDLE=30\n"
         "[TCPIP2]\nSRV_CLI=UDPCLI\nIP=127.0.0.1\nPORT=5001\n",
         0,
         {{"TCPIP1", "SRV_CLI", "UDPSRV"},
          {"TCPIP1", "UDPIDLE", "30"},
          {"TCPIP2", "SRV_CLI", "UDPCLI"},
          {"TCPIP2", "IP", "127.0.0.1"}},
         {true, true}},
        {"the buttons swap UDP server and client",
         "[TCPIP1]\nSRV_CLI=UDPSRV\nPORT=5000\n[TCPIP2]\nSRV_CLI=UDPCLI\nIP=127.0.0.1\n"
         "PORT=5001\n",
         ids::kClient1,
         {{"TCPIP1", "SRV_CLI", "UDPCLI"}, {"TCPIP2", "SRV_CLI", "UDPCLI"}},
         {true, true}},
        {"RFC 2217 server of a serial channel",
         "[TCPIP1]\nSRV_CLI=SRV\nPORT=5000\nRFC2217=1\nRFC2217CONTROL=1\n"
         "[TCPIP2]\nSRV_CLI=SERIAL\nDEVICE=/dev/ttyUSB0\nBAUD=9600\n",
         0,
         {{"TCPIP1", "SRV_CLI", "SRV"},
          {"TCPIP1", "RFC2217", "1"},
          {"TCPIP1", "RFC2217CONTROL", "1"},
          {"TCPIP2", "SRV_CLI", "SERIAL"}},
         {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettingsText(c.file);
        MainWindow& dlg = Open();
        for (int n : {1, 2}) EXPECT_EQ(dlg.UdpMark(n)->isVisible(), c.udpMark[n - 1]) << n;
        if (c.clicked != 0) Get<QRadioButton>(c.clicked)->click();
        prompter_.exitAnswer = DialogPrompter::ExitAnswer::Yes;
        dlg.close();
        for (const auto& [section, key, value] : c.kept) {
            EXPECT_EQ(GetPrivateProfileString(section, key, "", 100, info_.settingsPath), value)
                << section << " " << key;
        }
    }
}

// 通信状況's row of a UDP peer says so after its address; a TCP peer's says nothing more.
TEST(ConnectionTableUdpTest, AUdpPeersRowIsMarked) {
    ConnectionTableModel model;
    ConnectionStatus udp;
    udp.id = 1;
    udp.channel = 1;
    udp.peerAddress = "127.0.0.1";
    udp.peerPort = 5000;
    udp.udp = true;
    ConnectionStatus tcp = udp;
    tcp.id = 2;
    tcp.udp = false;
    model.Update({udp, tcp}, CounterClock::now(), std::time(nullptr));
    ASSERT_EQ(model.rowCount(), 2);
    QStringList peers;
    for (int row = 0; row < 2; ++row) {
        peers << model.data(model.index(row, ConnectionTableModel::kPeer)).toString();
    }
    peers.sort();
    EXPECT_EQ(peers, (QStringList{"127.0.0.1:5000", "127.0.0.1:5000 UDP"}));
}

}  // namespace
}  // namespace kavrel::test

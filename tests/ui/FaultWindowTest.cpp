// The 障害試験 window over a running relay: a switch applies its fault at once, and while
// any is on the title and the tray's tip say so.

#include <QCheckBox>
#include <QSpinBox>

#include "LoopbackPeer.h"
#include "UiFixture.h"
#include "relay/Relay.h"
#include "ui/FaultWindow.h"

namespace kavrel::test {
namespace {

class FaultWindowTest : public UiTest {};

TEST_F(FaultWindowTest, ASwitchAppliesAtOnceAndTheTitleAndTipSaySo) {
    const ReservedPort port1;
    const ReservedPort port2;
    WriteSettingsText("[TCPIP1]\nPORT=" + std::to_string(port1) +
                      "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n[START]\nCONECT=1\n");
    MainWindow& dlg = Open();
    const QString title = dlg.windowTitle();
    dlg.ShowFaultWindow();
    FaultWindow* window = dlg.FaultView();
    ASSERT_NE(window, nullptr);
    window->Value(2, "DELAY")->setValue(250);
    window->Switch(2, "DELAY")->setChecked(true);
    window->Switch(1, "HANG")->setChecked(true);
    EXPECT_EQ(dlg.GetRelay().Faults(2).delay, 250);
    EXPECT_TRUE(dlg.GetRelay().Faults(1).hang);
    EXPECT_EQ(dlg.Settings().Faults(2).delay, 250) << "kept for the next 接続";
    EXPECT_TRUE(dlg.windowTitle().contains("障害試験中")) << dlg.windowTitle().toStdString();
    EXPECT_TRUE(dlg.TrayDesktopTip().contains("障害試験中"));

    window->Switch(2, "DELAY")->setChecked(false);
    EXPECT_TRUE(dlg.windowTitle().contains("障害試験中")) << "HANG is still on";
    window->Switch(1, "HANG")->setChecked(false);
    EXPECT_FALSE(dlg.GetRelay().AnyFault());
    EXPECT_EQ(dlg.windowTitle(), title);
    EXPECT_FALSE(dlg.TrayDesktopTip().contains("障害試験中"));
}

// A reset toward a UDP channel is refused: its switch goes back off and nothing is kept.
TEST_F(FaultWindowTest, AResetTowardAUdpChannelSwitchesBackOff) {
    const ReservedPort port1;
    const ReservedPort port2;
    WriteSettingsText("[TCPIP1]\nSRV_CLI=UDPSRV\nPORT=" + std::to_string(port1) +
                      "\n[TCPIP2]\nSRV_CLI=UDPCLI\nIP=127.0.0.1\nPORT=" + std::to_string(port2) +
                      "\n[START]\nCONECT=1\n");
    MainWindow& dlg = Open();
    dlg.ShowFaultWindow();
    FaultWindow* window = dlg.FaultView();
    ASSERT_NE(window, nullptr);
    window->Switch(1, "DELAY")->setChecked(true);
    window->Switch(1, "RESETAFTER")->setChecked(true);
    EXPECT_FALSE(window->Switch(1, "RESETAFTER")->isChecked());
    EXPECT_TRUE(window->Switch(1, "DELAY")->isChecked());
    EXPECT_EQ(dlg.GetRelay().Faults(1).resetAfter, 0);
    EXPECT_GT(dlg.GetRelay().Faults(1).delay, 0);
    EXPECT_EQ(dlg.Settings().Faults(1).resetAfter, 0);
}

}  // namespace
}  // namespace kavrel::test

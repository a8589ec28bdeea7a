// A receiver that stops reading holds a block; the window stays in the user's hands
// meanwhile, and 切断 or the exit must end that send at once.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <thread>

#include "LoopbackPeer.h"
#include "UiFixture.h"
#include "log/LogCatalogue.h"
#include "ui/ControlIds.h"
#include "ui/SendWindow.h"

namespace kavrel::test {
namespace {

// Ends with EOF or a reset within two seconds.
bool ClosedByRelay(int fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
    }
    return false;
}

class StalledReceiverTest : public UiTest {
  protected:
    void TearDown() override {
        if (producer_ >= 0) shutdown(producer_, SHUT_RDWR);
        if (feeder_.joinable()) feeder_.join();
        for (int fd : {producer_, receiver_}) {
            if (fd >= 0) close(fd);
        }
        UiTest::TearDown();
    }

    // Both channels servers; a receiver on channel 2 that never reads and a producer on
    // channel 1 that pushes far more than the socket buffers hold.
    MainWindow& OpenStalled() {
        const ReservedPort port1;
        const ReservedPort port2;
        WriteSettingsText("[TCPIP1]\nPORT=" + std::to_string(port1) +
                          "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n[START]\nCONECT=1\n");
        MainWindow& dlg = Open();
        EXPECT_EQ(dlg.LogItems().Count(), 2);
        receiver_ = ConnectTo(port2, 4096);
        EXPECT_GE(receiver_, 0);
        EXPECT_TRUE(SpinUntil([&] { return dlg.LogItems().Count() >= 3; }));
        producer_ = ConnectTo(port1);
        EXPECT_GE(producer_, 0);
        EXPECT_TRUE(SpinUntil([&] { return dlg.LogItems().Count() >= 4; }));
        feeder_ = std::thread([fd = producer_] { SendAll(fd, std::string(32 << 20, 'x')); });
        return dlg;
    }

    // Runs `action` from the window's loop as soon as the receiver holds part of a block.
    void WhenSendWaits(MainWindow& dlg, std::function<void()> action) {
        auto* timer = new QTimer(&dlg);
        QObject::connect(timer, &QTimer::timeout, &dlg, [&dlg, timer, action] {
            if (dlg.GetRelay().ReceiversHolding(2) == 0) return;
            timer->stop();
            timer->deleteLater();
            action();
        });
        timer->start(20);
    }

    int Index(const std::string& prefix) const {
        const std::vector<std::string> lines = ListLines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        }
        return -1;
    }

    int producer_ = -1;
    int receiver_ = -1;
    std::thread feeder_;
};

TEST_F(StalledReceiverTest, DisconnectEndsTheWaitingSendAndClosesInOrder) {
    MainWindow& dlg = OpenStalled();
    WhenSendWaits(dlg, [this] {
        // Repainting and the log buttons work while the send waits.
        Get<QPushButton>(ids::kLogClear)->click();
        Get<QPushButton>(ids::kDisconnect)->click();
    });
    ASSERT_TRUE(SpinUntil([&] { return Get<QPushButton>(ids::kConnect)->isEnabled(); },
                          std::chrono::seconds(20)));

    const std::string cancelled = Decode(kSendCancelledText);
    const int sendError = Index("*ER* 2=127.0.0.1");
    ASSERT_GE(sendError, 0);
    EXPECT_NE(ListLines()[sendError].find(cancelled), std::string::npos) << ListLines()[sendError];
    const int closed1 = Index("切断 1=127.0.0.1");
    const int listener1 = Index("切断 1=SERVER");
    const int closed2 = Index("切断 2=127.0.0.1");
    const int listener2 = Index("切断 2=SERVER");
    EXPECT_LT(sendError, closed1);
    EXPECT_LT(closed1, listener1);
    EXPECT_LT(listener1, closed2);
    EXPECT_LT(closed2, listener2);
    EXPECT_TRUE(ClosedByRelay(producer_));
    EXPECT_TRUE(ClosedByRelay(receiver_));
}

// The 送信 window says how many receivers took typed bytes and how many refused them: the
// stalled receiver keeps one typed block behind what it holds, and refuses the next.
TEST_F(StalledReceiverTest, TheSendWindowCountsTheReceiversThatRefused) {
    MainWindow& dlg = OpenStalled();
    dlg.ShowSendWindow();
    SendWindow* window = dlg.SendView();
    ASSERT_NE(window, nullptr);
    window->Target()->setCurrentIndex(1);  // every connection of channel 2
    QStringList messages;
    bool done = false;
    WhenSendWaits(dlg, [&] {
        for (const char* text : {"a", "b"}) {
            window->Input()->setText(text);
            window->Send();
            messages << window->Message()->text() + "|" + window->Message()->styleSheet();
        }
        Get<QPushButton>(ids::kDisconnect)->click();
        done = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return done; }, std::chrono::seconds(20)));
    EXPECT_EQ(messages,
              (QStringList{"1バイトを1接続へ送りました。|",
                           "1接続は受け付けませんでした (ログの*ER*行)。|color: #b00000"}));
    EXPECT_GE(Index("*ER* 2=127.0.0.1"), 0);
}

TEST_F(StalledReceiverTest, ExitQuestionIsAnsweredWhileTheSendWaits) {
    MainWindow& dlg = OpenStalled();
    std::vector<DialogPrompter::ExitAnswer> answers{DialogPrompter::ExitAnswer::Cancel,
                                                    DialogPrompter::ExitAnswer::Yes};
    WhenSendWaits(dlg, [&] {
        // Cancel leaves the send waiting; Yes ends it and exits.
        prompter_.exitAnswer = answers[0];
        dlg.close();
        EXPECT_TRUE(exitCodes_.empty());
        EXPECT_GT(dlg.GetRelay().ReceiversHolding(2), 0);
        prompter_.exitAnswer = answers[1];
        dlg.close();
    });
    ASSERT_TRUE(SpinUntil([&] { return !exitCodes_.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(exitCodes_, std::vector<int>{0});
    EXPECT_EQ(prompter_.questions.size(), 2u);
    EXPECT_GE(Index("*ER* 2=127.0.0.1"), 0);
    EXPECT_LT(Index("*ER* 2=127.0.0.1"), Index("切断 2=SERVER"));
    EXPECT_NE(ReadWholeFile(info_.settingsPath).find("XPOS"), std::string::npos);
    EXPECT_TRUE(ClosedByRelay(producer_));
}

}  // namespace
}  // namespace kavrel::test

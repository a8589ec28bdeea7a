#pragma once
// The program's main window, built from the main dialog's template: the view and its value
// exchange. Its composition root (WindowRoot) owns the reactor, the log store, the relay and
// the tray icon and hands them to it (Attach); it routes to them: buttons and radio
// buttons, one action per command (the context menu's and the tray's alike), the relay's
// posted messages (through one QSocketNotifier on the reactor, so every Qt event loop,
// modal boxes' loops included, dispatches them) and the tray icon's events.
// It is the relay's window (what the relay tells it, the settings it starts from) and the
// settings file's window; its log list's view (LogListView) is the store's.
//
// Thread: the Qt GUI thread only. Lifetime: lives until a confirmed exit ends the process;
// hiding it (the exit question's No) never ends its event loop.
// Initialisation runs once, right before the window is first shown.

#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QSize>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/CaptureFile.h"
#include "log/Clock.h"
#include "log/LogStore.h"
#include "platform/Cp932Codec.h"
#include "platform/InstanceInfo.h"
#include "platform/InstanceMarker.h"
#include "platform/LoopHandOver.h"
#include "platform/Reactor.h"
#include "relay/Relay.h"
#include "relay/RelayControl.h"
#include "relay/RelayWindow.h"
#include "ui/DialogPrompter.h"
#include "ui/DialogUnits.h"
#include "ui/LogListView.h"
#include "ui/QtDialogPrompter.h"
#include "ui/SettingsWindow.h"
#include "ui/TemplateControls.h"
#include "ui/TrayIcon.h"
#include "ui/WindowValues.h"

class QAbstractButton;
class QAction;
class QLineEdit;
class QListWidget;
class QSocketNotifier;
class QTimer;

namespace kavrel {

class CompanionWindow;
class ConversationPage;
class LogViewWindow;
class SendWindow;
class SettingsPage;
class FaultWindow;
class AnswerWindow;
class StatusWindow;

class MainWindow : public QDialog, public RelayWindow, public SettingsWindow {
    Q_OBJECT
  public:
    static constexpr std::size_t kTitleBytes = 255;
    static constexpr std::chrono::milliseconds kExitPause{500};
    // Once woken, the relay waits for its next reports itself for this long, so that while
    // traffic flows Qt's poll and dispatch do not come between blocks; Qt's events wait at
    // most this long.
    static constexpr std::chrono::milliseconds kRelayTurn{8};

    explicit MainWindow(const InstanceInfo& info, QWidget* parent = nullptr);
    ~MainWindow() override;

    // What the window shows and acts on, made by its composition root (WindowRoot) after
    // the window, whose log list the store fills and which the relay tells what it shows.
    struct Parts {
        Reactor& reactor;
        LoopHandOver& offLoop;  // started with the reactor
        const Clock& clock;
        LogStore& store;
        Relay& relay;
        RelayControl& control;
        TrayIcon& tray;
    };
    // Once, right after the window is made and before it is shown.
    void Attach(const Parts& parts);

    // The controls into the values, and back.
    void ReadValues();
    void WriteValues();

    // RelayWindow and SettingsWindow
    const SettingsValues& Settings() const override { return values_; }
    WindowValues& Values() override { return values_; }
    bool IsServer(int channel) const override;
    void SetChannelLocked(int channel, bool locked) override;
    void SetRunning(bool running) override;
    void EnableControl(int id, bool enable) override;
    bool IsChecked(int id) const override;
    void OnReception() override;  // the tray icon shows its other picture
    void PlaceWindow(int x, int y, int width, int height, bool resize) override;
    WindowRect OuterRect() const override;
    void PlaceUnsaved() override;
    std::optional<WindowRect> StatusRect() const override;
    void SetStatusRect(const WindowRect& rect) override { statusRect_ = rect; }
    std::string& RememberedAddress(int channel) override;
    void CheckRadio(int id) override;
    // While any fault is on, the title and the tray's tip say so.
    void FaultsChanged(bool any) override;

    // Commands.
    void OnServerChosen(int channel);
    void OnClientChosen(int channel);
    void OnLogSave();
    void OnLogClear();
    void OnCancel();  // the exit question
    void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void ShowAboutBox();
    void ShowStatusWindow();  // 通信状況
    void ShowSendWindow();    // 送信
    // シリアルの設定 of channel n: the dialog, and what it gives.
    void ShowSerialSettings(int channel);
    void ApplySerialSettings(int channel, const SerialTexts& texts);
    void ShowLogView();       // ログ表示 (Ctrl+F)
    void ShowFaultWindow();   // 障害試験
    void ShowAnswerWindow();  // 自動応答
    void ShowSettingsPage();  // 設定
    // While a rule is on or a replay runs, the title and the tray's tip say so.
    void AnswersChanged();
    // The companion's pages, in the order of its menu.
    enum class Page { Status, Conversation, Send, Answer, Fault, LogView, Settings };
    // The companion window at `page` (made, and placed, the first time), or `page` beside
    // the one in front.
    void ShowPage(Page page);
    void ShowPageBeside(Page page);
    // 会話, at connection `id` when given (either end of a pair).
    void ShowConversation(std::optional<std::uint64_t> id = std::nullopt);

    // Runs the initialisation now if it has not run yet; showing the window does it too.
    void Initialise();

    // Seams. The prompter is not owned; nullptr restores the real boxes. The exit action
    // ends the process with the given code (std::exit by default).
    void SetPrompter(DialogPrompter* prompter);
    void SetExitAction(std::function<void(int)> action) { exitAction_ = std::move(action); }

    // Inspection.
    QWidget* Control(int id) const { return controls_.Find(id); }
    const TemplateControls& Controls() const { return controls_; }
    // Channel n's 「TLS」 mark, for tests.
    const QLabel* TlsMark(int n) const { return tlsMarks_[n - 1]; }
    const QLabel* SerialMark(int n) const { return serialMarks_[n - 1]; }
    // The template's 「接続先ＩＰ」 label of channel n, 「ｼﾘｱﾙ」 while the box holds a device.
    const QLabel* AddressLabel(int n) const { return addressLabels_[n - 1]; }
    const QLabel* UdpMark(int n) const { return udpMarks_[n - 1]; }
    // 「ハブ中継」 or 「1対1中継」, with what it means in its tooltip.
    const QLabel* ModeLabel() const { return modeLabel_; }
    const DialogUnits& Units() const { return units_; }
    const TrayRecord& Tray() const { return tray_->Record(); }
    const QString& TrayDesktopTip() const { return tray_->DesktopTip(); }
    QAction* PairModeAction() const { return pairModeAction_; }
    QAction* CaptureAction() const { return captureAction_; }
    StatusWindow* StatusView() const { return statusWindow_; }  // null until first shown
    SendWindow* SendView() const { return sendWindow_; }        // null until first shown
    QAction* ListTimeAction() const { return listTimeAction_; }
    QAction* Utf8TextAction() const { return utf8TextAction_; }
    FaultWindow* FaultView() const { return faultWindow_; }       // null until first shown
    AnswerWindow* AnswerView() const { return answerWindow_; }    // null until first shown
    SettingsPage* SettingsView() const { return settingsPage_; }  // null until first shown
    ConversationPage* ConversationView() const { return conversationPage_; }  // the same
    QMenu* TrayMenu() { return tray_->Menu(); }
    CompanionWindow* Companion() const { return companion_; }  // null until first shown
    // The commands' actions, shared by the companion's menu bar, the context menu and the
    // tray's menu.
    QAction* PageAction(Page page) const;
    QAction* ConnectAction() const { return connectAction_; }
    QAction* DisconnectAction() const { return disconnectAction_; }
    QAction* LogSaveAction() const { return logSaveAction_; }
    QAction* LogClearAction() const { return logClearAction_; }
    QAction* QuitAction() const { return quitAction_; }
    QAction* ShowMainAction() const { return showMainAction_; }
    const std::string& Title() const { return title_; }  // code page 932
    std::int32_t SettingsLock() const { return settingsLock_; }
    Relay& GetRelay() { return *relay_; }
    RelayControl& ControlOfRelay() { return *control_; }
    LogStore& Store() { return *store_; }
    // The log list's items as the store sees them (code page 932).
    LogListView& LogItems() { return logView_; }
    QListWidget* LogList();  // brought up to date first

    // Enter does nothing; Esc and the close box ask the exit question.
    void accept() override;
    void reject() override;
    // Holds the window back at start-up and keeps hiding from ending the event loop.
    void setVisible(bool visible) override;

    // "TCP/IP-TCP/IP中継機(<suffix>)", cut at a character boundary to kTitleBytes.
    static std::string MakeTitle(std::string_view suffix);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    // Where one of the windows it opens first shows, and bringing one to the front.
    void PlaceBesideThis(QWidget& window, QSize content, int narrowest);
    static void Present(QWidget& window);
    void MakeCommandActions();
    // The companion, its pages and its menu bar, made when first asked for.
    CompanionWindow& EnsureCompanion();
    void FillCompanionMenus();
    void FillTrayMenu();
    // Ctrl+1…9: the 送信 page's saved snippets, from either window and any page.
    void SendSnippet(int index);
    // Brings the main window to the front, shown and not minimized.
    void ShowThisWindow();
    // Where the companion first shows, and the room a page made later asks for.
    void PlaceCompanion(QSize content);
    void MakeRoomFor(QSize content);
    QAction* SerialAction(int channel);  // enabled as the channel's mode is
    void ConnectCommands();
    void ApplySettingsLock();
    void ApplyCapture();
    void ShowMode();
    // The tray tooltip's state line: running or not, open connections, mode.
    void ShowStateInTray();
    void OnReactorReady();
    void ExitProgram();
    QString FromCp932(std::string_view text);
    // The whole text of the line that row `row` of the log list shows, as the history keeps
    // it; empty when the history no longer holds it.
    QString WholeLine(int row);
    std::string ToCp932(const QString& text);
    bool HoldBackShow() const;
    DialogPrompter& Prompter() { return prompter_ ? *prompter_ : defaultPrompter_; }

    const InstanceInfo info_;
    WindowValues values_;
    // Each channel's address from the settings file, shown again when it turns client.
    std::string rememberedAddresses_[2];
    Cp932Codec codec_;
    // The exchanged controls, found once.
    QAbstractButton* checkButtons_[4] = {};
    QLineEdit* textEdits_[4] = {};
    // 「TLS」 over each channel's port edit, shown while the channel uses TLS (TLS=1 in the
    // settings file; no control sets it).
    QLabel* tlsMarks_[2] = {};
    // 「ｼﾘｱﾙ」 over each channel's address box, shown while the channel is a serial port and
    // the box holds its device.
    QLabel* serialMarks_[2] = {};
    QLabel* addressLabels_[2] = {};
    QString addressLabelText_;  // the template's
    // 「UDP」 in the TLS mark's place, shown while the channel is a UDP server or client
    // (SRV_CLI=UDPSRV or UDPCLI in the settings file; the radio buttons choose which).
    QLabel* udpMarks_[2] = {};
    // The relay mode, in the free space between 切断 and LOG保存; it follows 1対1中継.
    QLabel* modeLabel_ = nullptr;
    bool running_ = false;
    QTimer* trayStateTimer_ = nullptr;  // keeps the tooltip's connection count current
    // A saved outer size still to be applied once the frame is known; before the controls,
    // since making them sends the window events that read it.
    std::optional<QSize> pendingOuterSize_;
    DialogUnits units_;
    TemplateControls controls_;
    QListWidget* list_ = nullptr;
    int listBottomMargin_ = 0;  // pixels below the log list, as the template has it
    // 1対1中継 in the context menu: checked for pair mode, exchanged like the check boxes.
    QAction* pairModeAction_ = nullptr;
    // キャプチャ保存(pcap), kept and locked like 1対1中継.
    QAction* captureAction_ = nullptr;
    // 時刻を表示: each list line begins with its time; kept in the settings file.
    QAction* listTimeAction_ = nullptr;
    QAction* utf8TextAction_ = nullptr;
    // The commands, one action each, shared by the context menu and the tray's menu.
    QAction* statusAction_ = nullptr;        // 通信状況
    QAction* conversationAction_ = nullptr;  // 会話
    QAction* logViewAction_ = nullptr;       // ログ表示
    QAction* settingsAction_ = nullptr;      // 設定
    QAction* sendAction_ = nullptr;          // 送信
    QAction* faultAction_ = nullptr;         // 障害試験
    QAction* answerAction_ = nullptr;        // 自動応答
    QAction* serialActions_[2] = {};         // シリアルの設定 of channel 1 and 2
    QAction* aboutAction_ = nullptr;         // its text empty when the resource has none
    QAction* connectAction_ = nullptr;       // 接続: the button's click
    QAction* disconnectAction_ = nullptr;    // 切断: the button's click
    QAction* logSaveAction_ = nullptr;       // LOG保存
    QAction* logClearAction_ = nullptr;      // LOGクリア
    QAction* quitAction_ = nullptr;          // 終了: the exit question
    QAction* showMainAction_ = nullptr;      // 表示: the main window to the front
    QAction* besideNoneAction_ = nullptr;    // 並べない: one page again
    std::vector<QAction*> besideActions_;    // 並べて表示's pages, in the pages' order
    std::vector<QAction*> snippetActions_;   // Ctrl+1…9
    LogListView logView_;                    // before store_, which fills it
    QFont logFont_;
    std::string title_;
    std::int32_t settingsLock_ = 0;
    bool initialised_ = false;

    QtDialogPrompter defaultPrompter_;
    DialogPrompter* prompter_ = nullptr;
    std::function<void(int)> exitAction_;

    // The composition root's parts (WindowRoot), given once by Attach.
    Reactor* reactor_ = nullptr;
    LoopHandOver* offLoop_ = nullptr;
    const Clock* clock_ = nullptr;
    LogStore* store_ = nullptr;
    // The capture file while 「キャプチャ保存(pcap)」 is on; outlives the relay that writes it.
    std::unique_ptr<CaptureFile> capture_;
    QTimer* captureFlush_ = nullptr;  // child of this window: flushes capture_ every second
    Relay* relay_ = nullptr;
    RelayControl* control_ = nullptr;  // what the companion windows act through
    TrayIcon* tray_ = nullptr;
    QSocketNotifier* reactorNotifier_ = nullptr;  // child of this window
    CompanionWindow* companion_ = nullptr;        // child window, made when first asked for
    bool companionPlaced_ = false;                // placed when it first shows
    // Its pages, each made when first shown.
    StatusWindow* statusWindow_ = nullptr;
    SendWindow* sendWindow_ = nullptr;
    LogViewWindow* logViewWindow_ = nullptr;
    SettingsPage* settingsPage_ = nullptr;
    // The companion's place from the settings file, where the 通信状況 window's was kept.
    std::optional<WindowRect> statusRect_;
    FaultWindow* faultWindow_ = nullptr;
    bool faultsOn_ = false;
    AnswerWindow* answerWindow_ = nullptr;
    ConversationPage* conversationPage_ = nullptr;
    // What the title and the tray's tip say of faults, rules and a replay on.
    QString OnNotes() const;
    // The place among instances this window took when the file had none, held for its life.
    std::optional<InstanceMarker> placeMarker_;
};

}  // namespace kavrel

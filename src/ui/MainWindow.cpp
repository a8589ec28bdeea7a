#include "ui/MainWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QSplitter>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "platform/Cp932.h"
#include "platform/SerialPort.h"
#include "platform/SystemErrorText.h"
#include "res/DialogTemplates.h"
#include "res/Icons.h"
#include "res/Strings.h"
#include "ui/AboutBox.h"
#include "ui/AnswerTexts.h"
#include "ui/AnswerWindow.h"
#include "ui/CompanionTexts.h"
#include "ui/CompanionWindow.h"
#include "ui/ControlIds.h"
#include "ui/ConversationPage.h"
#include "ui/Cp932Cut.h"
#include "ui/FaultTexts.h"
#include "ui/FaultWindow.h"
#include "ui/LogLineCopy.h"
#include "ui/LogLineDelegate.h"
#include "ui/LogListView.h"
#include "ui/LogSaveTexts.h"
#include "ui/LogViewWindow.h"
#include "ui/ModeTexts.h"
#include "ui/RelayTurn.h"
#include "ui/SendTexts.h"
#include "ui/SendWindow.h"
#include "ui/SerialSettingsDialog.h"
#include "ui/SerialTexts.h"
#include "ui/SettingsFile.h"
#include "ui/SettingsPage.h"
#include "ui/SettingsTexts.h"
#include "ui/StatusTexts.h"
#include "ui/StatusWindow.h"
#include "ui/WindowFonts.h"
#include "ui/WindowPlacement.h"
#include "ui/WindowTexts.h"

namespace kavrel {
namespace {

QFont MainTemplateFont() {
    return TemplateUiFont();
}

// A check box value is 0 (off), 1 (on) or 2 (undecided, shown as on); anything else from
// the settings file is taken as off.
constexpr std::int32_t kLargestCheckValue = 2;

// The template's controls, made once the window has the template's font: their sizes
// follow from it.
TemplateControls MakeControls(QDialog* window, const DialogUnits& units) {
    window->setFont(MainTemplateFont());
    return TemplateControls(window, res::MainDialogTemplate(), units);
}

// The log list fills the client area but for its left and right margins and the channel
// settings and buttons above it; below it stays the template's own margin, so that its
// bottom row, the newest line, is always inside the window.
constexpr int kLogListWidthMargin = 11;

// Narrower than this, the 通信状況 window rather covers this one than hides its columns.
constexpr int kNarrowestStatusWindow = 640;

// The markers of the places instances without a saved place have taken. No suffix makes an
// instance's marker of this ("Kavrel<suffix>"): a suffix never begins with a blank.
const std::string kPlaceMarkerPrefix = "Kavrel place ";

// The value-exchanged check boxes and edits, in the exchange order.
struct CheckBinding {
    int id;
    std::int32_t WindowValues::*value;
};
struct TextBinding {
    int id;
    int channel;
    std::string ChannelValues::*value;
};
constexpr CheckBinding kChecks[] = {
    {ids::kHexDisplay, &WindowValues::hexDisplay},
    {ids::kIconifyAtStart, &WindowValues::iconifyAtStart},
    {ids::kAutoConnect, &WindowValues::autoConnect},
    {ids::kAutoSave, &WindowValues::autoSave},
};
constexpr TextBinding kTexts[] = {
    {ids::kAddress1, 1, &ChannelValues::address},
    {ids::kAddress2, 2, &ChannelValues::address},
    {ids::kPort1, 1, &ChannelValues::port},
    {ids::kPort2, 2, &ChannelValues::port},
};

const std::string& ShownDevice(const SerialTexts& serial) {
    static const std::string kNone;
    return serial.device ? *serial.device : kNone;
}

}  // namespace

MainWindow::MainWindow(const InstanceInfo& info, QWidget* parent)
    : QDialog(parent),
      info_(info),
      units_(MainTemplateFont()),
      controls_(MakeControls(this, units_)),
      list_(controls_.Get<QListWidget>(ids::kLogList)),
      logView_(list_, this),
      exitAction_([](int code) {
          std::fflush(nullptr);
          std::exit(code);
      }) {
    const res::DialogTemplate& tmpl = res::MainDialogTemplate();
    setWindowTitle(QString::fromUtf8(tmpl.caption));
    // An application window with a sizing border, minimize and maximize boxes.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    static_assert(std::size(kChecks) == std::extent_v<decltype(checkButtons_)>);
    static_assert(std::size(kTexts) == std::extent_v<decltype(textEdits_)>);
    for (std::size_t i = 0; i < std::size(kChecks); ++i) {
        checkButtons_[i] = controls_.Get<QAbstractButton>(kChecks[i].id);
    }
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        textEdits_[i] = controls_.Get<QLineEdit>(kTexts[i].id);
    }
    // On the group box's top edge, above the port edit: the template's layout stays as it is.
    for (int n : {1, 2}) {
        QLabel* mark = new QLabel(QStringLiteral("TLS"), this);
        mark->setAutoFillBackground(true);
        mark->setAlignment(Qt::AlignCenter);
        mark->setGeometry(units_.X(116), units_.Y(n == 1 ? 1 : 32), units_.X(18), units_.Y(9));
        mark->hide();
        tlsMarks_[n - 1] = mark;
        // In the TLS mark's place: a UDP channel never uses TLS.
        QLabel* udp = new QLabel(QStringLiteral("UDP"), this);
        udp->setAutoFillBackground(true);
        udp->setAlignment(Qt::AlignCenter);
        udp->setGeometry(units_.X(116), units_.Y(n == 1 ? 1 : 32), units_.X(18), units_.Y(9));
        udp->hide();
        udpMarks_[n - 1] = udp;
        QLabel* serial = new QLabel(QString::fromUtf8(serial_texts::kMark), this);
        serial->setAutoFillBackground(true);
        serial->setAlignment(Qt::AlignCenter);
        serial->setToolTip(QString::fromUtf8(serial_texts::kMarkTip));
        serial->setGeometry(units_.X(204), units_.Y(n == 1 ? 1 : 32), units_.X(24), units_.Y(9));
        serial->hide();
        serialMarks_[n - 1] = serial;
    }
    // The address box's label, in template order: channel 1's, then channel 2's.
    int labelled = 0;
    for (const TemplateControls::Control& control : controls_.All()) {
        if (labelled < 2 && control.tmpl->kind == res::ControlKind::Static &&
            std::string_view(control.tmpl->text) == "接続先ＩＰ") {
            addressLabels_[labelled++] = qobject_cast<QLabel*>(control.widget);
            addressLabelText_ = QString::fromUtf8(control.tmpl->text);
        }
    }
    // Between 切断 and LOG保存, which the template leaves empty.
    modeLabel_ = new QLabel(this);
    modeLabel_->setAlignment(Qt::AlignCenter);
    modeLabel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    modeLabel_->setGeometry(units_.X(93), units_.Y(76), units_.X(78), units_.Y(13));
    list_->setItemDelegate(new LogLineDelegate(list_));
    new LogLineCopy(list_, [this](int row) { return WholeLine(row); });
    for (const TemplateControls::Control& control : controls_.All()) {
        if (control.tmpl->id != ids::kLogList) continue;
        const int listBottom = units_.Y(control.tmpl->y + control.tmpl->height);
        listBottomMargin_ = std::max(0, units_.Y(tmpl.height) - listBottom);
    }
    pairModeAction_ =
        new QAction(QString::fromUtf8(res::LoadString(res::kPairModeMenuString)), this);
    pairModeAction_->setCheckable(true);
    connect(pairModeAction_, &QAction::toggled, this, [this] { ShowMode(); });
    captureAction_ = new QAction(QString::fromUtf8(res::LoadString(res::kCaptureMenuString)), this);
    captureAction_->setCheckable(true);
    listTimeAction_ = new QAction(FromCp932(kListTimeMenuEntry), this);
    listTimeAction_->setCheckable(true);
    connect(listTimeAction_, &QAction::toggled, this,
            [this](bool checked) { store_->SetListTime(checked); });
    // Blocks read from now on are shown the new way; lines already logged stay as they are.
    utf8TextAction_ = new QAction(QString::fromUtf8(kUtf8TextMenuEntry), this);
    utf8TextAction_->setCheckable(true);
    connect(utf8TextAction_, &QAction::toggled, this, [this](bool checked) {
        values_.textUtf8 = checked ? 1 : 0;
        relay_->SetDisplayStyle(values_.BlockStyle());
    });
    MakeCommandActions();
    resize(units_.X(tmpl.width), units_.Y(tmpl.height));
    move(tmpl.x, tmpl.y);
    ShowMode();

    res::InitIconResources();
    QIcon icon;
    icon.addFile(QString::fromStdString(res::IconPath(res::kWindowIcon, 32)), QSize(32, 32));
    icon.addFile(QString::fromStdString(res::IconPath(res::kWindowIcon, 16)), QSize(16, 16));
    setWindowIcon(icon);

    ConnectCommands();
}

void MainWindow::Attach(const Parts& parts) {
    reactor_ = &parts.reactor;
    offLoop_ = &parts.offLoop;
    clock_ = &parts.clock;
    store_ = &parts.store;
    relay_ = &parts.relay;
    control_ = &parts.control;
    tray_ = &parts.tray;
    ShowStateInTray();
}

MainWindow::~MainWindow() {
    delete reactorNotifier_;
    reactorNotifier_ = nullptr;
}

// One action per command, made once: the companion's menu bar, the context menu and the
// tray's menu show the same ones, so that an entry reads and acts alike wherever it is
// chosen. Each is on this window too, so that its shortcut works here as in the companion.
// Alt+digit picks a page (Ctrl+digit sends a saved snippet).
void MainWindow::MakeCommandActions() {
    const auto make = [this](const QString& text, QList<QKeySequence> keys, auto command) {
        auto* action = new QAction(text, this);
        action->setShortcuts(keys);
        connect(action, &QAction::triggered, this, command);
        addAction(action);
        return action;
    };
    const auto key = [](QKeyCombination code) { return QKeySequence(code); };
    statusAction_ = make(QString::fromUtf8(status_texts::kMenuEntry), {key(Qt::ALT | Qt::Key_1)},
                         [this] { ShowStatusWindow(); });
    conversationAction_ = make(QString::fromUtf8(kConversationMenuEntry),
                               {key(Qt::ALT | Qt::Key_2)}, [this] { ShowConversation(); });
    sendAction_ = make(QString::fromUtf8(send_texts::kMenuEntry), {key(Qt::ALT | Qt::Key_3)},
                       [this] { ShowSendWindow(); });
    answerAction_ = make(QString::fromUtf8(answer_texts::kMenuEntry), {key(Qt::ALT | Qt::Key_4)},
                         [this] { ShowAnswerWindow(); });
    faultAction_ = make(QString::fromUtf8(fault_texts::kMenuEntry), {key(Qt::ALT | Qt::Key_5)},
                        [this] { ShowFaultWindow(); });
    logViewAction_ = make(QString::fromUtf8(kLogViewMenuEntry),
                          {QKeySequence(QKeySequence::Find), key(Qt::ALT | Qt::Key_6)},
                          [this] { ShowLogView(); });
    settingsAction_ = make(QString::fromUtf8(settings_texts::kMenuEntry),
                           {key(Qt::ALT | Qt::Key_7)}, [this] { ShowSettingsPage(); });
    for (int n : {1, 2}) {
        serialActions_[n - 1] = make(QString::fromUtf8(serial_texts::kMenuEntry).arg(n), {},
                                     [this, n] { ShowSerialSettings(n); });
    }
    aboutAction_ = make(QString::fromUtf8(res::LoadString(res::kAboutMenuString)), {},
                        [this] { ShowAboutBox(); });
    // 接続 and 切断 are their buttons' clicks, so that they act and are locked as the buttons are.
    connectAction_ =
        make(QString::fromUtf8(companion_texts::kConnect), {key(QKeyCombination(Qt::Key_F5))},
             [this] { controls_.Get<QAbstractButton>(ids::kConnect)->click(); });
    disconnectAction_ =
        make(QString::fromUtf8(companion_texts::kDisconnect), {key(Qt::SHIFT | Qt::Key_F5)},
             [this] { controls_.Get<QAbstractButton>(ids::kDisconnect)->click(); });
    logSaveAction_ = make(QString::fromUtf8(companion_texts::kLogSave),
                          {QKeySequence(QKeySequence::Save)}, [this] { OnLogSave(); });
    logClearAction_ = make(QString::fromUtf8(companion_texts::kLogClear),
                           {key(Qt::CTRL | Qt::Key_L)}, [this] { OnLogClear(); });
    quitAction_ = make(QString::fromUtf8(companion_texts::kQuit), {key(Qt::CTRL | Qt::Key_Q)},
                       [this] { OnCancel(); });
    showMainAction_ =
        make(QString::fromUtf8(companion_texts::kShowMain), {}, [this] { ShowThisWindow(); });
    for (int i = 0; i < 9; ++i) {
        snippetActions_.push_back(make(QString(),
                                       {key(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + i))},
                                       [this, i] { SendSnippet(i); }));
    }
}

QAction* MainWindow::PageAction(Page page) const {
    switch (page) {
        case Page::Status:
            return statusAction_;
        case Page::Conversation:
            return conversationAction_;
        case Page::Send:
            return sendAction_;
        case Page::Answer:
            return answerAction_;
        case Page::Fault:
            return faultAction_;
        case Page::LogView:
            return logViewAction_;
        case Page::Settings:
            return settingsAction_;
    }
    return nullptr;
}

// シリアルの設定 of channel n, fixed while the channel is open, like its mode.
QAction* MainWindow::SerialAction(int channel) {
    const QWidget* mode = controls_.Find(ids::Client(channel));
    QAction* action = serialActions_[channel - 1];
    action->setEnabled(mode != nullptr && mode->isEnabled());
    return action;
}

void MainWindow::ConnectCommands() {
    auto button = [this](int id) { return controls_.Get<QAbstractButton>(id); };
    // The relay starts from the controls' values; it never waits, so a command acts at once.
    connect(button(ids::kConnect), &QAbstractButton::clicked, this, [this] {
        ReadValues();
        ApplyCapture();
        relay_->ConnectAll();
        WriteValues();
    });
    connect(button(ids::kDisconnect), &QAbstractButton::clicked, this, [this] {
        ReadValues();
        relay_->DisconnectAll();
        WriteValues();
    });
    // The options that act while the relay runs reach it (and the log) as they change.
    // A value the file gave outside on and off stays as it is until the user changes it.
    for (auto [id, value] : {std::pair{ids::kHexDisplay, &WindowValues::hexDisplay},
                             std::pair{ids::kAutoSave, &WindowValues::autoSave}}) {
        connect(button(id), &QAbstractButton::toggled, this, [this, member = value](bool on) {
            if ((values_.*member != 0) != on) values_.*member = on ? 1 : 0;
            relay_->SetDisplayStyle(values_.BlockStyle());
        });
    }
    connect(button(ids::kLogSave), &QAbstractButton::clicked, this, [this] { OnLogSave(); });
    connect(button(ids::kLogClear), &QAbstractButton::clicked, this, [this] { OnLogClear(); });
    // The address box's own menu leads to the channel's serial settings: the box holds the
    // device of a serial channel, and the window's layout stays as it is.
    for (int channel : {1, 2}) {
        auto* edit = controls_.Get<QLineEdit>(ids::Address(channel));
        edit->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(edit, &QWidget::customContextMenuRequested, this, [this, edit, channel](QPoint at) {
            std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
            menu->addSeparator();
            menu->addAction(SerialAction(channel));
            menu->exec(edit->mapToGlobal(at));
        });
    }
    for (int channel : {1, 2}) {
        // Each channel's pair excludes only its own partner.
        auto* group = new QButtonGroup(this);
        group->setExclusive(true);
        group->addButton(button(ids::Server(channel)));
        group->addButton(button(ids::Client(channel)));
        // clicked, not toggled: a click on the button already checked runs its handler too.
        connect(button(ids::Server(channel)), &QAbstractButton::clicked, this,
                [this, channel] { OnServerChosen(channel); });
        connect(button(ids::Client(channel)), &QAbstractButton::clicked, this,
                [this, channel] { OnClientChosen(channel); });
    }
}

std::string MainWindow::MakeTitle(std::string_view suffix) {
    std::string title(kTitlePrefix);
    title.append(suffix);
    title.append(kTitleSuffixEnd);
    return CutCp932(title, kTitleBytes);
}

void MainWindow::Initialise() {
    if (initialised_) return;
    initialised_ = true;
    WriteValues();  // the controls start from the initial values
    // The About entry lives in the window's context menu (contextMenuEvent).
    title_ = MakeTitle(info_.suffix);
    setWindowTitle(FromCp932(title_));
    tray_->Add(title_);
    trayStateTimer_ = new QTimer(this);
    connect(trayStateTimer_, &QTimer::timeout, this, [this] { ShowStateInTray(); });
    trayStateTimer_->start(1000);
    FillTrayMenu();
    logFont_ = LogLineFont();
    list_->setFont(logFont_);
    SetRunning(false);
    ReadSettings(*this, info_.settingsPath);
    store_->SetStampDigits(values_.stampDigits);
    store_->SetHistoryLines(values_.historyLines);
    // The rules act from the start, as in kavreld, whether or not 自動応答 is opened.
    ApplyRulesFile(*control_, *store_, RulesPathFor(info_.settingsPath));
    AnswersChanged();
    int error = 0;
    if (!reactor_->Start(&error) || !offLoop_->Start(&error)) {
        Prompter().ShowErrorBox(this, std::string(kSocketStartErrorCaption),
                                SystemErrorText(error));
        return;
    }
    reactorNotifier_ = new QSocketNotifier(reactor_->Fd(), QSocketNotifier::Read, this);
    connect(reactorNotifier_, &QSocketNotifier::activated, this, [this] { OnReactorReady(); });
    WriteValues();
    if (values_.autoConnect != 0) {
        ApplyCapture();
        relay_->ConnectAll();
    }
    settingsLock_ = ReadSettingsLock(info_.settingsPath);
    if (settingsLock_ != 0) ApplySettingsLock();
}

// No relay handler runs an event loop of its own, so the dispatch never nests inside a
// handler; a modal box opened by a command (the exit question, the save dialog) dispatches
// the relay's events from its own loop, as the main loop does. The notifier stays
// enabled: switching it off and on for every batch costs the main loop a wake-up each time.
// Qt's wait is over here: what it brought goes to the day file before the turn's first wait.
void MainWindow::OnReactorReady() {
    {
        const LogBatch batch(*store_);
        reactor_->ProcessPending();
    }
    RunRelayTurn(*reactor_, *store_, kRelayTurn);
}

// The option is fixed while the relay runs: each start takes it as it stands. The file is
// flushed every second, so a crash or a kill loses at most that much.
void MainWindow::ApplyCapture() {
    if (values_.capture == 0) {
        relay_->SetTrafficSink(nullptr);
        capture_.reset();
        if (captureFlush_ != nullptr) captureFlush_->stop();
        return;
    }
    if (!capture_) {
        capture_ = std::make_unique<CaptureFile>(info_.logDirectory, *clock_, *store_);
    }
    // One timer for the window's life, however often the capture is switched on.
    if (captureFlush_ == nullptr) {
        captureFlush_ = new QTimer(this);
        connect(captureFlush_, &QTimer::timeout, this, [this] {
            if (capture_) capture_->Flush();
        });
    }
    if (!captureFlush_->isActive()) captureFlush_->start(1000);
    relay_->SetTrafficSink(capture_.get());
}

void MainWindow::ApplySettingsLock() {
    for (const TemplateControls::Control& control : controls_.All()) {
        const int id = control.tmpl->id;
        if (id == ids::kLogList || id == ids::kLogSave || id == ids::kLogClear) continue;
        control.widget->setEnabled(false);
    }
    pairModeAction_->setEnabled(false);
    captureAction_->setEnabled(false);
    connectAction_->setEnabled(false);
    disconnectAction_->setEnabled(false);
}

// ---- value exchange ----

void MainWindow::ReadValues() {
    for (std::size_t i = 0; i < std::size(kChecks); ++i) {
        values_.*kChecks[i].value = checkButtons_[i]->isChecked() ? 1 : 0;
    }
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        values_.Of(kTexts[i].channel).*kTexts[i].value = ToCp932(textEdits_[i]->text());
    }
    values_.pairMode = pairModeAction_->isChecked() ? 1 : 0;
    values_.capture = captureAction_->isChecked() ? 1 : 0;
    for (int n : {1, 2}) {
        // A serial channel's address box holds its device; its address stays as read.
        if (!values_.Serial(n).chosen) continue;
        values_.Serial(n).device = values_.Address(n);
        values_.Address(n) = RememberedAddress(n);
    }
    values_.listTime = listTimeAction_->isChecked() ? 1 : 0;
    values_.textUtf8 = utf8TextAction_->isChecked() ? 1 : 0;
    relay_->SetDisplayStyle(values_.BlockStyle());
}

void MainWindow::WriteValues() {
    for (std::size_t i = 0; i < std::size(kChecks); ++i) {
        std::int32_t& value = values_.*kChecks[i].value;
        if (value < 0 || value > kLargestCheckValue) value = 0;
        checkButtons_[i]->setChecked(value != 0);
    }
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        QLineEdit* edit = textEdits_[i];
        const TextBinding& binding = kTexts[i];
        const ChannelValues& channel = values_.Of(binding.channel);
        // A serial channel's address box holds its device.
        const std::string& value = binding.value == &ChannelValues::address && channel.serial.chosen
                                       ? ShownDevice(channel.serial)
                                       : channel.*binding.value;
        // A text that already stands for the value is left as typed: setting it again would
        // move the cursor, or replace a character code page 932 lacks with its stand-in.
        if (ToCp932(edit->text()) == value) continue;
        edit->setText(FromCp932(value));
    }
    pairModeAction_->setChecked(values_.pairMode != 0);
    captureAction_->setChecked(values_.capture != 0);
    listTimeAction_->setChecked(values_.listTime != 0);
    utf8TextAction_->setChecked(values_.textUtf8 != 0);
    for (int n : {1, 2}) {
        tlsMarks_[n - 1]->setVisible(values_.UsesTls(n));
        serialMarks_[n - 1]->setVisible(values_.Serial(n).chosen);
        if (addressLabels_[n - 1] != nullptr) {
            addressLabels_[n - 1]->setText(values_.Serial(n).chosen
                                               ? QString::fromUtf8(serial_texts::kMark)
                                               : addressLabelText_);
        }
        udpMarks_[n - 1]->setVisible(values_.Of(n).udp && !values_.Serial(n).chosen);
    }
    ShowMode();
}

// What the menu entry says, not the value read last: the label follows a click on it at once.
void MainWindow::ShowMode() {
    const bool pair = pairModeAction_->isChecked();
    const QString text = QString::fromUtf8(pair ? mode_texts::kPair : mode_texts::kHub);
    if (modeLabel_->text() == text) return;
    modeLabel_->setText(text);
    modeLabel_->setToolTip(QString::fromUtf8(pair ? mode_texts::kPairTip : mode_texts::kHubTip) +
                           "\n" + QString::fromUtf8(mode_texts::kHowToSwitch));
    if (statusWindow_ != nullptr) statusWindow_->ShowMode(pair);
    ShowStateInTray();
}

void MainWindow::ShowStateInTray() {
    if (tray_ == nullptr) return;  // not attached yet: Attach shows it
    const std::uint64_t open =
        control_->ChannelTotals(1).connectionsNow + control_->ChannelTotals(2).connectionsNow;
    const QString separator = QString::fromUtf8(mode_texts::kSeparator);
    tray_->SetDetail(OnNotes() +
                     QString::fromUtf8(running_ ? mode_texts::kRunning : mode_texts::kStopped) +
                     separator + QString::fromUtf8(mode_texts::kConnections).arg(open) + separator +
                     modeLabel_->text());
}

QString MainWindow::FromCp932(std::string_view text) {
    return QString::fromStdString(codec_.ToUtf8(text));
}

std::string MainWindow::ToCp932(const QString& text) {
    return codec_.FromUtf8(text.toStdString());
}

bool MainWindow::IsServer(int channel) const {
    return IsChecked(ids::Server(channel));
}

void MainWindow::SetChannelLocked(int channel, bool locked) {
    EnableControl(ids::Server(channel), !locked);
    EnableControl(ids::Client(channel), !locked);
    // A serial channel has no port.
    EnableControl(ids::Port(channel), !locked && !values_.Serial(channel).chosen);
    // A server listens on every address: its address edit stays off.
    EnableControl(ids::Address(channel), !locked && !IsServer(channel));
}

void MainWindow::SetRunning(bool running) {
    running_ = running;
    EnableControl(ids::kConnect, !running);
    EnableControl(ids::kDisconnect, running);
    // Like the channel settings: fixed while the relay runs and under the settings lock.
    pairModeAction_->setEnabled(!running && settingsLock_ == 0);
    captureAction_->setEnabled(!running && settingsLock_ == 0);
    ShowStateInTray();
}

// Under the settings lock only the log's controls work, whatever the relay reports later.
void MainWindow::EnableControl(int id, bool enable) {
    const bool logControl = id == ids::kLogList || id == ids::kLogSave || id == ids::kLogClear;
    if (settingsLock_ != 0 && !logControl) enable = false;
    if (QWidget* control = controls_.Find(id)) control->setEnabled(enable);
    if (id == ids::kConnect) connectAction_->setEnabled(enable);
    if (id == ids::kDisconnect) disconnectAction_->setEnabled(enable);
}

bool MainWindow::IsChecked(int id) const {
    const auto* button = controls_.Get<QAbstractButton>(id);
    return button != nullptr && button->isChecked();
}

void MainWindow::CheckRadio(int id) {
    if (auto* button = controls_.Get<QAbstractButton>(id)) button->setChecked(true);
}

std::string& MainWindow::RememberedAddress(int channel) {
    return rememberedAddresses_[channel - 1];
}

void MainWindow::OnReception() {
    tray_->Toggle();
}

// ---- placement ----

void MainWindow::PlaceWindow(int x, int y, int width, int height, bool resizeToo) {
    move(x, y);
    if (!resizeToo) return;
    // The size is the outer one; Qt sizes the client area. The frame is known only once
    // the window manager has framed the window, so before that the size is fixed up later.
    const QSize frame = frameGeometry().size() - size();
    resize(std::max(1, width - frame.width()), std::max(1, height - frame.height()));
    if (!isVisible() || frame.isNull()) pendingOuterSize_ = QSize(width, height);
}

// The first place no other running instance holds, found by markers, since another
// process's windows cannot be seen from here. The window manager has not framed the window
// yet, so its frame is allowed for.
void MainWindow::PlaceUnsaved() {
    constexpr int kPlaces = 16;
    constexpr QSize kFrameAllowance(10, 30);
    int slot = 0;
    while (slot < kPlaces && InstanceMarker::Exists(kPlaceMarkerPrefix + std::to_string(slot))) {
        ++slot;
    }
    if (slot < kPlaces) {
        if (std::optional<InstanceMarker> marker =
                InstanceMarker::Create(kPlaceMarkerPrefix + std::to_string(slot))) {
            placeMarker_.emplace(std::move(*marker));
        }
    }
    move(PlaceInSlot(slot, size() + kFrameAllowance, screen()->availableGeometry()).topLeft());
}

std::optional<WindowRect> MainWindow::StatusRect() const {
    if (companion_ == nullptr || !companionPlaced_) return statusRect_;
    const QRect outer = companion_->frameGeometry();
    return WindowRect{outer.x(), outer.y(), outer.x() + outer.width(), outer.y() + outer.height()};
}

WindowRect MainWindow::OuterRect() const {
    const QRect outer = frameGeometry();
    return WindowRect{outer.x(), outer.y(), outer.x() + outer.width(), outer.y() + outer.height()};
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    if (pendingOuterSize_ && isVisible() &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
         event->type() == QEvent::Show)) {
        const QSize frame = frameGeometry().size() - size();
        if (!frame.isNull()) {
            const QSize outer = *pendingOuterSize_;
            pendingOuterSize_.reset();
            resize(std::max(1, outer.width() - frame.width()),
                   std::max(1, outer.height() - frame.height()));
        }
    }
    return handled;
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (list_ == nullptr) return;
    const QSize client = event->size();
    const QPoint at = list_->pos();
    const int width = std::min(client.width() - kLogListWidthMargin, client.width() - at.x());
    list_->resize(std::max(0, width), std::max(0, client.height() - at.y() - listBottomMargin_));
}

// ---- log list ----

QString MainWindow::WholeLine(int row) {
    const int item = logView_.ItemOfRow(row);
    const LogHistory& history = store_->History();
    // The view and the history take and drop their lines together: they end alike.
    const int index = history.Count() - logView_.Count() + item;
    if (item < 0 || index < 0 || index >= history.Count()) return QString();
    return FromCp932(history.Lines()[static_cast<std::size_t>(index)].Text());
}

QListWidget* MainWindow::LogList() {
    logView_.Sync();
    return list_;
}

// Only a plain click brings the window back; the other clicks are for the desktop's menu.
void MainWindow::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    ShowThisWindow();
}

void MainWindow::ShowThisWindow() {
    tray_->SetShown();
    show();
    showNormal();
    raise();
    activateWindow();
}

// ---- commands ----

void MainWindow::OnServerChosen(int channel) {
    ReadValues();
    values_.Serial(channel).chosen = false;
    EnableControl(ids::Port(channel), true);
    EnableControl(ids::Address(channel), false);
    values_.Address(channel).clear();
    WriteValues();
}

void MainWindow::OnClientChosen(int channel) {
    ReadValues();
    values_.Serial(channel).chosen = false;
    EnableControl(ids::Port(channel), true);
    EnableControl(ids::Address(channel), true);
    const std::string& remembered = RememberedAddress(channel);
    values_.Address(channel) = remembered.empty() ? std::string("127.0.0.1") : remembered;
    WriteValues();
}

void MainWindow::ShowSerialSettings(int channel) {
    ReadValues();
    SerialSettingsDialog dialog(this, channel, values_.Serial(channel), SerialDevicesPresent());
    if (dialog.exec() != QDialog::Accepted) return;
    ApplySerialSettings(channel, dialog.Texts());
}

// A channel made serial shows as a client whose address box holds the device.
void MainWindow::ApplySerialSettings(int channel, const SerialTexts& texts) {
    ReadValues();
    const bool was = values_.Serial(channel).chosen;
    values_.Serial(channel) = texts;
    if (texts.chosen && !was) {
        if (values_.Address(channel).empty()) {
            const std::string& remembered = RememberedAddress(channel);
            values_.Address(channel) = remembered.empty() ? std::string("127.0.0.1") : remembered;
        }
        RememberedAddress(channel) = values_.Address(channel);
        CheckRadio(ids::Client(channel));
        EnableControl(ids::Address(channel), true);
    }
    EnableControl(ids::Port(channel), !texts.chosen);
    WriteValues();
}

void MainWindow::OnLogSave() {
    ReadValues();
    const std::optional<std::string> path = Prompter().GetSaveFileName(this);
    if (!path) return;
    int error = 0;
    switch (store_->SaveHistory(*path, &error)) {
        case SaveResult::Saved:
            break;
        case SaveResult::OpenFailed:
            Prompter().ShowErrorBox(this, std::string(kLogSaveOpenErrorCaption),
                                    SystemErrorText(error));
            return;
        case SaveResult::WriteFailed:
            Prompter().ShowErrorBox(this, std::string(kLogSaveWriteErrorCaption),
                                    SystemErrorText(error));
            break;
    }
    WriteValues();
}

void MainWindow::OnLogClear() {
    ReadValues();
    store_->Clear();
    WriteValues();
}

void MainWindow::ShowAboutBox() {
    AboutBox about(this);
    about.exec();
}

// A window of ours shows first beside this one, where the screen has room; its frame will be
// as this window's is.
void MainWindow::PlaceBesideThis(QWidget& window, QSize content, int narrowest) {
    const QSize frame = frameGeometry().size() - size();
    const QRect outer =
        PlaceBeside(frameGeometry(), content + frame, narrowest, screen()->availableGeometry());
    window.resize(outer.size() - frame);
    window.move(outer.topLeft());
}

void MainWindow::Present(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

CompanionWindow& MainWindow::EnsureCompanion() {
    if (companion_ != nullptr) return *companion_;
    companion_ = new CompanionWindow(FromCp932(info_.suffix), this);
    companion_->setWindowIcon(windowIcon());
    // The pages in the main window's family, as the list beside them.
    companion_->setFont(MainTemplateFont());
    // In the order of Page.
    companion_->AddPage(QString::fromUtf8(status_texts::kWindowTitle), [this] {
        statusWindow_ = new StatusWindow(*control_, FromCp932(info_.suffix), this);
        statusWindow_->ShowMode(pairModeAction_->isChecked());
        connect(statusWindow_, &StatusWindow::SendRequested, this,
                [this](quint64 id, int channel, const QString& peer, int port) {
                    ShowSendWindow();
                    sendWindow_->SetTarget(id, channel, peer, port);
                });
        connect(statusWindow_, &StatusWindow::CloseRequested, this,
                [this](quint64 id) { control_->CloseById(id); });
        connect(statusWindow_, &StatusWindow::ConversationRequested, this,
                [this](quint64 id) { ShowConversation(id); });
        return statusWindow_;
    });
    companion_->AddPage(QString::fromUtf8(kConversationMenuEntry), [this] {
        conversationPage_ = new ConversationPage(
            *control_, store_->History(), *offLoop_, info_.logDirectory,
            [this] { return pairModeAction_->isChecked(); }, this);
        return conversationPage_;
    });
    // Its history and snippets in a file beside the settings file.
    companion_->AddPage(QString::fromUtf8(send_texts::kWindowTitle), [this] {
        QString store = QFile::decodeName(QByteArray::fromStdString(info_.settingsPath));
        if (store.endsWith(".ini", Qt::CaseInsensitive)) store.chop(4);
        sendWindow_ =
            new SendWindow(*control_, FromCp932(info_.suffix), store + ".send.json", this);
        // Ctrl+1…9 are the companion's and the main window's, for every page alike; the
        // page's own keys would make them ambiguous.
        for (QShortcut* shortcut : sendWindow_->findChildren<QShortcut*>()) {
            for (int i = 0; i < 9; ++i) {
                if (shortcut->key() ==
                    QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + i))) {
                    shortcut->setEnabled(false);
                }
            }
        }
        return sendWindow_;
    });
    // Its rules in the file beside the settings file.
    companion_->AddPage(QString::fromUtf8(answer_texts::kWindowTitle), [this] {
        answerWindow_ = new AnswerWindow(
            *control_, *offLoop_, *store_, RulesPathFor(info_.settingsPath),
            [this] { AnswersChanged(); }, this);
        return answerWindow_;
    });
    companion_->AddPage(QString::fromUtf8(fault_texts::kWindowTitle), [this] {
        faultWindow_ = new FaultWindow(
            *control_, [this](int n, const LinkFaults& faults) { values_.Faults(n) = faults; },
            this);
        return faultWindow_;
    });
    companion_->AddPage(QString::fromUtf8(kLogViewMenuEntry), [this] {
        logViewWindow_ = new LogViewWindow(store_->History(), *offLoop_, this);
        logViewWindow_->SetDayFile([this] { return store_->DayFilePath(); });
        return logViewWindow_;
    });
    companion_->AddPage(QString::fromUtf8(settings_texts::kPageTitle), [this] {
        settingsPage_ = new SettingsPage(values_, info_.settingsPath, this);
        return settingsPage_;
    });
    FillCompanionMenus();
    for (QAction* action : snippetActions_) companion_->addAction(action);
    return *companion_;
}

void MainWindow::FillCompanionMenus() {
    QMenuBar* bar = companion_->menuBar();
    QMenu* relay = bar->addMenu(QString::fromUtf8(companion_texts::kRelayMenu));
    relay->addActions({connectAction_, disconnectAction_});
    relay->addSeparator();
    relay->addActions({pairModeAction_, captureAction_, serialActions_[0], serialActions_[1]});
    relay->addSeparator();
    relay->addAction(quitAction_);
    // シリアルの設定 is enabled as its channel's mode is, read when the menu opens.
    connect(relay, &QMenu::aboutToShow, this, [this] {
        for (int n : {1, 2}) SerialAction(n);
    });
    QMenu* view = bar->addMenu(QString::fromUtf8(companion_texts::kViewMenu));
    constexpr Page kPages[] = {Page::Status, Page::Conversation, Page::Send,    Page::Answer,
                               Page::Fault,  Page::LogView,      Page::Settings};
    for (Page page : kPages) view->addAction(PageAction(page));
    QMenu* beside = view->addMenu(QString::fromUtf8(companion_texts::kBesideMenu));
    auto* group = new QActionGroup(beside);
    besideNoneAction_ = beside->addAction(QString::fromUtf8(companion_texts::kBesideNone));
    besideNoneAction_->setCheckable(true);
    besideNoneAction_->setChecked(true);
    group->addAction(besideNoneAction_);
    connect(besideNoneAction_, &QAction::triggered, this, [this] { companion_->ShowBeside(-1); });
    beside->addSeparator();
    for (Page page : kPages) {
        QAction* action = beside->addAction(PageAction(page)->text());
        action->setCheckable(true);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, page] { ShowPageBeside(page); });
        besideActions_.push_back(action);
    }
    // The checks follow what is shown, however it came to be.
    connect(companion_, &CompanionWindow::PagesShown, this, [this] {
        const int besidePage = companion_->Beside();
        besideNoneAction_->setChecked(besidePage < 0);
        for (int i = 0; i < static_cast<int>(besideActions_.size()); ++i) {
            besideActions_[static_cast<std::size_t>(i)]->setChecked(i == besidePage);
            besideActions_[static_cast<std::size_t>(i)]->setEnabled(i != companion_->Front());
        }
    });
    view->addSeparator();
    view->addActions({listTimeAction_, utf8TextAction_});
    QMenu* log = bar->addMenu(QString::fromUtf8(companion_texts::kLogMenu));
    log->addActions({logSaveAction_, logClearAction_});
    if (!aboutAction_->text().isEmpty()) {
        bar->addMenu(QString::fromUtf8(companion_texts::kHelpMenu))->addAction(aboutAction_);
    }
}

// 表示, 接続/切断, the pages, 終了.
void MainWindow::FillTrayMenu() {
    QMenu* menu = tray_->Menu();
    menu->addAction(showMainAction_);
    menu->addSeparator();
    menu->addActions({connectAction_, disconnectAction_});
    menu->addSeparator();
    menu->addActions({statusAction_, conversationAction_, sendAction_, answerAction_, faultAction_,
                      logViewAction_, settingsAction_});
    menu->addSeparator();
    menu->addAction(quitAction_);
}

void MainWindow::ShowPage(Page page) {
    CompanionWindow& companion = EnsureCompanion();
    const int index = static_cast<int>(page);
    const bool made = companion.MadePage(index) != nullptr;
    QWidget* widget = companion.Page(index);
    const QSize content = page == Page::Status ? statusWindow_->ContentSize()
                                               : widget->size().expandedTo(widget->sizeHint());
    companion.ShowPage(index);
    if (!companionPlaced_) {
        PlaceCompanion(content);
    } else if (!made) {
        MakeRoomFor(content);
    }
    Present(companion);
}

void MainWindow::ShowPageBeside(Page page) {
    CompanionWindow& companion = EnsureCompanion();
    if (companion.Front() < 0) {
        ShowPage(page);
        return;
    }
    companion.ShowBeside(static_cast<int>(page));
    // Two pages may need more room than the free side has: the window then moves left, over
    // this one if it must, rather than past the screen's edge.
    const QRect free = companion.screen()->availableGeometry();
    const QRect frame = companion.frameGeometry();
    const QSize border = frame.size() - companion.size();
    const int width =
        std::min(free.width(),
                 std::max(companion.width(), companion.minimumSizeHint().width()) + border.width());
    if (frame.left() + width > free.right() + 1) {
        companion.resize(width - border.width(), companion.height());
        companion.move(std::max(free.left(), free.right() + 1 - width), frame.top());
    }
    Present(companion);
}

// Where the user left it, kept on the screen; else beside this window, as wide as the page
// asks where the screen has room.
void MainWindow::PlaceCompanion(QSize content) {
    companionPlaced_ = true;
    const QSize frame = frameGeometry().size() - size();
    if (statusRect_) {
        const QRect outer =
            KeepOnScreen(QRect(QPoint(statusRect_->left, statusRect_->top),
                               QPoint(statusRect_->right - 1, statusRect_->bottom - 1)),
                         screen()->availableGeometry());
        companion_->resize(outer.size() - frame);
        companion_->move(outer.topLeft());
        return;
    }
    PlaceBesideThis(*companion_, companion_->SizeFor(content), kNarrowestStatusWindow);
}

// A page made later that asks for more than the window has gets it, as far as the screen
// allows; the window never shrinks for a page.
void MainWindow::MakeRoomFor(QSize content) {
    const QSize wanted = companion_->SizeFor(content);
    const QSize now = companion_->size();
    if (wanted.width() <= now.width() && wanted.height() <= now.height()) return;
    const QSize frame = companion_->frameGeometry().size() - now;
    const QRect outer =
        KeepOnScreen(QRect(companion_->frameGeometry().topLeft(), now.expandedTo(wanted) + frame),
                     screen()->availableGeometry());
    companion_->resize(outer.size() - frame);
    companion_->move(outer.topLeft());
}

void MainWindow::SendSnippet(int index) {
    EnsureCompanion().Page(static_cast<int>(Page::Send));
    sendWindow_->SendSnippet(index);
}

void MainWindow::ShowStatusWindow() {
    ShowPage(Page::Status);
}

void MainWindow::ShowConversation(std::optional<std::uint64_t> id) {
    ShowPage(Page::Conversation);
    if (id) conversationPage_->ShowConnection(*id);
}

void MainWindow::ShowSendWindow() {
    ShowPage(Page::Send);
}

void MainWindow::ShowLogView() {
    ShowPage(Page::LogView);
    logViewWindow_->Refresh();
    logViewWindow_->TextEdit()->setFocus();
}

void MainWindow::ShowSettingsPage() {
    ShowPage(Page::Settings);
    settingsPage_->Reload();
}

void MainWindow::ShowFaultWindow() {
    ShowPage(Page::Fault);
    faultWindow_->Load();
}

QString MainWindow::OnNotes() const {
    QString notes;
    if (faultsOn_) notes += QString::fromUtf8(fault_texts::kOnNote);
    const auto& rules = control_->AnswerRules();
    if (std::any_of(rules.begin(), rules.end(), [](const AnswerRule& rule) { return rule.on; })) {
        notes += QString::fromUtf8(answer_texts::kRulesOnNote);
    }
    if (control_->Replay() != nullptr) notes += QString::fromUtf8(answer_texts::kReplayOnNote);
    return notes;
}

void MainWindow::FaultsChanged(bool any) {
    faultsOn_ = any;
    setWindowTitle(FromCp932(title_) + OnNotes());
    if (faultWindow_ != nullptr) faultWindow_->Load();
    ShowStateInTray();
}

void MainWindow::AnswersChanged() {
    setWindowTitle(FromCp932(title_) + OnNotes());
    ShowStateInTray();
}

void MainWindow::ShowAnswerWindow() {
    const bool made = answerWindow_ != nullptr;
    ShowPage(Page::Answer);
    if (made) answerWindow_->Reload();  // the file may have been edited meanwhile
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    if (aboutAction_->text().isEmpty()) {
        QDialog::contextMenuEvent(event);
        return;
    }
    // A server channel's address box is off and hears no click: its own menu entry comes
    // from here.
    for (int n : {1, 2}) {
        const QWidget* edit = controls_.Find(ids::Address(n));
        const QWidget* mode = controls_.Find(ids::Client(n));
        if (edit == nullptr || edit->isEnabled() || mode == nullptr || !mode->isEnabled() ||
            !edit->geometry().contains(event->pos())) {
            continue;
        }
        QMenu serial(this);
        serial.addAction(SerialAction(n));
        serial.exec(event->globalPos());
        return;
    }
    QMenu menu(this);
    menu.addAction(pairModeAction_);
    menu.addAction(captureAction_);
    menu.addAction(listTimeAction_);
    menu.addAction(utf8TextAction_);
    menu.addActions({statusAction_, conversationAction_, logViewAction_, sendAction_, faultAction_,
                     answerAction_, settingsAction_});
    // Here too, where a user looks first; as in the address box, only while 接続 is not open.
    for (int n : {1, 2}) menu.addAction(SerialAction(n));
    menu.addSeparator();
    menu.addAction(aboutAction_);
    menu.exec(event->globalPos());
}

void MainWindow::accept() {
    // Enter never closes the window.
}

void MainWindow::reject() {
    OnCancel();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);  // Esc reaches reject()
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    OnCancel();
}

// ---- hiding and exit ----

bool MainWindow::HoldBackShow() const {
    return values_.iconifyAtStart != 0 && !tray_->Record().shown;
}

void MainWindow::SetPrompter(DialogPrompter* prompter) {
    prompter_ = prompter;
}

void MainWindow::setVisible(bool visible) {
    if (!visible) {
        // Hiding a dialog would end its event loop, and with it the program; the window
        // only leaves the screen.
        QWidget::setVisible(false);
        return;
    }
    Initialise();
    if (HoldBackShow()) {
        // Only the tray icon is to be seen; without a tray the window could never come
        // back, so it starts minimized instead.
        if (tray_->OnDesktop()) return;
        setWindowState(windowState() | Qt::WindowMinimized);
    }
    QDialog::setVisible(true);
}

void MainWindow::OnCancel() {
    ReadValues();
    const std::string caption = Utf8ToCp932(info_.appName);
    switch (Prompter().AskExit(this, caption, std::string(kExitQuestion))) {
        case DialogPrompter::ExitAnswer::Cancel:
            return;
        case DialogPrompter::ExitAnswer::No:
            if (tray_->OnDesktop()) {
                hide();
            } else {
                showMinimized();  // without a tray a hidden window could not come back
            }
            return;
        case DialogPrompter::ExitAnswer::Yes:
            ExitProgram();
            return;
    }
}

void MainWindow::ExitProgram() {
    WriteSettings(*this, info_.settingsPath, settingsLock_);
    relay_->DisconnectAll();
    tray_->Remove();
    hide();
    // The pause lets the closed connections' peers see an orderly end.
    const auto end = std::chrono::steady_clock::now() + kExitPause;
    for (auto now = end - kExitPause; now < end; now = std::chrono::steady_clock::now()) {
        reactor_->RunOnce(std::chrono::ceil<std::chrono::milliseconds>(end - now));
    }
    relay_->SetTrafficSink(nullptr);
    capture_.reset();  // flushed and closed: nothing of it is lost at the exit
    exitAction_(0);
}

}  // namespace kavrel

/*
 * Edits the keys of the settings file that the main window has no controls for, always working
 * from the file itself. Reload fills the fields from the file. Save checks the simple fields,
 * writes them into a temporary copy, has that copy read the way the relay reads it, and replaces
 * the real file once nothing is refused. The shared values_ change last, after the file has been
 * replaced, so a refused save leaves both the file and values_ untouched. The outcome goes to
 * status_.
 */
#include "ui/SettingsPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <cstring>
#include <fstream>
#include <iterator>

#include "log/LogCatalogue.h"
#include "platform/Cp932.h"
#include "platform/FileWriting.h"
#include "platform/IniFile.h"
#include "platform/SocketAddress.h"
#include "relay/AllowedPeers.h"
#include "relay/RelaySettings.h"
#include "relay/RunSettings.h"
#include "relay/SettingsFileCheck.h"
#include "ui/SettingsTexts.h"

namespace kavrel {

namespace {

QString Utf8(const char* text) {
    return QString::fromUtf8(text);
}

// The index is that of the choice in stamp_. Reload maps 3 digits to index 1 and 6 digits to index
// 2, so the order here, the choices' texts and that mapping must agree.
constexpr const char* kStampValues[] = {"", "ms", "us"};

// The TLS keys with a field of text, in the order of SettingsPage::tlsKeys_.
constexpr struct {
    // The constructor, Reload, Save and TlsKey walk this table by index, so a new row reaches them
    // all, provided tlsKeys_ has a slot for it.
    const char* key;
    const char* label;
    const char* hint;
} kTlsFields[] = {
    {"CERT", settings_texts::kCert, settings_texts::kCertHint},
    {"KEY", settings_texts::kKey, settings_texts::kCertHint},
    {"CA", settings_texts::kCa, settings_texts::kCaHint},
    {"MINVERSION", settings_texts::kMinVersion, settings_texts::kMinVersionHint},
    {"CIPHERS", settings_texts::kCiphers, settings_texts::kDefaultHint},
    {"CIPHERSUITES", settings_texts::kCipherSuites, settings_texts::kDefaultHint},
    {"HANDSHAKELIMIT", settings_texts::kHandshakeLimit, settings_texts::kDefaultHint},
};

// The file's values as the relay takes them: its window is the file.
class FileWindow final : public RelayWindow {
  public:
    // The file is read once, here. What is written to it later does not show in this object.
    explicit FileWindow(const std::string& path) : read_(ReadRelaySettings(path)) {}
    const SettingsValues& Settings() const override { return read_.values; }
    bool IsServer(int channel) const override { return read_.IsServer(channel); }

  private:
    RelaySettings read_;
};

// A count of seconds as RETRY and SENDLIMIT take it: empty (0) or decimal digits.
bool Seconds(const QString& text, std::int32_t& seconds) {
    if (text.isEmpty()) {
        seconds = 0;
        return true;
    }
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // toInt would accept "+5", so the sign is refused separately. "-1" fails the range test; "5s"
    // and 3000000000, which does not fit an int, fail the conversion. On failure `seconds` keeps
    // its old value.
    if (!ok || value < 0 || text.startsWith('+')) return false;
    seconds = value;
    return true;
}

// An address the listener can take: numeric, or a name it looks up when it opens.
bool Listenable(const std::string& bind) {
    // Port 0 is a filler, as just the address part is being tested.
    if (!SocketAddress::FromNumeric(bind, 0).Empty()) return true;
    if (bind.empty() || bind.size() > 253) return false;
    for (char c : bind) {
        // The ranges are spelled out so that the locale has no say and the bytes of Japanese
        // characters are refused. "relay-1.local" passes, "relay_1" does not.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string WholeFile(const std::string& path) {
    // Binary, so line ends are copied unchanged. A file that cannot be opened gives an empty
    // string, and Save then starts from an empty copy.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

SettingsPage::SettingsPage(SettingsValues& values, std::string settingsPath, QWidget* parent)
    : QWidget(parent), values_(values), path_(std::move(settingsPath)) {
    setWindowTitle(Utf8(settings_texts::kPageTitle));
    // Makes the page a window of its own even when it has a parent.
    setWindowFlag(Qt::Window);
    // The fields scroll where the screen is short of room for both channels' keys.
    auto* fields = new QWidget;
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    auto* layout = new QVBoxLayout(fields);
    auto* file = new QLabel(
        Utf8(settings_texts::kFile).arg(QFile::decodeName(QByteArray::fromStdString(path_))), this);
    file->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(file);

    auto* whole = new QGroupBox(Utf8(settings_texts::kWhole), this);
    auto* form = new QFormLayout(whole);
    history_ = new QLineEdit(whole);
    history_->setPlaceholderText(Utf8(settings_texts::kHistoryHint));
    form->addRow(Utf8(settings_texts::kHistory), history_);
    stamp_ = new QComboBox(whole);
    for (const char* choice : settings_texts::kStampChoices) stamp_->addItem(Utf8(choice));
    form->addRow(Utf8(settings_texts::kStamp), stamp_);
    sendLimit_ = new QLineEdit(whole);
    sendLimit_->setPlaceholderText(Utf8(settings_texts::kSecondsHint));
    form->addRow(Utf8(settings_texts::kSendLimit), sendLimit_);
    pairPeer_ = new QCheckBox(Utf8(settings_texts::kPairPeer), whole);
    form->addRow(pairPeer_);
    layout->addWidget(whole);

    auto* channels = new QHBoxLayout;
    // Channels are numbered 1 and 2 and the arrays start at 0, hence n - 1 throughout this class.
    for (int n : {1, 2}) {
        auto* box = new QGroupBox(Utf8(settings_texts::kChannel).arg(n), this);
        auto* rows = new QFormLayout(box);
        retry_[n - 1] = new QLineEdit(box);
        retry_[n - 1]->setPlaceholderText(Utf8(settings_texts::kSecondsHint));
        rows->addRow(Utf8(settings_texts::kRetry), retry_[n - 1]);
        bind_[n - 1] = new QLineEdit(box);
        bind_[n - 1]->setPlaceholderText(Utf8(settings_texts::kBindHint));
        rows->addRow(Utf8(settings_texts::kBind), bind_[n - 1]);
        allow_[n - 1] = new QLineEdit(box);
        allow_[n - 1]->setPlaceholderText(Utf8(settings_texts::kAllowHint));
        rows->addRow(Utf8(settings_texts::kAllow), allow_[n - 1]);
        frame_[n - 1] = new QLineEdit(box);
        frame_[n - 1]->setPlaceholderText(Utf8(settings_texts::kFrameHint));
        rows->addRow(Utf8(settings_texts::kFrame), frame_[n - 1]);
        decode_[n - 1] = new QLineEdit(box);
        decode_[n - 1]->setPlaceholderText(Utf8(settings_texts::kDecodeHint));
        rows->addRow(Utf8(settings_texts::kDecode), decode_[n - 1]);
        tls_[n - 1] = new QCheckBox(Utf8(settings_texts::kTls), box);
        rows->addRow(tls_[n - 1]);
        for (std::size_t i = 0; i < std::size(kTlsFields); ++i) {
            tlsKeys_[n - 1][i] = new QLineEdit(box);
            tlsKeys_[n - 1][i]->setPlaceholderText(Utf8(kTlsFields[i].hint));
            rows->addRow(Utf8(kTlsFields[i].label), tlsKeys_[n - 1][i]);
        }
        noVerify_[n - 1] = new QCheckBox(Utf8(settings_texts::kNoVerify), box);
        rows->addRow(noVerify_[n - 1]);
        channels->addWidget(box);
    }
    layout->addLayout(channels);

    auto* buttons = new QHBoxLayout;
    auto* save = new QPushButton(Utf8(settings_texts::kSave), this);
    auto* reload = new QPushButton(Utf8(settings_texts::kReload), this);
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    connect(reload, &QPushButton::clicked, this, [this] { Reload(); });
    buttons->addWidget(save);
    buttons->addWidget(reload);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);
    layout->addStretch(1);
    // Done after the layout has been filled, as QScrollArea needs the widget to have its layout by
    // then. The scroll area owns `fields` from here on.
    scroll->setWidget(fields);
    // Last, because it writes to the fields and to status_, which must exist by now.
    Reload();
}

// `channel` must be 1 or 2, as it is not checked. A key without a text field gives a null pointer,
// for example "TLS", which has a check box instead.
QLineEdit* SettingsPage::TlsKey(int channel, const char* key) const {
    for (std::size_t i = 0; i < std::size(kTlsFields); ++i) {
        if (std::strcmp(kTlsFields[i].key, key) == 0) return tlsKeys_[channel - 1][i];
    }
    return nullptr;
}

void SettingsPage::Reload() {
    // The file is in code page 932 and Qt wants Unicode, so the text goes through UTF-8. A missing
    // key gives an empty field, which lets the placeholder show.
    auto text = [this](const char* section, const char* key) {
        return QString::fromStdString(Cp932ToUtf8(ReadSettingText(section, key, "", path_)));
    };
    history_->setText(text("DATA", "HISTORY"));
    const int digits = StampDigitsOf(ReadSettingText("DATA", "STAMP", "", path_));
    // A stamp other than 3 or 6 digits shows as the first choice, the default.
    stamp_->setCurrentIndex(digits == 3 ? 1 : digits == 6 ? 2 : 0);
    sendLimit_->setText(text("DATA", "SENDLIMIT"));
    pairPeer_->setChecked(ReadSettingNumber("RELAY", "PAIRPEER", path_) == 1);
    for (int n : {1, 2}) {
        retry_[n - 1]->setText(text(ChannelSection(n), "RETRY"));
        bind_[n - 1]->setText(text(ChannelSection(n), "BIND"));
        allow_[n - 1]->setText(text(ChannelSection(n), "ALLOW"));
        frame_[n - 1]->setText(text(ChannelSection(n), "FRAME"));
        decode_[n - 1]->setText(text(ChannelSection(n), "DECODE"));
        tls_[n - 1]->setChecked(ReadSettingText(ChannelSection(n), "TLS", "", path_) == "1");
        // The box says "do not verify", so it is the reverse of the key: checked for "0",
        // unchecked for other values and when the key is missing.
        noVerify_[n - 1]->setChecked(ReadSettingText(ChannelSection(n), "VERIFY", "", path_) ==
                                     "0");
        for (std::size_t i = 0; i < std::size(kTlsFields); ++i) {
            tlsKeys_[n - 1][i]->setText(text(ChannelSection(n), kTlsFields[i].key));
        }
    }
    // Clears the red style too, which a refused save may have left behind.
    status_->clear();
    status_->setStyleSheet(QString());
}

bool SettingsPage::Save() {
    // Returns false so that a caller can show the reason and leave in one statement. The fields
    // keep what was typed.
    auto refuse = [this](const QString& why) {
        status_->setStyleSheet("color: red");
        status_->setText(Utf8(settings_texts::kRefused).arg(why));
        return false;
    };
    // Each field as kavreld's readers take it.
    const QString history = history_->text().trimmed();
    // An empty field is allowed and means the default; otherwise a negative result marks a text
    // that cannot be read.
    if (!history.isEmpty() && HistoryLinesOf(history.toStdString()) < 0) {
        return refuse(Utf8(settings_texts::kBadHistory));
    }
    std::int32_t sendLimit = 0;
    if (!Seconds(sendLimit_->text().trimmed(), sendLimit)) {
        return refuse(Utf8(settings_texts::kBadSeconds).arg("SENDLIMIT"));
    }
    std::int32_t retry[2] = {};
    std::string bind[2], allow[2];
    for (int n : {1, 2}) {
        if (!Seconds(retry_[n - 1]->text().trimmed(), retry[n - 1])) {
            return refuse(Utf8(settings_texts::kBadSeconds).arg(QString("RETRY (%1)").arg(n)));
        }
        // Converted to the file's code page before the check, so what is checked is exactly what
        // will be written.
        bind[n - 1] = Utf8ToCp932(bind_[n - 1]->text().trimmed().toStdString());
        if (!bind[n - 1].empty() && !Listenable(bind[n - 1])) {
            return refuse(Utf8(settings_texts::kBadBind).arg(n));
        }
        allow[n - 1] = Utf8ToCp932(allow_[n - 1]->text().trimmed().toStdString());
        AllowedPeers peers;
        std::string bad;
        // `peers` serves for the check alone; the text itself goes into the file. `bad` receives
        // the part that goes into the message.
        if (!peers.Read(allow[n - 1], &bad)) {
            return refuse(Utf8(settings_texts::kBadAllow)
                              .arg(n)
                              .arg(QString::fromStdString(Cp932ToUtf8(bad))));
        }
    }
    // The index is -1 when no choice is selected; max turns that into the default.
    const std::string stamp = kStampValues[std::max(0, stamp_->currentIndex())];

    // Written aside first and checked whole, as kavreld checks the file at its start: only
    // a file with no more findings than before replaces it.
    QTemporaryDir aside;
    // The directory and the copy in it are removed when this function returns, whichever way it
    // leaves.
    if (!aside.isValid()) return refuse(aside.errorString());
    const std::string trial = aside.filePath("trial.ini").toStdString();
    // The copy starts with the whole present file, so keys this page does not show are kept and
    // take part in the checks below.
    if (const int failed = ReplaceByRename(trial, WholeFile(path_), 0644); failed != 0) {
        return refuse(
            Utf8(settings_texts::kBadFile).arg(QString::fromLocal8Bit(std::strerror(failed))));
    }
    auto write = [&](const char* section, const char* key, const std::string& value) {
        // A key the file lacks stays out of it while its field is empty (the default).
        const bool present = ReadSettingText(section, key, "\x01", trial) != "\x01";
        // A key the file already has is written even when its field is empty, so clearing a field
        // does replace the old value.
        if (value.empty() && !present) return true;
        return WritePrivateProfileString(section, key, value, trial);
    };
    // The && chain stops at the first failed write. A limit of 0 is written as an empty text, so
    // typing 0 and leaving the field empty come to the same.
    bool written = write("DATA", "HISTORY", history.toStdString()) &&
                   write("DATA", "STAMP", stamp) &&
                   write("DATA", "SENDLIMIT", sendLimit != 0 ? std::to_string(sendLimit) : "") &&
                   write("RELAY", "PAIRPEER", pairPeer_->isChecked() ? "1" : "");
    for (int n : {1, 2}) {
        written = written &&
                  write(ChannelSection(n), "RETRY",
                        retry[n - 1] != 0 ? std::to_string(retry[n - 1]) : "") &&
                  write(ChannelSection(n), "BIND", bind[n - 1]) &&
                  write(ChannelSection(n), "ALLOW", allow[n - 1]);
        const auto field = [](QLineEdit* edit) {
            return Utf8ToCp932(edit->text().trimmed().toStdString());
        };
        // These texts have not been checked so far. The frame, the decoder and the TLS set-up are
        // judged from the copy further down.
        written = written && write(ChannelSection(n), "FRAME", field(frame_[n - 1])) &&
                  write(ChannelSection(n), "DECODE", field(decode_[n - 1])) &&
                  write(ChannelSection(n), "TLS", tls_[n - 1]->isChecked() ? "1" : "") &&
                  write(ChannelSection(n), "VERIFY", noVerify_[n - 1]->isChecked() ? "0" : "");
        for (std::size_t i = 0; i < std::size(kTlsFields); ++i) {
            written =
                written && write(ChannelSection(n), kTlsFields[i].key, field(tlsKeys_[n - 1][i]));
        }
    }
    // Up to this point just the copy has been written, so a failure costs nothing but the attempt.
    if (!written) return refuse(Utf8(settings_texts::kBadFile).arg(QString()));
    // Each channel as it would open: its framing, its decoder and its TLS set-up.
    const RunSettings run = RunSettings::From(FileWindow(trial));
    // `run` comes from the whole copy, so settings from outside this page count too, such as
    // whether the channel is serial.
    for (int n : {1, 2}) {
        const ChannelRun& channel = run.Of(n);
        const auto channelRefused = [&](const std::string& why) {
            return refuse(Utf8(settings_texts::kBadChannel)
                              .arg(n)
                              .arg(QString::fromStdString(Cp932ToUtf8(why))));
        };
        if (!channel.badFrame.empty()) return channelRefused(BadFaultText(channel.badFrame));
        if (!channel.badDecode.empty()) return channelRefused(channel.badDecode);
        std::string error;
        // The TLS set-up is made just to learn whether it can be, and is not kept. A serial
        // channel is passed over even when its TLS box is checked.
        if (channel.tls && !channel.serial && !MakeChannelTls(channel, &error)) {
            return channelRefused(error);
        }
    }
    // The counts are compared, so findings the file had before do not block a save: with 2 before,
    // 2 still pass and 3 are refused. The message shows the last one in the list.
    if (SettingsFileWarnings(trial).size() > SettingsFileWarnings(path_).size()) {
        const auto found = SettingsFileWarnings(trial);
        return refuse(QString::fromStdString(found.back()));
    }
    // The first and only change to the real file. If it fails, values_ still holds what it held
    // before.
    if (const int failed = ReplaceByRename(path_, WholeFile(trial), 0644); failed != 0) {
        return refuse(
            Utf8(settings_texts::kBadFile).arg(QString::fromLocal8Bit(std::strerror(failed))));
    }
    // The window's values as the file now says, so that its own writing keeps them.
    values_.sendLimit = sendLimit;
    values_.pairPeer = pairPeer_->isChecked() ? 1 : 0;
    for (int n : {1, 2}) values_.Retry(n) = retry[n - 1];
    // Read back from the file just written instead of being copied from the fields, so values_
    // gets them as the file's readers understand them.
    ReadServerAccessSettings(values_, path_);
    ReadFramingSettings(values_, path_);
    // Removes the red of an earlier refusal before the success text is shown.
    status_->setStyleSheet(QString());
    status_->setText(Utf8(settings_texts::kSaved));
    return true;
}

}  // namespace kavrel

#include "ui/AnswerWindow.h"

#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "platform/Cp932.h"
#include "platform/FileWriting.h"
#include "platform/IniFile.h"
#include "relay/RelayControl.h"
#include "traffic/ByteNotation.h"
#include "ui/AnswerTexts.h"
#include "ui/ReplayPage.h"

namespace kavrel {

using answer_texts::kColumns;

namespace {

constexpr int kColumnCount = static_cast<int>(std::size(kColumns));

QString Utf8(const char* text) {
    return QString::fromUtf8(text);
}
QString FromCp932(std::string_view text) {
    return QString::fromStdString(Cp932ToUtf8(text));
}

// The number of a [RULEn] section, 0 for any other.
int RuleNumber(const std::string& section) {
    if (section.size() <= 4 || !SameProfileName(section.substr(0, 4), "RULE")) return 0;
    int number = 0;
    for (char c : section.substr(4)) {
        if (c < '0' || c > '9' || number > 999) return 0;
        number = number * 10 + (c - '0');
    }
    return number;
}

// Each rule's keys as the file holds them, by number.
std::map<int, std::map<std::string, std::string>> RawRules(const std::string& path) {
    std::map<int, std::map<std::string, std::string>> rules;
    int error = 0;
    const auto entries = ReadPrivateProfileEntries(path, error);
    if (!entries) return rules;
    for (const IniEntry& entry : *entries) {
        const int number = RuleNumber(entry.section);
        if (number == 0) continue;
        auto& keys = rules[number];
        if (entry.key.empty()) continue;
        std::string key = entry.key;
        for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        keys.emplace(key, entry.value);
    }
    return rules;
}

// The same rules, as the file gives them (counts aside).
bool SameRules(const std::vector<AnswerRule>& a, const std::vector<AnswerRule>& b) {
    auto key = [](const AnswerRule& r) {
        return std::tie(r.number, r.on, r.channel, r.matchText, r.regexText, r.answerText,
                        r.delayMs, r.mode, r.when, r.frameText, r.form.ending, r.form.check);
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](const AnswerRule& x, const AnswerRule& y) { return key(x) == key(y); });
}

// The file's line of the key a reading error names ("[RULE2] REGEX: ..."); 0 when unknown.
int ErrorLine(const std::string& path, const std::string& error) {
    const std::size_t close = error.find("] ");
    const std::size_t colon = error.find(':', close);
    if (error.rfind("[RULE", 0) != 0 || close == std::string::npos || colon == std::string::npos) {
        return 0;
    }
    const int number = RuleNumber(error.substr(1, close - 1));
    const std::string key = error.substr(close + 2, colon - close - 2);
    int failed = 0;
    const auto entries = ReadPrivateProfileEntries(path, failed);
    if (!entries) return 0;
    int line = 0;
    for (const IniEntry& entry : *entries) {
        if (RuleNumber(entry.section) != number) continue;
        if (entry.key.empty() && line == 0) line = entry.line;  // the section, at least
        if (!entry.key.empty() && SameProfileName(entry.key, key)) return entry.line;
    }
    return line;
}

}  // namespace

AnswerWindow::AnswerWindow(RelayControl& relay, LoopHandOver& offLoop, LogSink& log,
                           std::string rulesPath, std::function<void()> changed, QWidget* parent)
    : QWidget(parent),
      relay_(relay),
      log_(log),
      path_(std::move(rulesPath)),
      changed_(std::move(changed)) {
    setWindowTitle(Utf8(answer_texts::kWindowTitle));
    setWindowFlag(Qt::Window);
    auto* layout = new QVBoxLayout(this);
    pages_ = new QTabWidget(this);
    layout->addWidget(pages_);
    pages_->addTab(MakeRulesPage(), Utf8(answer_texts::kRulesTab));
    replay_ = new ReplayPage(relay_, offLoop, path_, changed_, [this](const std::string& saved) {
        if (saved == path_) Reload();
    });
    pages_->addTab(replay_, Utf8(answer_texts::kReplayTab));
    resize(900, 480);
    Reload();
}

QWidget* AnswerWindow::MakeRulesPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    file_ = new QLabel(page);
    file_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(file_);
    table_ = new QTableWidget(0, kColumnCount, page);
    table_->setObjectName("rules");
    QStringList headings;
    for (const auto& column : kColumns) headings << Utf8(column.heading);
    table_->setHorizontalHeaderLabels(headings);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(table_, &QTableWidget::itemChanged, this,
            [this](QTableWidgetItem* item) { CellEdited(item); });
    layout->addWidget(table_, 1);
    status_ = new QLabel(page);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);
    warnings_ = new QLabel(page);
    warnings_->setWordWrap(true);
    warnings_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    warnings_->setStyleSheet("color: red");
    warnings_->hide();
    layout->addWidget(warnings_);
    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(Utf8(answer_texts::kAdd), page);
    auto* remove = new QPushButton(Utf8(answer_texts::kRemove), page);
    auto* reload = new QPushButton(Utf8(answer_texts::kReload), page);
    connect(add, &QPushButton::clicked, this, [this] { AddRule(); });
    connect(remove, &QPushButton::clicked, this, [this] { RemoveSelectedRule(); });
    connect(reload, &QPushButton::clicked, this, [this] { Reload(); });
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addWidget(reload);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    auto* test = new QHBoxLayout;
    test->addWidget(new QLabel(Utf8(answer_texts::kTestLabel), page));
    testChannel_ = new QComboBox(page);
    for (int n : {1, 2}) testChannel_->addItem(Utf8(answer_texts::kChannelItem).arg(n), n);
    test->addWidget(testChannel_);
    testInput_ = new QLineEdit(page);
    testInput_->setPlaceholderText(Utf8(answer_texts::kTestPlaceholder));
    test->addWidget(testInput_, 1);
    layout->addLayout(test);
    testResult_ = new QLabel(page);
    testResult_->setWordWrap(true);
    testResult_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(testResult_);
    connect(testInput_, &QLineEdit::textChanged, this, [this] { ShowTest(); });
    connect(testChannel_, &QComboBox::currentIndexChanged, this, [this] { ShowTest(); });
    return page;
}

void AnswerWindow::Reload() {
    loading_ = true;
    file_->setText(
        Utf8(answer_texts::kFile).arg(QFile::decodeName(QByteArray::fromStdString(path_))));
    const auto raw = RawRules(path_);
    table_->setRowCount(0);
    numbers_.clear();
    for (const auto& [number, keys] : raw) {
        const int row = table_->rowCount();
        table_->insertRow(row);
        numbers_.push_back(number);
        table_->setVerticalHeaderItem(row, new QTableWidgetItem(QString("RULE%1").arg(number)));
        for (int column = 0; column < kColumnCount; ++column) {
            const auto found = keys.find(kColumns[column].key);
            const std::string value = found == keys.end() ? std::string() : found->second;
            auto* item = new QTableWidgetItem;
            if (column == 0) {
                item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
                item->setCheckState(value == "1" ? Qt::Checked : Qt::Unchecked);
            } else {
                item->setText(FromCp932(value));
            }
            table_->setItem(row, column, item);
        }
    }
    table_->resizeColumnsToContents();
    // A long answer must not push the columns after it out of sight; its cell shows it whole
    // while it is edited.
    for (int column = 0; column < kColumnCount; ++column) {
        table_->setColumnWidth(column, std::min(table_->columnWidth(column), 240));
    }
    loading_ = false;
    // Applied again only when the file says something else than the relay runs on, so that
    // opening the window keeps the rules' counts.
    RulesFile file = ReadRulesFile(path_);
    if (!file.Ok() || !SameRules(file.rules, relay_.AnswerRules())) {
        file = ApplyRulesFile(relay_, log_, path_);
        if (changed_) changed_();
    }
    readable_ = file.Ok();
    ShowWarnings(file.warnings);
    if (!readable_) {
        status_->setStyleSheet("color: red");
        const int line = ErrorLine(path_, file.error);
        QString where;
        if (line > 0) where = Utf8(answer_texts::kLine).arg(line);
        status_->setText(Utf8(answer_texts::kRulesOff).arg(where + FromCp932(file.error)));
    } else {
        status_->setStyleSheet(QString());
        const auto on = std::count_if(file.rules.begin(), file.rules.end(),
                                      [](const AnswerRule& rule) { return rule.on; });
        status_->setText(raw.empty() && !std::filesystem::exists(path_)
                             ? Utf8(answer_texts::kNoFile)
                             : Utf8(answer_texts::kApplied).arg(file.rules.size()).arg(on));
    }
    ShowTest();
}

void AnswerWindow::ShowWarnings(const std::vector<RulesWarning>& warnings) {
    RulesWarningTexts texts;
    texts.unknownSection = answer_texts::kWarnUnknownSection;
    texts.ruleNumber = answer_texts::kWarnRuleNumber;
    texts.keyOutside = answer_texts::kWarnKeyOutside;
    texts.unknownKey = answer_texts::kWarnUnknownKey;
    texts.lineNotRead = answer_texts::kWarnLineNotRead;
    texts.lineInRule = answer_texts::kWarnLineInRule;
    QStringList lines;
    for (const RulesWarning& warning : warnings) {
        lines << Utf8(answer_texts::kLine).arg(warning.line) +
                     QString::fromStdString(RulesWarningText(warning, texts));
    }
    warnings_->setText(lines.join('\n'));
    warnings_->setVisible(!lines.isEmpty());
}

void AnswerWindow::CellEdited(QTableWidgetItem* item) {
    if (loading_) return;
    const int row = item->row();
    const int column = item->column();
    if (row < 0 || row >= static_cast<int>(numbers_.size())) return;
    const std::string section = "RULE" + std::to_string(numbers_[static_cast<std::size_t>(row)]);
    const std::string value = column == 0 ? (item->checkState() == Qt::Checked ? "1" : "0")
                                          : Utf8ToCp932(item->text().toStdString());
    if (!WritePrivateProfileString(section, kColumns[column].key, value, path_)) {
        Reload();
        status_->setStyleSheet("color: red");
        status_->setText(
            Utf8(answer_texts::kNotWritten).arg(Utf8(kColumns[column].key), FromCp932(value)));
        return;
    }
    // Posted: the table is rebuilt, and the item must outlive this signal.
    QMetaObject::invokeMethod(
        this, [this] { Reload(); }, Qt::QueuedConnection);
}

void AnswerWindow::AddRule() {
    const int number = numbers_.empty() ? 1 : numbers_.back() + 1;
    const std::string section = "RULE" + std::to_string(number);
    WritePrivateProfileString(section, "CHANNEL", "1", path_);
    WritePrivateProfileString(section, "MATCH", "PING<CR><LF>", path_);
    WritePrivateProfileString(section, "ANSWER", "+PONG<CR><LF>", path_);
    WritePrivateProfileString(section, "MODE", "ANSWER", path_);
    WritePrivateProfileString(section, "ON", "0", path_);
    Reload();
}

// The section's lines go, from its heading to the next heading; every other line stays.
void AnswerWindow::RemoveSelectedRule() {
    const int row = table_->currentRow();
    if (row < 0 || row >= static_cast<int>(numbers_.size())) return;
    const int number = numbers_[static_cast<std::size_t>(row)];
    int error = 0;
    const auto entries = ReadPrivateProfileEntries(path_, error);
    std::ifstream in;
    if (entries) {
        errno = 0;
        in.open(path_, std::ios::binary);
        error = in ? 0 : (errno != 0 ? errno : EIO);
    }
    if (error != 0) {
        status_->setStyleSheet("color: red");
        status_->setText(QString::fromLocal8Bit(std::strerror(error)));
        return;
    }
    std::map<int, bool> headings;  // line number → the heading of the rule that goes
    for (const IniEntry& entry : *entries) {
        if (entry.key.empty()) headings[entry.line] = RuleNumber(entry.section) == number;
    }
    std::string kept;
    std::string line;
    bool dropping = false;
    for (int at = 1; std::getline(in, line); ++at) {
        if (const auto heading = headings.find(at); heading != headings.end()) {
            dropping = heading->second;
        }
        if (!dropping) kept += line + "\n";
    }
    const int failed = ReplaceByRename(path_, kept, 0644);
    if (failed != 0) {
        status_->setStyleSheet("color: red");
        status_->setText(QString::fromLocal8Bit(std::strerror(failed)));
        return;
    }
    Reload();
}

void AnswerWindow::ShowTest() {
    const QString typed = testInput_->text();
    if (typed.isEmpty()) {
        testResult_->clear();
        return;
    }
    if (!readable_) {
        testResult_->setText(status_->text());
        return;
    }
    const NotationBytes message = ReadNotation(typed.toStdString(), NotationMode::Text);
    if (!message.Ok()) {
        testResult_->setText(QString::fromStdString(NotationErrorText(message.error)));
        return;
    }
    const int channel = testChannel_->currentData().toInt();
    const std::vector<AnswerRule>& rules = relay_.AnswerRules();
    int bounded = 0;  // the first rule whose match reached the bound, as the relay has none hit
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const AnswerRule& rule = rules[i];
        if (!rule.on || rule.channel != channel) continue;
        MatchEnd end = MatchEnd::Miss;
        const auto hit =
            MatchRule(rule, i, message.bytes.data(), message.bytes.size(), scratch_, &end);
        if (end == MatchEnd::Bounded && bounded == 0) bounded = rule.number;
        if (!hit) continue;
        const std::uint64_t counter = i < relay_.RuleHits().size() ? relay_.RuleHits()[i] + 1 : 1;
        const NotationBytes answer = ComposeAnswer(rule, *hit, counter);
        if (!answer.Ok()) {
            testResult_->setText(Utf8(answer_texts::kTestNoAnswer)
                                     .arg(rule.number)
                                     .arg(QString::fromStdString(NotationErrorText(answer.error))));
            return;
        }
        QString text = Utf8(answer_texts::kTestHit)
                           .arg(rule.number)
                           .arg(QString::fromStdString(
                               WriteNotation(answer.bytes.data(), answer.bytes.size())));
        if (rule.when == AnswerRule::When::Absent) text += Utf8(answer_texts::kTestHitAbsent);
        testResult_->setText(text);
        return;
    }
    testResult_->setText(bounded != 0 ? Utf8(answer_texts::kTestBounded).arg(bounded)
                                      : Utf8(answer_texts::kTestMiss));
}

}  // namespace kavrel

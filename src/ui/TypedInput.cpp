#include "ui/TypedInput.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>
#include <iterator>

#include "ui/FlowLayout.h"
#include "ui/SendTexts.h"

namespace kavrel {
namespace {

QString T(const char* text) {
    return QString::fromUtf8(text);
}

constexpr Ending kEndings[] = {Ending::None, Ending::Cr, Ending::Lf, Ending::CrLf, Ending::Etx};
constexpr const char* kEndingTexts[] = {nullptr, "CR", "LF", "CR LF", "ETX"};
constexpr Check kChecks[] = {Check::None, Check::Sum8,        Check::Lrc,
                             Check::Xor,  Check::Crc16Modbus, Check::Crc16CcittFalse,
                             Check::Crc32};
constexpr const char* kCheckTexts[] = {
    nullptr, "SUM8", "LRC", "XOR (BCC)", "CRC-16/MODBUS", "CRC-16/CCITT-FALSE", "CRC-32"};

}  // namespace

TypedInput::TypedInput()
    : line_(new QLineEdit),
      mode_(new QComboBox),
      ending_(new QComboBox),
      check_(new QComboBox),
      checkAsHex_(new QCheckBox(T(send_texts::kCheckAsHex))) {
    mode_->addItems({T(send_texts::kText), T(send_texts::kHex)});
    for (const char* text : kEndingTexts) ending_->addItem(text ? T(text) : T(send_texts::kNone));
    for (const char* text : kCheckTexts) check_->addItem(text ? T(text) : T(send_texts::kNone));
    line_->setToolTip(T(send_texts::kInputTip));
    line_->setClearButtonEnabled(true);
}

QLayout* TypedInput::FormRow() const {
    // Each label with its drop-down; the pairs wrap where the page is narrow.
    auto* form = new FlowLayout;
    const auto pair = [form](const char* label, QWidget* control) {
        auto* both = new QHBoxLayout;
        both->addWidget(new QLabel(T(label)));
        both->addWidget(control);
        form->addLayout(both);
    };
    pair(send_texts::kMode, mode_);
    pair(send_texts::kEnding, ending_);
    pair(send_texts::kCheck, check_);
    form->addWidget(checkAsHex_);
    return form;
}

TypedForm TypedInput::Form() const {
    TypedForm form;
    form.mode = mode_->currentIndex() == 1 ? NotationMode::Hex : NotationMode::Text;
    form.ending = kEndings[std::max(0, ending_->currentIndex())];
    form.check = kChecks[std::max(0, check_->currentIndex())];
    form.checkForm = checkAsHex_->isChecked() ? CheckForm::Hex : CheckForm::Bytes;
    return form;
}

void TypedInput::ShowForm(const TypedForm& form) {
    mode_->setCurrentIndex(form.mode == NotationMode::Hex ? 1 : 0);
    for (int i = 0; i < static_cast<int>(std::size(kEndings)); ++i) {
        if (kEndings[i] == form.ending) ending_->setCurrentIndex(i);
    }
    for (int i = 0; i < static_cast<int>(std::size(kChecks)); ++i) {
        if (kChecks[i] == form.check) check_->setCurrentIndex(i);
    }
    checkAsHex_->setChecked(form.checkForm == CheckForm::Hex);
}

bool TypedInput::ShowOutcome(const TypedOutcome& outcome, const TypedTarget& target,
                             const QString& text, QLabel* message) const {
    // Red when nothing went out: a block no receiver took is a failure too.
    const bool went = outcome.kind == TypedOutcome::Kind::Sent && outcome.receivers > 0;
    message->setStyleSheet(went ? QString() : QString("color: #b00000"));
    switch (outcome.kind) {
        case TypedOutcome::Kind::Sent: {
            QString told;
            if (outcome.receivers > 0) {
                told = T(send_texts::kSent)
                           .arg(static_cast<qulonglong>(outcome.length))
                           .arg(outcome.receivers);
            }
            if (outcome.refused > 0) told += T(send_texts::kRefused).arg(outcome.refused);
            message->setText(told);
            return true;
        }
        case TypedOutcome::Kind::Malformed: {
            message->setText(QString::fromStdString(NotationErrorText(outcome.error)));
            // The character named, selected in the line when it is the line's.
            if (outcome.error.position > 0 && text == line_->text()) {
                // Positions count characters; the line counts UTF-16 units.
                const QList<uint> characters = text.toUcs4();
                const auto before = static_cast<qsizetype>(outcome.error.position - 1);
                if (before <= characters.size()) {
                    const int start = static_cast<int>(
                        QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                                          before)
                            .size());
                    line_->setFocus();
                    line_->setSelection(start, 1);
                }
            }
            return false;
        }
        case TypedOutcome::Kind::UnknownConnection:
            message->setText(T(send_texts::kGone));
            return false;
        case TypedOutcome::Kind::NoReceiver:
            message->setText(T(send_texts::kNoReceiver).arg(target.channel));
            return false;
    }
    return false;
}

}  // namespace kavrel

/*
 * Shows the counters of two channels side by side in a read-only table. kRows ties each table row
 * to a member of ChannelCounters, the constructor creates a cell for every row and column, and
 * Show then only rewrites their texts. Show relies on those cells, so none may be taken out.
 */
#include "ui/ChannelTotalsView.h"

#include <QHeaderView>
#include <QLocale>
#include <iterator>

#include "ui/StatusTexts.h"

namespace kavrel {
namespace {

// In the order of status_texts::kTotalsRows.
constexpr std::uint64_t ChannelCounters::*kRows[] = {
    &ChannelCounters::connectionsNow,   &ChannelCounters::connectionsTotal,
    &ChannelCounters::bytesReceived,    &ChannelCounters::blocksReceived,
    &ChannelCounters::bytesSent,        &ChannelCounters::blocksSent,
    &ChannelCounters::sendErrors,       &ChannelCounters::peersRefused,
    &ChannelCounters::receiversDropped, &ChannelCounters::connectSuccesses,
    &ChannelCounters::connectFailures,
};
// Checks the lengths only: a new counter needs its label at the same position in kTotalsRows, or
// numbers appear beside the wrong heading.
static_assert(std::size(kRows) == std::size(status_texts::kTotalsRows));

}  // namespace

ChannelTotalsView::ChannelTotalsView(QWidget* parent)
    : QTableWidget(static_cast<int>(std::size(kRows)), 2, parent) {
    QStringList rows;
    for (const char* text : status_texts::kTotalsRows) rows << QString::fromUtf8(text);
    // Set before the minimum width is worked out below, which asks the vertical header for its
    // size with these labels in it.
    setVerticalHeaderLabels(rows);
    setHorizontalHeaderLabels({QString::fromUtf8(status_texts::kChannel).arg(1),
                               QString::fromUtf8(status_texts::kChannel).arg(2)});
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Room for the headings and two columns of large numbers.
    setMinimumWidth(verticalHeader()->sizeHint().width() +
                    2 * fontMetrics().horizontalAdvance(QStringLiteral("0,000,000,000,000")));
    for (int row = 0; row < rowCount(); ++row) {
        for (int column = 0; column < 2; ++column) {
            auto* item = new QTableWidgetItem(QStringLiteral("0"));
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            setItem(row, column, item);
        }
    }
}

void ChannelTotalsView::Show(const ChannelCounters& one, const ChannelCounters& two) {
    // Groups digits the same way whatever the system locale: 1234567 shows as 1,234,567.
    const QLocale numbers(QLocale::Japanese, QLocale::Japan);
    // Column 0 is channel one, in step with the headings.
    const ChannelCounters* channels[] = {&one, &two};
    for (int row = 0; row < rowCount(); ++row) {
        for (int column = 0; column < 2; ++column) {
            const QString text =
                numbers.toString(static_cast<qulonglong>(channels[column]->*kRows[row]));
            // Untouched items repaint nothing.
            if (item(row, column)->text() != text) item(row, column)->setText(text);
        }
    }
}

}  // namespace kavrel

/*
 * Turns one log line into plain text for reading its bytes. ByteViewText builds the heading from
 * the parsed head, the stamp and the timing, then walks the data block row by row; RowText decodes
 * the text column and Milliseconds formats the two times. A line without a block gets its head as
 * text under the heading instead of a dump.
 */
#include "ui/ByteViewText.h"

#include <QStringDecoder>

#include "log/LineFields.h"
#include "platform/Cp932.h"

namespace kavrel {
namespace {

// Each row is decoded alone, so a UTF-8 character whose bytes straddle two rows shows as dots in
// both.
QString RowText(const unsigned char* bytes, std::size_t length, ByteViewEncoding encoding) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes), length);
    QString text = encoding == ByteViewEncoding::Utf8
                       ? QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()))
                       : QString::fromStdString(Cp932ToUtf8(raw));
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::ReplacementCharacter) {
            c = u'.';
        }
    }
    return text;
}

QString Milliseconds(std::int64_t nanoseconds) {
    return QString::number(static_cast<double>(nanoseconds) / 1e6, 'f', 1) + " ms";
}

}  // namespace

QString ByteViewText(const LogLine& line, ByteViewEncoding encoding) {
    const LineFields fields = ReadLineFields(line.Head());
    const DataBlock* data = line.Data();
    QString text = QString::fromStdString(line.Stamp().Text(3));
    // Without an address the channel is left out too; channel 0 with an address shows as CH?.
    if (!fields.address.empty()) {
        text += fields.channel != 0 ? QString("  CH%1  ").arg(fields.channel) : QString("  CH?  ");
        text += QString::fromStdString(Cp932ToUtf8(fields.address)) + ":" +
                QString::fromStdString(std::string(fields.port));
    }
    if (data != nullptr) {
        text += QString("  %1 バイト").arg(data->Length());
    }
    // A negative time means there is none to show; zero still prints as 0.0 ms.
    if (line.Timing().reply >= 0) {
        text += "  応答 " + Milliseconds(line.Timing().reply);
    }
    if (line.Timing().sinceReceived >= 0) {
        text += "  前回受信から " + Milliseconds(line.Timing().sinceReceived);
    }
    text += '\n';
    if (data == nullptr) {
        return text + QString::fromStdString(Cp932ToUtf8(line.Head())) + '\n';
    }
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t row = 0; row < data->Length(); row += 16) {
        const std::size_t count = std::min<std::size_t>(16, data->Length() - row);
        QString hex;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < count) {
                const unsigned char byte = data->Bytes()[row + i];
                hex += QChar(kHex[byte >> 4]);
                hex += QChar(kHex[byte & 15]);
                hex += ' ';
            } else {
                // Pads a short last row: with 20 bytes the second row holds 4 and gets 12 blanks
                // of three, so the text column stays aligned.
                hex += "   ";
            }
            if (i == 7) hex += ' ';
        }
        text += QString("%1  ").arg(row, 6, 16, QChar('0')) + hex + ' ' +
                RowText(data->Bytes() + row, count, encoding) + '\n';
    }
    return text;
}

}  // namespace kavrel

#include "ui/ByteViewText.h"

#include <QStringDecoder>

#include "log/LineFields.h"
#include "log/LogFilter.h"
#include "platform/Cp932.h"
#include "traffic/ModbusDecode.h"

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

namespace {

// "[MBAP 00 01 00 00 00 06] [ユニット 01] [機能 03] [データ 00 64 00 02]", or for an RTU
// frame "[ユニット 01] [機能 03] [データ …] [CRC c5 cd]"; empty when the summary is no
// Modbus message's.
QString ModbusPartsText(const DataBlock& data, std::string_view decoded) {
    DecodedField fc;
    DecodedField unit;
    DecodedField tid;
    fc.key = "fc";
    unit.key = "unit";
    tid.key = "tid";
    if (!SummaryHas(decoded, fc) || !SummaryHas(decoded, unit)) return {};
    const bool tcp = SummaryHas(decoded, tid);
    ModbusParts parts;
    if (!ModbusPartsOf(data.Length(), tcp, parts)) return {};
    auto bytes = [&](const char* name, std::size_t from, std::size_t to) {
        if (from >= to) return QString();
        constexpr std::size_t kMost = 32;  // a long data part is cut, with its length
        QString text = QString("[%1").arg(QString::fromUtf8(name));
        for (std::size_t i = from; i < to && i < from + kMost; ++i) {
            text += QString(" %1").arg(data.Bytes()[i], 2, 16, QChar('0'));
        }
        if (to - from > kMost) text += QString(" … %1 バイト").arg(to - from);
        return text + "] ";
    };
    QString text = tcp ? "Modbus/TCP: " : "Modbus RTU: ";
    text += bytes("MBAP", parts.header, parts.unit);
    text += bytes("ユニット", parts.unit, parts.function);
    text += bytes("機能", parts.function, parts.data);
    text += bytes("データ", parts.data, parts.crc);
    text += bytes("CRC", parts.crc, parts.end);
    return text.trimmed() + '\n';
}

}  // namespace

QString ByteViewText(const LogLine& line, ByteViewEncoding encoding, std::string_view decoded) {
    const LineFields fields = ReadLineFields(line.Head());
    const DataBlock* data = line.Data();
    QString text = QString::fromStdString(line.Stamp().Text(3));
    if (!fields.address.empty()) {
        text += fields.channel != 0 ? QString("  CH%1  ").arg(fields.channel) : QString("  CH?  ");
        text += QString::fromStdString(Cp932ToUtf8(fields.address)) + ":" +
                QString::fromStdString(std::string(fields.port));
    }
    if (data != nullptr) {
        text += QString("  %1 バイト").arg(data->Length());
    }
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
                hex += "   ";
            }
            if (i == 7) hex += ' ';
        }
        text += QString("%1  ").arg(row, 6, 16, QChar('0')) + hex + ' ' +
                RowText(data->Bytes() + row, count, encoding) + '\n';
    }
    if (!decoded.empty()) {
        text += "解析: " + QString::fromStdString(Cp932ToUtf8(decoded)).trimmed() + '\n';
        text += ModbusPartsText(*data, decoded);
    }
    return text;
}

}  // namespace kavrel

/*
 * Checks the text notation for bytes in both directions, and the composing of typed text into the
 * bytes to send. The first tests chain Written into Read, so the writer and the reader must agree
 * on single bytes, on pairs and on random blocks. Fixed texts and a table of malformed inputs then
 * pin what the reader takes and how it reports a fault; each malformed input also goes through
 * ComposeTyped, which must yield no bytes. The last tests settle the check values, where an ending
 * and a check go, the size limit and the names of both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "traffic/ByteNotation.h"
#include "traffic/TypedBytes.h"

namespace kavrel {
namespace {

using Bytes = std::vector<unsigned char>;

// A failed read is reported but does not stop the test: EXPECT_TRUE goes on to the return, and the
// caller's comparison runs on whatever bytes came back.
Bytes Read(const std::string& text, NotationMode mode = NotationMode::Text) {
    const NotationBytes read = ReadNotation(text, mode);
    EXPECT_TRUE(read.Ok()) << text << ": " << NotationErrorText(read.error);
    return read.bytes;
}

std::string Written(const Bytes& bytes) {
    return WriteNotation(bytes.data(), bytes.size());
}

TEST(ByteNotation, EveryByteReadsBackAsItself) {
    for (unsigned value = 0; value < 256; ++value) {
        const Bytes one{static_cast<unsigned char>(value)};
        // 0x3C shows why the writer must escape: it is '<', which opens a group, so it is written
        // <3c> to read back as itself.
        EXPECT_EQ(Read(Written(one)), one) << "byte " << value << " written " << Written(one);
        // Between other text, and in both orders with every lead byte.
        const Bytes around{'A', static_cast<unsigned char>(value), 0x82,
                           static_cast<unsigned char>(value), 'z'};
        EXPECT_EQ(Read(Written(around)), around) << "byte " << value;
    }
}

TEST(ByteNotation, RandomBlocksReadBack) {
    // The fixed seed brings a failing block up again on the next run. The distribution draws int
    // because the standard allows it no character type.
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        // Lengths go from 1 to 40 and start over: round 39 gives 40, round 40 gives 1.
        Bytes block(static_cast<std::size_t>(round % 40 + 1));
        for (unsigned char& b : block) b = static_cast<unsigned char>(byte(random));
        EXPECT_EQ(Read(Written(block)), block) << Written(block);
    }
}

TEST(ByteNotation, ReadsTheLogsOwnText) {
    // As the log writes a block: mnemonics, groups, code page 932 text (here as UTF-8).
    EXPECT_EQ(Read("<STX>01RD<ETX><9f>"), (Bytes{0x02, '0', '1', 'R', 'D', 0x03, 0x9F}));
    EXPECT_EQ(Read("PING<CR><LF>"), (Bytes{'P', 'I', 'N', 'G', '\r', '\n'}));
    EXPECT_EQ(Read("<nul><Esc><3c><3C>"), (Bytes{0x00, 0x1B, '<', '<'}));
    EXPECT_EQ(Read("送信"), (Bytes{0x91, 0x97, 0x90, 0x4D}));
    // 91 97 becomes one character as a pair; 0D gets its mnemonic, while '<' and the lone A1
    // become lower-case hex groups.
    EXPECT_EQ(Written(Bytes{0x91, 0x97, '<', 0x0D, 0xA1}), "送<3c><CR><a1>");
    // NEC's row has the same characters as IBM's; only the code the converter gives back
    // is written as the character.
    EXPECT_EQ(Written(Bytes{0xED, 0x40}), "<ed>@");
}

TEST(ByteNotation, HexTakesTheCommonForms) {
    const Bytes expected{0x02, 0x41, 0xFF, 0x0D};
    // A 0x may stand before each byte or before a longer run, as in 0x0241.
    for (const char* text : {"0241ff0d", "02 41 FF 0d", "02,41,ff,0d", "02:41:ff:0d",
                             "0x02, 0x41, 0xFF, 0x0D", "0x0241 ff0d\n", "\t02  41,\r\n ff:0D"}) {
        EXPECT_EQ(Read(text, NotationMode::Hex), expected) << text;
    }
}

struct Malformed {
    const char* input;
    NotationMode mode;
    NotationFault fault;
    // Counted in characters from 1, not in bytes: in 送<CR>😀 the emoji is at 1 + 4 + 1 = 6, though
    // it starts at the eighth byte.
    std::size_t position;
    // One character, a whole group such as <STY>, a whole odd run such as 041, or a single byte
    // where the text is not UTF-8.
    std::string character;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Malformed; without it a failing case is printed as raw bytes.
void PrintTo(const Malformed& m, std::ostream* out) {
    *out << m.input;
}

class MalformedInput : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedInput, NamesTheCharacterAndSendsNothing) {
    const Malformed& m = GetParam();
    const NotationBytes read = ReadNotation(m.input, m.mode);
    EXPECT_EQ(read.error.fault, m.fault);
    EXPECT_EQ(read.error.position, m.position);
    EXPECT_EQ(read.error.character, m.character);
    const std::string text = NotationErrorText(read.error);
    EXPECT_EQ(text.rfind(std::to_string(m.position) + "文字目", 0), 0u) << text;
    // Asks for an ending too, so that CR LF appended after a failed read would show up as bytes.
    const NotationBytes composed = ComposeTyped(m.input, TypedForm{m.mode, Ending::CrLf});
    EXPECT_FALSE(composed.Ok());
    EXPECT_TRUE(composed.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedInput,
    testing::Values(Malformed{"a<b", NotationMode::Text, NotationFault::UnclosedGroup, 2, "<"},
                    Malformed{"ab<", NotationMode::Text, NotationFault::UnclosedGroup, 3, "<"},
                    Malformed{"<<STX>", NotationMode::Text, NotationFault::UnclosedGroup, 1, "<"},
                    Malformed{"x<STY>", NotationMode::Text, NotationFault::UnknownGroup, 2,
                              "<STY>"},
                    Malformed{"<0g>", NotationMode::Text, NotationFault::UnknownGroup, 1, "<0g>"},
                    Malformed{"<123>", NotationMode::Text, NotationFault::UnknownGroup, 1, "<123>"},
                    Malformed{"<>", NotationMode::Text, NotationFault::UnknownGroup, 1, "<>"},
                    Malformed{"送<CR>😀", NotationMode::Text, NotationFault::NotInCodePage, 6, "😀"},
                    Malformed{"ab\xff", NotationMode::Text, NotationFault::NotUtf8, 3, "\xff"},
                    Malformed{"\xe3\x81", NotationMode::Text, NotationFault::NotUtf8, 1, "\xe3"},
                    Malformed{"\xc0\xaf", NotationMode::Text, NotationFault::NotUtf8, 1, "\xc0"},
                    Malformed{"02 4g", NotationMode::Hex, NotationFault::NotHexDigit, 5, "g"},
                    Malformed{"02 041", NotationMode::Hex, NotationFault::OddDigits, 4, "041"},
                    Malformed{"0x2", NotationMode::Hex, NotationFault::OddDigits, 1, "2"},
                    Malformed{"02 0x", NotationMode::Hex, NotationFault::OddDigits, 4, "0x"},
                    Malformed{"02-03", NotationMode::Hex, NotationFault::NotHexDigit, 3, "-"},
                    Malformed{"02 送", NotationMode::Hex, NotationFault::NotHexDigit, 4, "送"}));

// The simple checks can be followed by hand: the nine digits add up to 0x1DD, so Sum8 keeps 0xDD,
// and Lrc is its two's complement, 0x100 - 0xDD = 0x23.
TEST(TypedBytes, ChecksAgainstTheirPublishedCheckValues) {
    const std::string input = "123456789";
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    const struct {
        Check check;
        std::uint32_t value;
    } cases[] = {
        {Check::Sum8, 0xDD},
        {Check::Lrc, 0x23},
        {Check::Xor, 0x31},
        {Check::Crc16Modbus, 0x4B37},
        {Check::Crc16CcittFalse, 0x29B1},
        {Check::Crc32, 0xCBF43926},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckValue(c.check, bytes, input.size()), c.value) << CheckName(c.check);
    }
}

TEST(TypedBytes, EndingAndCheckInTheirPlaces) {
    // The ending's place depends on its kind: ETX goes before the check and is counted in it,
    // while CR LF follows the check and is left out of it.
    const auto compose = [](const char* text, Ending ending, Check check, CheckForm form) {
        const NotationBytes typed =
            ComposeTyped(text, TypedForm{NotationMode::Text, ending, check, form});
        EXPECT_TRUE(typed.Ok()) << NotationErrorText(typed.error);
        return typed.bytes;
    };
    // STX ... ETX then the LRC over all of them: they add up to 0xFC.
    EXPECT_EQ(compose("<STX>01RD", Ending::Etx, Check::Lrc, CheckForm::Bytes),
              (Bytes{0x02, '0', '1', 'R', 'D', 0x03, 0x04}));
    // Modbus RTU: the CRC low byte first.
    EXPECT_EQ(compose("123456789", Ending::None, Check::Crc16Modbus, CheckForm::Bytes),
              (Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x37, 0x4B}));
    // The check as ASCII hex, then the line's end.
    EXPECT_EQ(compose("123456789", Ending::CrLf, Check::Crc16CcittFalse, CheckForm::Hex),
              (Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '2', '9', 'B', '1', '\r', '\n'}));
    EXPECT_EQ(compose("A", Ending::Lf, Check::Crc32, CheckForm::Bytes).size(), 1u + 4u + 1u);
    EXPECT_EQ(compose("", Ending::Cr, Check::None, CheckForm::Bytes), (Bytes{'\r'}));
}

TEST(TypedBytes, NothingOrTooMuchIsRefused) {
    EXPECT_EQ(ComposeTyped("", TypedForm{}).error.fault, NotationFault::NothingToSend);
    // Two hex digits make one byte, so this is exactly one byte over the limit.
    const std::string large((kLargestTypedBlock + 1) * 2, 'a');
    const NotationBytes tooLong = ComposeTyped(large, TypedForm{NotationMode::Hex});
    EXPECT_EQ(tooLong.error.fault, NotationFault::TooLong);
    EXPECT_TRUE(tooLong.bytes.empty());
}

TEST(TypedBytes, NamesReadBack) {
    for (Ending e : {Ending::None, Ending::Cr, Ending::Lf, Ending::CrLf, Ending::Etx}) {
        EXPECT_EQ(EndingNamed(EndingName(e)), e);
    }
    for (Check c : {Check::None, Check::Sum8, Check::Lrc, Check::Xor, Check::Crc16Modbus,
                    Check::Crc16CcittFalse, Check::Crc32}) {
        EXPECT_EQ(CheckNamed(CheckName(c)), c);
    }
    // Lookup also takes lower case and the alias BCC, but a mere beginning such as CRC names
    // nothing.
    EXPECT_EQ(CheckNamed("crc16modbus"), Check::Crc16Modbus);
    EXPECT_EQ(CheckNamed("BCC"), Check::Xor);
    EXPECT_FALSE(CheckNamed("CRC"));
    EXPECT_FALSE(EndingNamed("CRLF2"));
}

}  // namespace
}  // namespace kavrel

/*
 * Fills two look-up tables from the codec once, one for single bytes and one for pairs of lead and
 * trail byte, then converts by copying entries. The constructor and Append must agree on the
 * indexing: LeadPlace for the lead, the distance from kFirstTrail for the trail. Append does not
 * test pairs for validity, since every place it can reach has been filled.
 */
#include "log/Cp932Utf8Table.h"

#include "platform/Cp932.h"
#include "platform/Cp932Codec.h"

namespace kavrel {
namespace {

// 0x81-0x9F are places 0-30, 0xE0-0xFC places 31-59.
int LeadPlace(unsigned char lead) {
    // Call only after IsLeadByte: 0xE0 gives 31, but 0xA0 would give -33, outside pairs_.
    return lead <= 0x9F ? lead - 0x81 : lead - 0xE0 + 31;
}

}  // namespace

Cp932Utf8Table::Cp932Utf8Table() {
    Cp932Codec codec;
    auto fill = [&codec](Character& character, std::string_view bytes) {
        std::string utf8 = codec.ToUtf8(bytes);
        if (utf8.empty() || utf8.size() > sizeof character.bytes) {
            utf8 = "\xEF\xBF\xBD";  // not expected from the code page; shown as unknown
        }
        character.length = static_cast<unsigned char>(utf8.size());
        utf8.copy(character.bytes, utf8.size());
    };
    for (int byte = 0; byte < 256; ++byte) {
        const char one = static_cast<char>(byte);
        // Lead bytes get a single entry too, for when no trail byte follows.
        fill(single_[byte], std::string_view(&one, 1));
        if (IsLeadByte(static_cast<unsigned char>(byte))) {
            for (int trail = kFirstTrail; trail < 256; ++trail) {
                const char two[] = {one, static_cast<char>(trail)};
                fill(pairs_[LeadPlace(static_cast<unsigned char>(byte))][trail - kFirstTrail],
                     std::string_view(two, 2));
            }
        }
    }
}

void Cp932Utf8Table::Append(std::string& out, std::string_view cp932) const {
    const std::size_t size = cp932.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char byte = static_cast<unsigned char>(cp932[i]);
        if (byte < 0x80) {
            // A run of ASCII goes over in one piece.
            std::size_t end = i + 1;
            while (end < size && static_cast<unsigned char>(cp932[end]) < 0x80) {
                ++end;
            }
            out.append(cp932.data() + i, end - i);
            i = end;
            continue;
        }
        const Character* character = &single_[byte];
        std::size_t width = 1;
        // The length test guards the read of the next byte. For 0x83 0x41 the entry is
        // pairs_[2][1] and both bytes are used up, so the trail 0x41 is not taken for an ASCII
        // letter.
        if (IsLeadByte(byte) && i + 1 < size &&
            static_cast<unsigned char>(cp932[i + 1]) >= kFirstTrail) {
            // A lead byte before a control byte stands alone, as the converter has it.
            character =
                &pairs_[LeadPlace(byte)][static_cast<unsigned char>(cp932[i + 1]) - kFirstTrail];
            width = 2;
        }
        out.append(character->bytes, character->length);
        i += width;
    }
}

}  // namespace kavrel

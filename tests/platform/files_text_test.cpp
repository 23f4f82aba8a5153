// UTF-16 to UTF-8: valid text, broken surrogates, and a buffer too small.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case gives UTF-16 units, the room for output and the UTF-8 expected, and ConvertsOrRefuses
// runs once per case. A refusal is expected both for unpaired surrogates and for output that does
// not fit whole. The case's name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct Conversion {
    const char* name;
    std::u16string units;
    size_t out_size;
    std::optional<std::string> utf8; // nothing: refused
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Conversion.
void PrintTo(const Conversion& c, std::ostream* out) {
    *out << c.name;
}

class FilesUtf16 : public ::testing::TestWithParam<Conversion> {};

TEST_P(FilesUtf16, ConvertsOrRefuses) {
    const Conversion& c = GetParam();
    // The extra bytes also keep out.data() pointing at real storage when out_size is 0.
    std::string out(c.out_size + 8, '#'); // room past out_size shows any write beyond it
    std::optional<size_t> length =
        platform_utf16_to_utf8(c.units.data(), c.units.size(), out.data(), c.out_size);
    // Must end the test on a mismatch, since length is dereferenced below whenever the case
    // expects text.
    ASSERT_EQ(length.has_value(), c.utf8.has_value());
    if (c.utf8) {
        EXPECT_EQ(out.substr(0, *length), *c.utf8);
    }
    // Checked after refusals too: in "pair_cut" the character needs 4 bytes, has room for 3, and
    // the fourth must not spill over.
    EXPECT_EQ(out.substr(c.out_size), std::string(8, '#')) << "wrote past out_size";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilesUtf16,
    ::testing::Values(
        Conversion{"empty", u"", 4, ""}, Conversion{"ascii", u"Tarnwick", 16, "Tarnwick"},
        Conversion{"two_bytes", u"\u00e9", 4, "\xC3\xA9"},
        Conversion{"three_bytes", u"\u20ac\uffff", 8, "\xE2\x82\xAC\xEF\xBF\xBF"},
        Conversion{"surrogate_pair", u"\U0001F600", 4, "\xF0\x9F\x98\x80"},
        Conversion{"zero_unit_is_text", std::u16string(u"a\0b", 3), 4, std::string("a\0b", 3)},
        Conversion{"exact_fit", u"\u00e9a", 3,
                   "\xC3\xA9"
                   "a"},
        Conversion{"high_at_end", std::u16string(1, u'\xD83D'), 8, std::nullopt},
        Conversion{"high_then_letter", std::u16string({u'\xD83D', u'a'}), 8, std::nullopt},
        Conversion{"two_highs", std::u16string({u'\xD83D', u'\xD83D'}), 8, std::nullopt},
        Conversion{"low_alone", std::u16string({u'a', u'\xDE00'}), 8, std::nullopt},
        Conversion{"low_then_high", std::u16string({u'\xDE00', u'\xD83D'}), 8, std::nullopt},
        Conversion{"one_byte_short", u"abc", 2, std::nullopt},
        Conversion{"multibyte_cut", u"a\u00e9", 2, std::nullopt},
        Conversion{"pair_cut", u"\U0001F600", 3, std::nullopt},
        Conversion{"no_room", u"a", 0, std::nullopt}),
    [](const ::testing::TestParamInfo<Conversion>& param) { return param.param.name; });

} // namespace

// Signatures written in the source become the records the resolver reads,
// and the checking tool tells the ways a signature can fail apart.
#include "built_image.h"
#include "check.h"

#include "game/signatures/bridge.h"
#include "game/signatures/players.h"
#include "game/signatures/ui.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Pins how signature text is parsed and how a finished signature is looked up. Static assertions
// check the parser while compiling, so a change to the record fails the build rather than a run.
// The first test then walks the signature table for naming and shape. The second grows one layout
// step by step, rebuilds the image after each step and compares the text describe_resolution
// returns.
constexpr PatternSignature parsed = pattern_signature("48 8b ?? 05 ? ff", {Adv(-3), Val4(0x68)});
static_assert(parsed.pattern_length == 6);
static_assert(parsed.pattern[0].wildcard == 0 && parsed.pattern[0].value == 0x48);
static_assert(parsed.pattern[1].value == 0x8B);
static_assert(parsed.pattern[2].wildcard != 0 && parsed.pattern[4].wildcard != 0);
static_assert(parsed.pattern[5].value == 0xFF);
static_assert(!parsed.rejected);
static_assert(parsed.step_count == 2 && parsed.steps[0].kind == StepKind::adv &&
              parsed.steps[0].value == -3 && parsed.steps[1].kind == StepKind::val4 &&
              parsed.steps[1].value == 0x68);

// The step kinds keep their numbers: they are part of the record.
static_assert(static_cast<int>(StepKind::rel32) == 1 && static_cast<int>(StepKind::wtext) == 3 &&
              static_cast<int>(StepKind::val8) == 7 &&
              static_cast<int>(StepKind::adv_wcard) == 10 &&
              static_cast<int>(StepKind::func_start) == 11);

// Fills the pattern to its limit: each token takes three characters, two digits and a separator.
constexpr auto longest_text = [] {
    std::array<char, 3 * max_pattern_length> text{};
    for (size_t i = 0; i < max_pattern_length; ++i) {
        text[3 * i] = '9';
        text[3 * i + 1] = '0';
        // The last separator becomes the terminator, so the array is a C string without a trailing
        // space.
        text[3 * i + 2] = i + 1 == max_pattern_length ? '\0' : ' ';
    }
    return text;
}();
static_assert(pattern_signature(longest_text.data()).pattern_length == 256);

TEST(SignatureTables, EveryEntryIsNamedAndWellFormed) {
    std::set<std::string> names;
    for (const ModuleSignature& signature : module_signatures()) {
        const SignatureEntry& entry = signature.entry;
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(names.insert(entry.name).second) << "named twice";
        // Comparing the two null tests demands that exactly one of pattern and text is set; both
        // or neither fails.
        EXPECT_NE(entry.pattern == nullptr, entry.text == nullptr);
        std::string feature = entry.feature;
        EXPECT_TRUE(feature == "the game thread bridge" || feature == "player positions" ||
                    feature == "nameplate icons");
    }
    // Counts distinct names, so adding or removing a signature means changing this number.
    EXPECT_EQ(names.size(), 25u);
    EXPECT_EQ(std::strcmp(ui_layout_checks[0].name, "NameplateFloater::agent"), 0);
}

// The four outcomes, each on an image made for it.
TEST(CheckTool, TellsTheOutcomesApart) {
    // The fourth byte matches anything; the steps then move onto it and accept only 01. Bytes can
    // therefore match while the steps fail.
    constexpr PatternSignature pattern =
        pattern_signature("71 72 73 ??", {AdvWcard(1), Val1(0x01)});
    constexpr TextSignature text = text_signature("a text");
    const SignatureEntry pattern_entry{"p", "f", &pattern, nullptr};
    const SignatureEntry text_entry{"t", "f", nullptr, &text};
    auto describe = [](const BuiltImage& built, const SignatureEntry& entry) {
        bool resolved = false;
        std::string result = describe_resolution(built.image, entry, resolved);
        return (resolved ? "resolved " : "") + result;
    };

    BasicLayout b;
    auto built = build_image(b.layout);
    EXPECT_EQ(describe(*built, pattern_entry), "no match");
    EXPECT_EQ(describe(*built, text_entry), "no match: the text is not in the data sections");

    // The text now exists but nothing refers to it, and both patterns end in a byte other than 01.
    uint32_t at = pe_put_text(b.layout, b.rdata, 0, "a text");
    pe_put_pattern(b.layout, b.code, 0x100, "71 72 73 02");
    pe_put_pattern(b.layout, b.code, 0x200, "71 72 73 03");
    built = build_image(b.layout);
    EXPECT_EQ(describe(*built, pattern_entry), "steps failed at every match (2 matches)");
    EXPECT_EQ(describe(*built, text_entry), "no match: no LEA loads the text");

    // Offset 0x300 in the code is rva 0x1300, and the wildcard lies three bytes in, hence 0x1303.
    // The two failing matches don't prevent the result.
    pe_put_pattern(b.layout, b.code, 0x300, "71 72 73 01");
    pe_put_lea(b.layout, b.code, 0x400, at);
    built = build_image(b.layout);
    uint64_t base = built->image.loaded_base;
    EXPECT_EQ(describe(*built, pattern_entry),
              fmt::format("resolved 0x{:X} (rva 0x1303)", base + 0x1303));
    EXPECT_EQ(describe(*built, text_entry),
              fmt::format("resolved 0x{:X} (rva 0x1403)", base + 0x1403));

    // A second match that passes its steps yields a different address, so neither is chosen and
    // the resolved flag stays false.
    pe_put_pattern(b.layout, b.code, 0x500, "71 72 73 01");
    built = build_image(b.layout);
    base = built->image.loaded_base;
    EXPECT_EQ(describe(*built, pattern_entry),
              fmt::format("conflict: match at rva 0x1300 gives 0x{:X} (rva 0x1303); match at rva "
                          "0x1500 gives 0x{:X} (rva 0x1503)",
                          base + 0x1303, base + 0x1503));
}

} // namespace

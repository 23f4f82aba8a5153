// The resolvers and the steps, each on a small executable built for the case.
#include "built_image.h"

#include "game/signatures/players.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// A call with a chosen target after a fixed lead, found by AdvWcard(1), Rel32.
constexpr PatternSignature call_after_lead =
    pattern_signature("11 22 33 44 E8 ?? ?? ?? ??", {AdvWcard(1), Rel32()});

// The lead and the call take nine bytes. With at = 0x100 and a target at 0x800 in the same
// section, E8 is at 0x104, its displacement at 0x105 and the next instruction at 0x109, so the
// displacement is 0x6F7. AdvWcard(1) goes to 0x105, and Rel32 adds 4 + 0x6F7 to reach 0x800.
void put_call_after_lead(BasicLayout& b, uint32_t at, uint32_t target_rva) {
    pe_put_pattern(b.layout, b.code, at, "11 22 33 44");
    pe_put_call(b.layout, b.code, at + 4, target_rva);
}

// A conflict is about differing results, not about the number of matches. The scan goes on after
// the first match, as the two anchors in the report show, and accepts the second because it leads
// to the same place.
TEST(ResolvePattern, TwoMatchesLeadingToOneAddressResolveToIt) {
    BasicLayout b;
    uint32_t target = pe_rva(b.layout, b.code, 0x800);
    put_call_after_lead(b, 0x100, target);
    put_call_after_lead(b, 0x300, target);
    auto built = build_image(b.layout);
    ASSERT_TRUE(built->ok);
    ResolveReport report;
    EXPECT_EQ(built->offset_of(resolve_pattern(built->image, call_after_lead, &report)), target);
    EXPECT_EQ(report.anchors, 2u);
    EXPECT_FALSE(report.conflict);
}

TEST(ResolvePattern, TwoMatchesLeadingToDifferentAddressesResolveToNothing) {
    BasicLayout b;
    uint32_t right = pe_rva(b.layout, b.code, 0x800);
    put_call_after_lead(b, 0x100, right);
    // The second match leads 0x10 bytes further, which is enough to make the whole signature
    // ambiguous. The resolver returns zero and does not prefer the first match.
    put_call_after_lead(b, 0x300, right + 0x10);
    put_call_after_lead(b, 0x500, right); // never reached: the conflict stops the scan
    auto built = build_image(b.layout);
    ResolveReport report;
    EXPECT_EQ(resolve_pattern(built->image, call_after_lead, &report), 0u);
    EXPECT_TRUE(report.conflict);
    EXPECT_EQ(report.anchors, 2u);
    // The report keeps both results that disagree, in scan order and as offsets from the image's
    // base. The size is asserted before they are indexed.
    ASSERT_EQ(report.results.size(), 2u);
    EXPECT_EQ(report.results[0].anchor, pe_rva(b.layout, b.code, 0x100));
    EXPECT_EQ(report.results[1].result, right + 0x10);
}

TEST(ResolvePattern, MatchWhoseStepsFailIsSkipped) {
    constexpr PatternSignature signature =
        pattern_signature("AA BB CC ??", {AdvWcard(1), Val1(0x42)});
    BasicLayout b;
    // The wildcard lets both places match the pattern, and only Val1 tells them apart: 41 fails
    // and 42 passes. A match whose steps fail counts as an anchor but gives no result, so it
    // cannot cause a conflict.
    pe_put_pattern(b.layout, b.code, 0x100, "AA BB CC 41");
    pe_put_pattern(b.layout, b.code, 0x200, "AA BB CC 42");
    auto built = build_image(b.layout);
    ResolveReport report;
    // The match starts at 0x200 and its wildcard is three bytes in. Val1 checks the byte there
    // without moving, so the result is 0x203.
    EXPECT_EQ(built->offset_of(resolve_pattern(built->image, signature, &report)),
              pe_rva(b.layout, b.code, 0x203));
    EXPECT_EQ(report.anchors, 2u);
    EXPECT_EQ(report.steps_failed, 1u);
}

TEST(ResolvePattern, WithoutStepsResolvesToTheMatchStart) {
    constexpr PatternSignature signature = pattern_signature("?? 5A 5B ?? 5C");
    BasicLayout b;
    // The pattern begins with a wildcard, so its start lies one byte before the first fixed byte.
    // The answer must be 0x1F0, not 0x1F1 where 5A stands.
    pe_put_pattern(b.layout, b.code, 0x1F0, "00 5A 5B 00 5C");
    auto built = build_image(b.layout);
    EXPECT_EQ(built->offset_of(resolve_pattern(built->image, signature)),
              pe_rva(b.layout, b.code, 0x1F0));
}

TEST(ResolvePattern, SearchesOnlyExecutableSectionsAndWholeMatches) {
    constexpr PatternSignature signature = pattern_signature("5A 5B 5C 5D");
    BasicLayout b;
    pe_put_pattern(b.layout, b.rdata, 0x10, "5A 5B 5C 5D");
    // The three bytes fill 0xFFD to 0xFFF, and the fourth would lie at 0x1000, outside the
    // section.
    pe_put_pattern(b.layout, b.code, 0xFFD, "5A 5B 5C"); // cut by the section's end
    auto built = build_image(b.layout);
    ResolveReport report;
    EXPECT_EQ(resolve_pattern(built->image, signature, &report), 0u);
    EXPECT_EQ(report.anchors, 0u);

    PatternSignature rejected = signature;
    rejected.rejected = true;
    // The layout is only a description, so this change takes effect with the next build_image and
    // leaves the image built above as it was.
    pe_put_pattern(b.layout, b.code, 0x10, "5A 5B 5C 5D");
    built = build_image(b.layout);
    // The unflagged signature resolves on this very image, so the zero on the next line can come
    // only from the rejected flag.
    EXPECT_NE(resolve_pattern(built->image, signature), 0u);
    EXPECT_EQ(resolve_pattern(built->image, rejected), 0u);
}

TEST(ResolvePattern, FindsAMatchAtEveryPositionOfTheSection) {
    // Two fixed bytes far apart, or one alone, at the section's edges and
    // around the steps of a 16-byte stride.
    struct Case {
        PatternSignature signature;
        // Only the bytes that matter have to be given. The second case writes three for a six-byte
        // pattern, and the int3 fill stands under its last wildcards.
        const char* bytes;
    };
    const Case cases[] = {{pattern_signature("48 ?? ?? 8B ?? 77"), "48 00 00 8B 00 77"},
                          {pattern_signature("?? ?? 9C ?? ?? ??"), "00 00 9C"}};
    for (const Case& c : cases) {
        // Both patterns are six bytes long, so 0xFFA is the last offset that fits in a section of
        // 0x1000 bytes.
        for (uint32_t at : {0u, 1u, 14u, 15u, 16u, 17u, 31u, 32u, 33u, 0xFE0u, 0xFF9u, 0xFFAu}) {
            SCOPED_TRACE(testing::Message() << c.bytes << " at " << at);
            BasicLayout b;
            pe_put_pattern(b.layout, b.code, at, c.bytes);
            auto built = build_image(b.layout);
            EXPECT_EQ(built->offset_of(resolve_pattern(built->image, c.signature)),
                      pe_rva(b.layout, b.code, at));
        }
    }
}

TEST(ResolveText, WorkedExampleResolvesThroughTheCall) {
    BasicLayout b;
    uint32_t text = pe_put_text(b.layout, b.rdata, 0x40, "ViewAdvanceAgentView");
    // Nothing needs to be written at the getter, because the steps only compute its address from
    // the call's displacement.
    uint32_t getter = pe_rva(b.layout, b.code, 0x900);
    // The three instructions follow each other without a gap: the LEA's seven bytes end at 0x207,
    // and the five-byte mov ends at 0x20C, where the call starts. The signature's steps count on
    // these distances.
    pe_put_lea(b.layout, b.code, 0x200, text);                 // lea rcx, [text]
    pe_put_pattern(b.layout, b.code, 0x207, "B9 01 00 00 00"); // mov ecx, 1
    pe_put_call(b.layout, b.code, 0x20C, getter);              // call getter
    auto built = build_image(b.layout);
    EXPECT_EQ(built->offset_of(resolve_text(built->image, agent_views_sig)), getter);
}

TEST(ResolveText, WithoutStepsResolvesToTheDisplacementField) {
    constexpr TextSignature narrow = text_signature("plain text");
    constexpr TextSignature wide = wide_text_signature(u"wide text");
    BasicLayout b;
    uint32_t a = pe_put_text(b.layout, b.rdata, 0x10, "plain text");
    // The wide text goes into .data and the narrow one into .rdata, so the test also needs both
    // sections to be searched for texts.
    uint32_t w = pe_put_wide_text(b.layout, b.data, 0x20, u"wide text");
    // pe_put_lea returns the RVA of the displacement, three bytes into the instruction after the
    // REX prefix, the opcode and ModRM. For a LEA at 0x300 that is 0x303 in the section.
    uint32_t field_a = pe_put_lea(b.layout, b.code, 0x300, a, 0x15); // lea rdx
    uint32_t field_w = pe_put_lea(b.layout, b.code, 0x400, w, 0x05); // lea rax
    auto built = build_image(b.layout);
    EXPECT_EQ(built->offset_of(resolve_text(built->image, narrow)), field_a);
    EXPECT_EQ(built->offset_of(resolve_text(built->image, wide)), field_w);
}

TEST(ResolveText, TextMustBeInADataSectionAndLoaded) {
    constexpr TextSignature signature = text_signature("findable");
    struct Case {
        const char* where;
        bool in_header_block;
        bool in_code;
        bool loaded;
    };
    for (Case c :
         {Case{"header block", true, false, true}, Case{"code", false, true, true},
          Case{"data, not loaded", false, false, false}, Case{"data", false, false, true}}) {
        SCOPED_TRACE(c.where);
        BasicLayout b;
        uint32_t text = c.in_header_block ? 0x40 // the DOS stub
                        : c.in_code       ? pe_put_text(b.layout, b.code, 0x40, "findable")
                                          : pe_put_text(b.layout, b.rdata, 0x40, "findable");
        if (c.loaded) pe_put_lea(b.layout, b.code, 0x200, text);
        // A LEA that looks like one but is not (wrong ModRM) loads nothing.
        pe_put_lea(b.layout, b.code, 0x300, text, 0x0C);
        // build_image is not used here because the text for the header case has to be written into
        // the finished file first. Laying the file out afterwards gives the running image the same
        // text.
        auto built = std::make_unique<BuiltImage>();
        built->file = pe_build(b.layout);
        // Nine bytes are the eight letters and the terminating zero.
        if (c.in_header_block) std::memcpy(built->file.data() + text, "findable", 9);
        built->running = pe_lay_out(built->file);
        ASSERT_TRUE(game_image_build(built->image, built->file.data(), built->file.size(),
                                     built->running.memory.data(), built->running.base()));
        ResolveReport report;
        uintptr_t address = resolve_text(built->image, signature, &report);
        bool expected = !c.in_header_block && !c.in_code && c.loaded;
        EXPECT_EQ(address != 0, expected);
        // The count separates the two ways to fail: a text in data that nothing loads is found,
        // with no address, while one in the header block or in code is not counted at all.
        EXPECT_EQ(report.texts_found, !c.in_header_block && !c.in_code ? 1u : 0u);
    }
}

TEST(ResolveText, FindsLoadsAcrossTheWholeReachOfTheDisplacement) {
    // LEAs at both ends of two code sections, before and after the text, so
    // that the needed displacement's low half wraps many times in between.
    PeLayout layout;
    size_t code = pe_add_section(layout, ".text", pe_code, 0x30000, 0xCC);
    size_t rdata = pe_add_section(layout, ".rdata", pe_rdata, 0x1000);
    size_t code2 = pe_add_section(layout, ".text2", pe_code, 0x30000, 0xCC);
    uint32_t text = pe_put_text(layout, rdata, 0x123, "far and near");
    std::vector<uint32_t> fields;
    // These numbers are where the displacement fields land, so each LEA starts three bytes
    // earlier. The fields include one exactly on a 64 KiB boundary and one just below the next.
    for (uint32_t at : {3u, 0x10000u, 0x1FFFFu, 0x2FFF9u})
        fields.push_back(pe_put_lea(layout, code, at - 3, text));
    // Here the numbers are the starts of the LEAs. The last one starts at 0x2FFF9 and its seven
    // bytes end exactly at the section's end. The text lies before this section, so these
    // displacements are negative.
    for (uint32_t at : {3u, 0x8000u, 0x2FFFCu - 3})
        fields.push_back(pe_put_lea(layout, code2, at, text));
    auto built = build_image(layout);
    // The results are expected in ascending address order, so the fields are sorted before the
    // first two are compared.
    std::sort(fields.begin(), fields.end());
    ResolveReport report;
    constexpr TextSignature signature = text_signature("far and near");
    resolve_text(built->image, signature, &report);
    EXPECT_TRUE(report.conflict); // every field is a different result
    ASSERT_GE(report.results.size(), 2u);
    EXPECT_EQ(report.results[0].anchor, fields[0]);
    EXPECT_EQ(report.results[1].anchor, fields[1]);

    // Following each displacement leads every load to the text itself.
    constexpr TextSignature to_text = text_signature("far and near", {Rel32()});
    ResolveReport all;
    EXPECT_EQ(built->offset_of(resolve_text(built->image, to_text, &all)), text);
    // All seven loads lead to the same address, so nothing stops the scan early and each one must
    // be counted. This is what proves that no load was missed; the conflict above ends after two.
    EXPECT_EQ(all.anchors, fields.size());
}

struct StepCase {
    const char* name;
    const char* bytes; // written at the anchor
    // Unused places in the array are left default-initialised, and count tells run_steps how many
    // to run.
    SignatureStep steps[4];
    uint64_t count;
    int64_t expected; // from the anchor; INT64_MIN when the steps fail
};

// INT64_MIN stands for failure because no real distance from an anchor can have that value, while
// zero and negative distances are valid results.
constexpr int64_t fails = INT64_MIN;

TEST(RunSteps, Values) {
    // Values are compared in little-endian order, so Val2(0x8D48) matches the bytes 48 8D, and a
    // match leaves the position where it was. Rel32 counts from the end of its four bytes: 10 00
    // 00 00 gives 4 + 0x10 = 0x14, and F0 FF FF FF gives 4 - 0x10 = -0xC.
    const StepCase cases[] = {
        {"Val4 68 00 00 00", "68 00 00 00", {Val4(0x68)}, 1, 0},
        {"Val4 68 00 00 01", "68 00 00 01", {Val4(0x68)}, 1, fails},
        {"Val4 68 01 00 00", "68 01 00 00", {Val4(0x68)}, 1, fails},
        {"Val4 69 00 00 00", "69 00 00 00", {Val4(0x68)}, 1, fails},
        {"Val1", "E8", {Val1(0xE8)}, 1, 0},
        {"Val2", "48 8D", {Val2(0x8D48)}, 1, 0},
        {"Val8", "01 02 03 04 05 06 07 08", {Val8(0x0807060504030201)}, 1, 0},
        {"Val8 differs in the top byte",
         "01 02 03 04 05 06 07 09",
         {Val8(0x0807060504030201)},
         1,
         fails},
        {"Adv then Val", "00 00 BA", {Adv(2), Val1(0xBA)}, 2, 2},
        {"Push, Adv, Pop", "", {PushAddr(), Adv(7), PopAddr()}, 3, 0},
        {"Pop with nothing pushed", "", {PopAddr()}, 1, fails},
        {"Adv before the image", "", {Adv(-0x100000)}, 1, fails},
        {"Adv past the image", "", {Adv(0x100000)}, 1, fails},
        {"Rel32 forward", "10 00 00 00", {Rel32()}, 1, 0x14},
        {"Rel32 backward", "F0 FF FF FF", {Rel32()}, 1, -0xC},
        {"Rel32 past the image", "00 00 00 40", {Rel32()}, 1, fails},
    };
    BasicLayout b;
    constexpr uint32_t at = 0x800;
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One layout serves all cases, so the section is refilled first. Otherwise bytes from an
        // earlier case could let a later one pass.
        std::fill(b.layout.sections[b.code].bytes.begin(), b.layout.sections[b.code].bytes.end(),
                  0xCC);
        if (*c.bytes != '\0') pe_put_pattern(b.layout, b.code, at, c.bytes);
        auto built = build_image(b.layout);
        int64_t anchor = pe_rva(b.layout, b.code, at);
        // The steps run directly from a given anchor, without a scan. None of these cases uses
        // AdvWcard, so an empty pattern is enough.
        StepResult result = run_steps(built->image, PatternSignature{}, c.steps, c.count, anchor);
        EXPECT_EQ(result.ok, c.expected != fails);
        // The offset is compared only on success; after a failure the test asks nothing of it.
        if (c.expected != fails) {
            EXPECT_EQ(result.offset, anchor + c.expected);
        }
    }
}

TEST(RunSteps, TextStepComparesTheTextAndItsZero) {
    BasicLayout b;
    pe_put_text(b.layout, b.rdata, 0x10, "frameId");
    // This text begins with the same seven letters as the first, so only the check of the
    // terminating zero tells the two apart.
    pe_put_text(b.layout, b.rdata, 0x20, "frameIdentity");
    pe_put_wide_text(b.layout, b.rdata, 0x40, u"wide");
    // Only the four displacement bytes are written, without an opcode, because the Text step
    // starts on the displacement itself.
    pe_put_rel32(b.layout, b.code, 0x100, pe_rva(b.layout, b.rdata, 0x10));
    pe_put_rel32(b.layout, b.code, 0x200, pe_rva(b.layout, b.rdata, 0x20));
    pe_put_rel32(b.layout, b.code, 0x300, pe_rva(b.layout, b.rdata, 0x40));
    pe_put_u32(b.layout, b.code, 0x400, 0x7FFFFFF0); // far outside the image
    auto built = build_image(b.layout);
    auto steps_pass = [&](uint32_t at, SignatureStep step) {
        int64_t anchor = pe_rva(b.layout, b.code, at);
        StepResult r = run_steps(built->image, PatternSignature{}, &step, 1, anchor);
        // Success also requires that the offset has not moved: the step follows the displacement
        // to look at the text but stays at the field for the steps after it.
        return r.ok && r.offset == anchor; // c stays on the displacement
    };
    EXPECT_TRUE(steps_pass(0x100, Text("frameId")));
    EXPECT_FALSE(steps_pass(0x200, Text("frameId"))); // a longer text is another text
    EXPECT_FALSE(steps_pass(0x100, Text("frame")));
    EXPECT_TRUE(steps_pass(0x300, WText(u"wide")));
    // In the wide text a zero byte follows each letter, so the narrow comparison already fails at
    // the second byte.
    EXPECT_FALSE(steps_pass(0x300, Text("wide"))); // the same letters, one byte each
    // The displacement leads out of the image, so the step has to fail before it reads anything
    // there.
    EXPECT_FALSE(steps_pass(0x400, Text("frameId")));
}

TEST(RunSteps, AdvWcardCountsWildcardRunsFromTheAnchor) {
    // Three wildcard runs: at 1, at 3..4 and at 6.
    constexpr PatternSignature three_runs = pattern_signature("01 ?? 02 ?? ?? 03 ?? 04");
    // This pattern is five bytes long and its second run, at 3..4, reaches the end. Asking for a
    // third run gives 5, the pattern's end.
    constexpr PatternSignature ends_in_wildcards = pattern_signature("01 ?? 02 ?? ??");
    BasicLayout b;
    pe_put_u32(b.layout, b.code, 0x100, 0x40); // for Rel32 from the anchor
    auto built = build_image(b.layout);
    const int64_t anchor = pe_rva(b.layout, b.code, 0x100);
    struct Case {
        const char* name;
        // Null stands for the empty pattern, which the loop below puts in its place.
        const PatternSignature* pattern;
        SignatureStep steps[3];
        uint64_t count;
        int64_t expected;
    };
    // A cursor in the pattern is kept apart from the current offset c. Adv moves both: after
    // Adv(4) the cursor is inside the run at 3..4, and AdvWcard(1) goes on to the run at 6. Rel32
    // moves only c, so a following AdvWcard(2) still lands 3 bytes from the anchor. A cursor
    // before the pattern or past its end fails, but one exactly at the end stays there.
    const Case cases[] = {
        {"AdvWcard(1)", &three_runs, {AdvWcard(1)}, 1, 1},
        {"AdvWcard(2)", &three_runs, {AdvWcard(2)}, 1, 3},
        {"AdvWcard(3)", &three_runs, {AdvWcard(3)}, 1, 6},
        {"AdvWcard(5) ends at the pattern's end", &three_runs, {AdvWcard(5)}, 1, 8},
        {"from inside a run", &three_runs, {Adv(4), AdvWcard(1)}, 2, 6},
        {"from the end", &three_runs, {Adv(8), AdvWcard(1)}, 2, 8},
        {"from before the pattern", &three_runs, {Adv(-1), AdvWcard(1)}, 2, fails},
        {"from past the end", &three_runs, {Adv(9), AdvWcard(1)}, 2, fails},
        {"measures from the anchor, not from c", &three_runs, {Rel32(), AdvWcard(2)}, 2, 3},
        {"a pattern that ends in a run", &ends_in_wildcards, {AdvWcard(2)}, 1, 3},
        {"past its last run", &ends_in_wildcards, {AdvWcard(3)}, 1, 5},
        {"an empty pattern: the cursor is past its end", nullptr, {Adv(5), AdvWcard(1)}, 2, fails},
        {"an empty pattern puts c back on the anchor", nullptr, {Rel32(), AdvWcard(1)}, 2, 0},
    };
    const PatternSignature empty{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepResult r =
            run_steps(built->image, c.pattern ? *c.pattern : empty, c.steps, c.count, anchor);
        EXPECT_EQ(r.ok, c.expected != fails);
        if (c.expected != fails) {
            EXPECT_EQ(r.offset, anchor + c.expected);
        }
    }
}

TEST(RunSteps, FuncStartFindsTheUnwindEntryAroundTheOffset) {
    BasicLayout b;
    uint32_t f1 = pe_rva(b.layout, b.code, 0x100), f2 = pe_rva(b.layout, b.code, 0x300);
    // The later function is listed first, and the lookups below must find both all the same.
    b.layout.functions = {{f2, f2 + 0x80}, {f1, f1 + 0x100}};
    auto built = build_image(b.layout);
    ASSERT_EQ(built->image.unwind_count, 2u);
    SignatureStep step = FuncStart();
    // A failure becomes -1, which no function start can equal, so hits and misses can be checked
    // in the same way.
    auto start_of = [&](int64_t offset) {
        StepResult r = run_steps(built->image, PatternSignature{}, &step, 1, offset);
        return r.ok ? r.offset : -1;
    };
    EXPECT_EQ(start_of(f1), f1);
    // The end of an unwind entry is exclusive: f1 + 0xFF is the function's last byte, and f1 +
    // 0x100 already belongs to none.
    EXPECT_EQ(start_of(f1 + 0xFF), f1);
    EXPECT_EQ(start_of(f2 + 0x10), f2);
    EXPECT_EQ(start_of(f1 + 0x100), -1); // between the two functions
    EXPECT_EQ(start_of(f1 - 1), -1);     // before the first
    EXPECT_EQ(start_of(f2 + 0x80), -1);  // after the last
    EXPECT_EQ(start_of(-4), -1);

    // An image without any unwind entries makes the step fail, even for an offset that lies in
    // code.
    BasicLayout none;
    auto without = build_image(none.layout);
    EXPECT_FALSE(run_steps(without->image, PatternSignature{}, &step, 1, f1).ok);
}

TEST(IsGameCodeAddress, OnlyExecutableSections) {
    BasicLayout b;
    auto built = build_image(b.layout);
    const GameImage& image = built->image;
    // The function takes absolute addresses in the running image, so each RVA is added to the
    // loaded base.
    uint64_t base = image.loaded_base;
    uint32_t code = pe_rva(b.layout, b.code, 0), rdata = pe_rva(b.layout, b.rdata, 0);
    EXPECT_TRUE(is_game_code_address(image, base + code));
    // The section holds 0x1000 bytes, so 0xFFF is its last one and 0x1000 is already outside.
    EXPECT_TRUE(is_game_code_address(image, base + code + 0xFFF));
    EXPECT_FALSE(is_game_code_address(image, base + code + 0x1000));
    EXPECT_FALSE(is_game_code_address(image, base + rdata));
    EXPECT_FALSE(is_game_code_address(image, base)); // the header block
    // An address below the base would wrap to a huge offset in an unsigned subtraction, and it
    // must be refused like one past the image's end.
    EXPECT_FALSE(is_game_code_address(image, base - 1));
    EXPECT_FALSE(is_game_code_address(image, base + image.image_size));
    EXPECT_FALSE(is_game_code_address(image, 0));
}

} // namespace

// The one-pass resolution against the one-at-a-time resolvers, its reference:
// on executables that hold every signature, lack some or hold some twice, on
// random bytes full of near matches and at the edges of short sections, each
// entry must give the same address and the same report, with every scan
// kernel this processor runs. And the cache that the module resolves through.
#include "built_image.h"
#include "module_signatures.h"
#include "signature_placer.h"

#include "game/signatures/bridge.h"
#include "game/image/resolve_internal.h"
#include "game/signatures/players.h"
#include "game/signatures/ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <thread>

// GoogleTest finds this printer by argument-dependent lookup in the namespace of ResolveReport, so
// it has to stay outside the unnamed namespace below. With it, a failed comparison of two reports
// shows their counts and results in readable form.
void PrintTo(const ResolveReport& r, std::ostream* out) {
    *out << "{texts " << r.texts_found << ", anchors " << r.anchors << ", failed " << r.steps_failed
         << (r.conflict ? ", conflict" : "") << ", results";
    // Results are printed in the order the resolver recorded them. Two reports with the same pairs
    // in another order look different here.
    for (const AnchorResult& a : r.results) *out << " " << a.anchor << "->" << a.result;
    *out << "}";
}

namespace {

// The portable kernel always comes first. The AVX2 one joins only when the processor's best kernel
// is that one, since its instructions would fault on a processor without them.
std::vector<ScanKernel> kernels() {
    std::vector<ScanKernel> all = {ScanKernel::portable};
    if (best_scan_kernel() == ScanKernel::avx2) all.push_back(ScanKernel::avx2);
    return all;
}

const char* kernel_name(ScanKernel kernel) {
    return kernel == ScanKernel::avx2 ? "avx2" : "portable";
}

// Shapes the module's own signatures lack: one or two fixed bytes, fixed
// bytes far apart, no fixed byte at all, a text shorter than the prefilter's
// window, a wide text, a second signature on a text the module uses, and a
// rejected pattern.
constexpr PatternSignature call_anywhere =
    pattern_signature("E8 ?? ?? ?? ??", {AdvWcard(1), Rel32()});
constexpr PatternSignature one_byte = pattern_signature("C3");
constexpr PatternSignature two_bytes = pattern_signature("8D 05");
// The two fixed bytes stand at offsets 0 and 9 of a ten-byte pattern, with eight wildcards between
// them.
constexpr PatternSignature far_apart = pattern_signature("48 ?? ?? ?? ?? ?? ?? ?? ?? 8B");
// The pattern itself matches wherever three bytes fit, so the steps do all the choosing: a match
// survives only if its second byte is E8.
constexpr PatternSignature only_wildcards = pattern_signature("?? ?? ??", {Adv(1), Val1(0xE8)});
constexpr TextSignature short_text = text_signature("a", {Rel32()});
constexpr TextSignature wide_text = wide_text_signature(u"ab");
// Without steps a text resolves to the displacement field of the LEA that loads it. Adv(4) goes
// past that field to the next instruction.
constexpr TextSignature avcontext_again = text_signature("avContext", {Adv(4)});
// This has the same pattern and steps as call_anywhere and differs only in the flag. A rejected
// pattern must resolve to zero even on an image where call_anywhere finds matches.
const PatternSignature rejected_call = [] {
    PatternSignature s = call_anywhere;
    s.rejected = true;
    return s;
}();

// The entries hold pointers to the signatures above, which have static storage, so the returned
// vector stays valid. The local array is only copied from.
std::vector<SignatureEntry> every_entry() {
    std::vector<SignatureEntry> entries = module_signature_entries();
    // An entry sets either its pattern or its text and leaves the other null. The last one sets
    // neither, so both ways of resolving have to cope with an entry that names no signature.
    const SignatureEntry extra[] = {
        {"call_anywhere", "", &call_anywhere, nullptr},
        {"one_byte", "", &one_byte, nullptr},
        {"two_bytes", "", &two_bytes, nullptr},
        {"far_apart", "", &far_apart, nullptr},
        {"only_wildcards", "", &only_wildcards, nullptr},
        {"rejected_call", "", &rejected_call, nullptr},
        {"short_text", "", nullptr, &short_text},
        {"wide_text", "", nullptr, &wide_text},
        {"avcontext_again", "", nullptr, &avcontext_again},
        {"nothing", "", nullptr, nullptr},
    };
    entries.insert(entries.end(), std::begin(extra), std::end(extra));
    return entries;
}

// Every entry at once gives what each gives on its own, report included.
void expect_same_as_one_at_a_time(const GameImage& image,
                                  const std::vector<SignatureEntry>& entries) {
    // The reference answers do not depend on the kernel chosen below, so they are computed once
    // and compared with each kernel's run.
    std::vector<uintptr_t> expected;
    std::vector<ResolveReport> expected_reports(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        expected.push_back(resolve_signature(image, entries[i], &expected_reports[i]));
    for (ScanKernel kernel : kernels()) {
        SCOPED_TRACE(kernel_name(kernel));
        std::vector<ResolveReport> reports;
        std::vector<uintptr_t> got = resolve_signatures_with(kernel, image, entries, &reports);
        // The sizes are asserted first because the loop below indexes both vectors by entry. A
        // failed ASSERT returns from this helper only, and the calling test goes on.
        ASSERT_EQ(got.size(), entries.size());
        ASSERT_EQ(reports.size(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(got[i], expected[i]) << entries[i].name;
            EXPECT_EQ(reports[i], expected_reports[i]) << entries[i].name;
        }
        // The reports are optional. Leaving them out must not change an address.
        EXPECT_EQ(resolve_signatures_with(kernel, image, entries, nullptr), expected);
    }
}

// The layout gamelib_check_make_image writes.
struct CheckLayout {
    // Members are initialised in the order they are declared, so the layout must come before the
    // sections added to it, and the sections are in place when the constructor's body takes an RVA
    // inside .data.
    PeLayout layout;
    size_t code = pe_add_section(layout, ".text", pe_code, 0x10000, 0xCC);
    size_t rdata = pe_add_section(layout, ".rdata", pe_rdata, 0x2000);
    size_t data = pe_add_section(layout, ".data", pe_data, 0x1000);
    CheckLayout() { layout.tls_index_rva = pe_rva(layout, data, 0x10); }
};

TEST(OnePass, ModuleSignaturesPresentMissingAndTwice) {
    struct Case {
        const char* what;
        // Both lists hold signature names: those in omit are not placed at all, those in twice are
        // placed two times.
        std::vector<std::string> omit, twice;
    };
    const Case cases[] = {
        {"every signature", {}, {}},
        {"a pattern missing", {"set_rect_sig"}, {}},
        {"a text missing", {"agent_views_alt_sig"}, {}},
        {"a shared text missing", {"add_handler_sig", "remove_handler_sig"}, {}},
        {"a pattern twice", {}, {"create_frame_sig"}},
        {"a text twice", {}, {"main_thread_id_sig"}},
        {"a layout check twice and a pattern missing", {"texture_sig"}, {"floater_agent_check"}},
        {"several twice",
         {},
         {"tls_context_offset_sig", "agent_views_sig", "code_table_sig", "send_message_sig"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CheckLayout l;
        SignaturePlacer placer = signature_placer(l.layout, l.code, l.rdata);
        // place_signatures reports trouble as text, so the empty string means that everything
        // asked for was placed.
        ASSERT_EQ(place_signatures(placer, module_signature_entries(), c.omit, c.twice), "");
        auto built = build_image(l.layout);
        ASSERT_TRUE(built->ok);
        expect_same_as_one_at_a_time(built->image, every_entry());
        // Agreement alone would also hold if both ways found nothing. With every signature placed
        // exactly once, each must therefore resolve to a real address too. The other cases expect
        // some zeros, so only agreement is checked there.
        if (c.omit.empty() && c.twice.empty()) {
            for (uintptr_t address : resolve_signatures(built->image, module_signature_entries()))
                EXPECT_NE(address, 0u);
        }
    }
}

// A SplitMix64 generator. The same seed gives the same sequence on every platform, so a failing
// image can be rebuilt from its seed alone.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
    // n must not be zero, because of the remainder. The slight bias of taking a remainder does not
    // matter for test data.
    uint32_t below(uint64_t n) { return static_cast<uint32_t>(next() % n); }
};

// Bytes of a pattern or text with the wildcards filled at random.
std::vector<uint8_t> some_match(const SignatureEntry& entry, Random& random) {
    std::vector<uint8_t> bytes;
    // A pattern yields exactly pattern_length bytes, and random ones where it has wildcards. An
    // entry without a pattern must have a text, which is dereferenced below without a check.
    if (entry.pattern != nullptr) {
        for (uint64_t i = 0; i < entry.pattern->pattern_length; ++i) {
            const PatternEntry& e = entry.pattern->pattern[i];
            bytes.push_back(e.wildcard != 0 ? static_cast<uint8_t>(random.next()) : e.value);
        }
    } else {
        bytes = anchor_text_bytes(*entry.text);
    }
    return bytes;
}

// Writes what fits of bytes at offset in the section's raw data.
void put_cut(PeSection& section, uint32_t offset, const std::vector<uint8_t>& bytes) {
    // Bytes beyond the section's end are dropped, and an offset at or past the end writes nothing.
    // Callers can therefore plant a match that the end cuts short without checking first.
    for (size_t i = 0; i < bytes.size() && offset + i < section.bytes.size(); ++i)
        section.bytes[offset + i] = bytes[i];
}

// A random executable with the module's signatures placed (some left out,
// some twice) and near matches planted everywhere: whole matches, cut ones,
// ones with a byte changed, texts in code and at the sections' ends, and LEAs
// of the texts with good and bad ModRM bytes.
PeLayout random_layout(uint64_t seed) {
    // Everything below draws from this one generator, so the order of the draws is part of the
    // image. Adding or moving a draw changes what every seed builds.
    Random random{seed};
    const std::vector<SignatureEntry> entries = module_signature_entries();
    // Code made of the signatures' own bytes, so that partial matches abound.
    std::vector<uint8_t> alphabet = {0x8D, 0x05, 0x0D, 0x15, 0xE8, 0xCC};
    // A byte that occurs in several patterns is added several times and so turns up more often in
    // the code.
    for (const SignatureEntry& entry : entries)
        if (entry.pattern != nullptr)
            for (uint64_t i = 0; i < entry.pattern->pattern_length; ++i)
                if (entry.pattern->pattern[i].wildcard == 0)
                    alphabet.push_back(entry.pattern->pattern[i].value);

    PeLayout layout;
    // There are nine sizes, and the draws below use that number. Several lie just above a multiple
    // of 32, where a vector scan is left with a short remainder.
    const uint32_t small_sizes[] = {1, 5, 33, 34, 35, 36, 67, 100, 0x101};
    size_t code = pe_add_section(layout, ".text", pe_code, 0x9000 + random.below(0x1000));
    size_t rdata = pe_add_section(layout, ".rdata", pe_rdata, 0x1800 + random.below(0x800));
    size_t small_code = pe_add_section(layout, ".text2", pe_code, small_sizes[random.below(9)]);
    size_t data = pe_add_section(layout, ".data", pe_data, small_sizes[random.below(9)]);
    // A section whose file holds less than its virtual size.
    size_t cut_code =
        pe_add_section(layout, ".text3", pe_code, 0x1000, 0, 0x200 + random.below(64));
    // About one byte in five is fully random and the rest come from the alphabet.
    for (size_t s : {code, small_code, cut_code})
        for (uint8_t& b : layout.sections[s].bytes)
            b = random.below(5) == 0 ? static_cast<uint8_t>(random.next())
                                     : alphabet[random.below(alphabet.size())];
    // Zeros end texts, so about one byte in eight is zero and the others are lowercase letters.
    for (uint8_t& b : layout.sections[rdata].bytes)
        b = random.below(8) == 0 ? 0 : static_cast<uint8_t>('a' + random.below(26));

    std::vector<std::string> omit, twice;
    for (const SignatureEntry& entry : entries) {
        // A single roll decides both lists, so no signature is omitted and doubled at once. On
        // average six in eight are placed once.
        uint32_t roll = random.below(8);
        if (roll == 0) omit.emplace_back(entry.name);
        if (roll == 1) twice.emplace_back(entry.name);
    }
    SignaturePlacer placer = signature_placer(layout, code, rdata, 0, 0x400);
    place_signatures(placer, entries, omit, twice); // near matches may spoil some: no matter
    // Near matches planted in the main code section start from here, which keeps them from
    // overwriting the placed code.
    const uint32_t placed_end = placer.next_region;

    // The main code section is listed twice and so is drawn twice as often as each of the others.
    const size_t targets[] = {code, code, small_code, cut_code, rdata, data};
    std::vector<uint32_t> text_rvas;
    for (int i = 0; i < 60; ++i) {
        const SignatureEntry& entry = entries[random.below(entries.size())];
        std::vector<uint8_t> bytes = some_match(entry, random);
        // Roll 0 shortens the bytes to a length from one to the full size, roll 1 changes one
        // byte, and roll 2 leaves the match whole.
        switch (random.below(3)) {
        case 0:
            bytes.resize(1 + random.below(bytes.size()));
            break;
        case 1:
            // The XOR value lies between 1 and 255, never 0, so the byte really changes, though it
            // may be one under a wildcard.
            bytes[random.below(bytes.size())] ^= static_cast<uint8_t>(1 + random.below(255));
        }
        size_t s = entry.text != nullptr && random.below(3) != 0 ? rdata : targets[random.below(6)];
        PeSection& section = layout.sections[s];
        if (section.bytes.empty()) continue;
        uint32_t lowest = s == code ? placed_end : 0;
        // Without this check, size - lowest below could be zero or wrap around, and below(0) would
        // divide by zero.
        if (lowest >= section.bytes.size()) continue;
        // Often right at the end, so that the match is cut by it or just fits.
        auto size = static_cast<uint32_t>(section.bytes.size());
        uint32_t offset = lowest + random.below(size - lowest);
        // For 20 bytes the distance from the end is 21, 20 or 19: one byte left over, an exact
        // fit, or the last byte cut off. The minimum keeps the offset from falling below lowest in
        // a short section.
        if (random.below(4) == 0)
            offset = size - std::min<uint32_t>(size - lowest,
                                               uint32_t(bytes.size()) + 1 - random.below(3));
        put_cut(section, offset, bytes);
        // The address is kept even when the text was cut or altered, so some LEAs below load
        // something that only resembles a signature's text.
        if (entry.text != nullptr) text_rvas.push_back(pe_rva(layout, s, offset));
    }
    // This also guarantees that the list is not empty when a LEA below picks a random entry from
    // it.
    text_rvas.push_back(pe_rva(layout, rdata, 0x400)); // the placer's first text
    for (int i = 0; i < 30; ++i) {
        size_t s = random.below(4) == 0 ? small_code : code;
        PeSection& section = layout.sections[s];
        uint32_t lowest = s == code ? placed_end : 0;
        if (section.bytes.size() < lowest + 7) continue;
        // A LEA takes seven bytes. In a section of 33 bytes the draw is below(27), so the last
        // possible offset is 26 and the instruction ends exactly at 33.
        uint32_t offset = lowest + random.below(section.bytes.size() - lowest - 6);
        // The first four bytes encode RIP-relative addressing (mod 00, rm 101) with different
        // registers. The last three do not, so a LEA with one of them must not count as a load of
        // the text.
        const uint8_t modrm[] = {0x0D, 0x05, 0x15, 0x3D, 0x0C, 0x45, 0xC5};
        pe_put_lea(layout, s, offset, text_rvas[random.below(text_rvas.size())],
                   modrm[random.below(7)]);
    }
    return layout;
}

TEST(OnePass, RandomImagesWithNearMatches) {
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        auto built = build_image(random_layout(seed));
        ASSERT_TRUE(built->ok);
        expect_same_as_one_at_a_time(built->image, every_entry());
    }
}

TEST(OnePass, MatchesAtEveryPositionOfShortSections) {
    // Around the 32-byte blocks of the vector kernel and the positions after
    // the last whole block, which the portable kernel takes.
    constexpr PatternSignature four = pattern_signature("9C 9D 9E 9F");
    // The trailing wildcards still need bytes inside the section. In a section of 36 bytes, a 9C
    // at 33 just fits and one at 34 is cut off.
    constexpr PatternSignature wild_end = pattern_signature("9C ?? ??");
    constexpr TextSignature loaded = text_signature("near");
    const SignatureEntry entries[] = {{"four", "", &four, nullptr},
                                      {"wild_end", "", &wild_end, nullptr},
                                      {"one_byte", "", &one_byte, nullptr},
                                      {"loaded", "", nullptr, &loaded}};
    for (uint32_t size : {1u, 3u, 6u, 31u, 32u, 33u, 34u, 35u, 36u, 64u, 66u, 67u, 68u, 100u}) {
        for (uint32_t at = 0; at < size; ++at) {
            SCOPED_TRACE(testing::Message() << "size " << size << " at " << at);
            PeLayout layout;
            size_t code = pe_add_section(layout, ".text", pe_code, size, 0xCC);
            size_t rdata = pe_add_section(layout, ".rdata", pe_rdata, 0x100);
            uint32_t text = pe_put_text(layout, rdata, 0x10, "near");
            put_cut(layout.sections[code], at, {0x9C, 0x9D, 0x9E, 0x9F});
            put_cut(layout.sections[code], at + 4, {0xC3});
            // The LEA is seven bytes long and is written only where it fits whole. In sections of
            // 1, 3 and 6 bytes there is never a load, and the text must stay unresolved.
            if (at + 7 <= size) pe_put_lea(layout, code, at, text);
            auto built = build_image(layout);
            ASSERT_TRUE(built->ok);
            expect_same_as_one_at_a_time(built->image, {std::begin(entries), std::end(entries)});
        }
    }
}

const std::span<const SignatureEntry> module_tables[] = {bridge_signatures, players_signatures,
                                                         ui_signatures, ui_layout_checks};

TEST(ResolveCached, GivesWhatEachResolverGivesFromOnePass) {
    CheckLayout l;
    SignaturePlacer placer = signature_placer(l.layout, l.code, l.rdata);
    // Placing set_rect_sig twice makes its matches disagree, so its answer is zero. The cache must
    // hand out that failure like any other result.
    ASSERT_EQ(place_signatures(placer, module_signature_entries(), {}, {"set_rect_sig"}), "");
    constexpr PatternSignature outside_the_tables = pattern_signature("5A 5B 5C 5D");
    pe_put_pattern(l.layout, l.code, 0xF000, "5A 5B 5C 5D");
    auto built = build_image(l.layout);
    ASSERT_TRUE(built->ok);
    const GameImage& image = built->image;

    // Several threads ask at once; each gets every answer.
    std::vector<std::vector<uintptr_t>> answers(6);
    std::vector<std::thread> threads;
    // Each thread writes only to its own vector, so the answers need no lock. The lambda's
    // reference binds to the vector element, not to the loop variable, and stays valid because
    // answers is not resized.
    for (std::vector<uintptr_t>& answer : answers) {
        threads.emplace_back([&] {
            for (std::span<const SignatureEntry> table : module_tables)
                for (const SignatureEntry& entry : table)
                    answer.push_back(entry.pattern != nullptr
                                         ? resolve_cached(image, module_tables, *entry.pattern)
                                         : resolve_cached(image, module_tables, *entry.text));
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The tables are walked in the same order as in the threads, so whole vectors can be compared.
    std::vector<uintptr_t> expected;
    for (std::span<const SignatureEntry> table : module_tables)
        for (const SignatureEntry& entry : table)
            expected.push_back(resolve_signature(image, entry));
    for (const std::vector<uintptr_t>& answer : answers) EXPECT_EQ(answer, expected);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), 0u), 1); // set_rect_sig conflicts

    // A signature of no table is resolved on its own.
    EXPECT_EQ(built->offset_of(resolve_cached(image, module_tables, outside_the_tables)),
              pe_rva(l.layout, l.code, 0xF000));
}

TEST(ResolveCached, ForgetsItsResultsWhenTheImageIsBuiltAgain) {
    // The two layouts differ only in agent_views_sig, which the second one lacks.
    CheckLayout with, without;
    SignaturePlacer p1 = signature_placer(with.layout, with.code, with.rdata);
    SignaturePlacer p2 = signature_placer(without.layout, without.code, without.rdata);
    ASSERT_EQ(place_signatures(p1, module_signature_entries()), "");
    ASSERT_EQ(place_signatures(p2, module_signature_entries(), {"agent_views_sig"}), "");
    std::vector<uint8_t> first = pe_build(with.layout), second = pe_build(without.layout);
    GameImage image;
    // The file's own bytes are passed as the running image, with a chosen base instead of their
    // real address. Both builds use the same GameImage object and the same base, so neither can
    // tell the cache that the contents changed.
    ASSERT_TRUE(game_image_build(image, first.data(), first.size(), first.data(), 0x140000000));
    EXPECT_NE(resolve_cached(image, module_tables, agent_views_sig), 0u);
    ASSERT_TRUE(game_image_build(image, second.data(), second.size(), second.data(), 0x140000000));
    // A result left over from the first build would show up here as a nonzero address.
    EXPECT_EQ(resolve_cached(image, module_tables, agent_views_sig), 0u);
    // This signature is present in the second image, so the zero above comes from the missing
    // signature and not from an image that resolves nothing.
    EXPECT_NE(resolve_cached(image, module_tables, agent_views_alt_sig), 0u);
}

} // namespace

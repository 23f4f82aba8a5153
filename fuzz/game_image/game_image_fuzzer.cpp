// The PE parse and the resolvers on any bytes: the input is the file and
// stands for its own running image, so the header comparison passes and every
// later check and read is reached. The one-pass resolution of all the
// signatures, with each scan kernel, must give what each gives on its own.
#include "game/signatures/bridge.h"
#include "game/image/resolve_internal.h"
#include "game/signatures/players.h"
#include "game/signatures/ui.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Steps of every kind from anchors that occur everywhere.
constexpr PatternSignature any_four_bytes =
    pattern_signature("?? ?? ?? ??", {PushAddr(), FuncStart(), PopAddr(), Rel32(), Val8(0),
                                      AdvWcard(2), Text("a"), WText(u"a")});
constexpr PatternSignature call =
    pattern_signature("E8 ?? ?? ?? ??", {AdvWcard(1), Rel32(), FuncStart()});
constexpr PatternSignature two_fixed_bytes = pattern_signature("48 ?? 8B");
constexpr TextSignature short_text =
    text_signature("a", {Adv(-3), Val2(0x8D48), AdvWcard(1), Rel32()});
constexpr TextSignature wide_text =
    wide_text_signature(u"a", {Adv(4), Val4(0x68), Adv(-8), Rel32()});

// any_four_bytes, without a fixed byte, takes the one-at-a-time path in both.
const SignatureEntry fuzz_entries[] = {
    {"call", "", &call, nullptr},
    {"two_fixed_bytes", "", &two_fixed_bytes, nullptr},
    {"short_text", "", nullptr, &short_text},
    {"wide_text", "", nullptr, &wide_text},
};

std::vector<SignatureEntry> every_entry() {
    std::vector<SignatureEntry> entries;
    for (auto table : {std::span<const SignatureEntry>(bridge_signatures),
                       std::span<const SignatureEntry>(players_signatures),
                       std::span<const SignatureEntry>(ui_signatures),
                       std::span<const SignatureEntry>(ui_layout_checks),
                       std::span<const SignatureEntry>(fuzz_entries)})
        entries.insert(entries.end(), table.begin(), table.end());
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GameImage image;
    if (!game_image_build(image, data, size, data, 0x140000000)) return 0;
    static const std::vector<SignatureEntry> entries = every_entry();
    std::vector<uintptr_t> addresses;
    std::vector<ResolveReport> reports(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        addresses.push_back(resolve_signature(image, entries[i], &reports[i]));
    for (ScanKernel kernel : {ScanKernel::portable, best_scan_kernel()}) {
        std::vector<ResolveReport> one_pass_reports;
        if (resolve_signatures_with(kernel, image, entries, &one_pass_reports) != addresses ||
            one_pass_reports != reports)
            __builtin_trap();
    }
    ResolveReport report;
    resolve_pattern(image, any_four_bytes, &report);
    for (const ImageSection& section : image.sections) {
        is_game_code_address(image, image.loaded_base + section.offset);
        is_game_code_address(image, image.loaded_base + section.offset + section.virtual_size - 1);
        read_image(image, section.offset, section.available);
    }
    return 0;
}

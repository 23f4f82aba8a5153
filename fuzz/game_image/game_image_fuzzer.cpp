// The PE parse and the resolvers on any bytes: the input is the file and
// stands for its own running image, so the header comparison passes and every
// later check and read is reached.
#include "game/bridge/signatures.h"
#include "game/image/game_image.h"
#include "game/players/signatures.h"
#include "game/ui/signatures.h"

#include <cstddef>
#include <cstdint>

namespace {

// Steps of every kind from anchors that occur everywhere.
constexpr PatternSignature any_four_bytes =
    pattern_signature("?? ?? ?? ??", {PushAddr(), FuncStart(), PopAddr(), Rel32(), Val8(0),
                                      AdvWcard(2), Text("a"), WText(u"a")});
constexpr PatternSignature call =
    pattern_signature("E8 ?? ?? ?? ??", {AdvWcard(1), Rel32(), FuncStart()});
constexpr TextSignature short_text =
    text_signature("a", {Adv(-3), Val2(0x8D48), AdvWcard(1), Rel32()});
constexpr TextSignature wide_text =
    wide_text_signature(u"a", {Adv(4), Val4(0x68), Adv(-8), Rel32()});

void resolve_all(const GameImage& image, const SignatureEntry* entries, size_t count) {
    for (size_t i = 0; i < count; ++i) resolve_signature(image, entries[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GameImage image;
    if (!game_image_build(image, data, size, data, 0x140000000)) return 0;
    resolve_all(image, bridge_signatures, std::size(bridge_signatures));
    resolve_all(image, players_signatures, std::size(players_signatures));
    resolve_all(image, ui_signatures, std::size(ui_signatures));
    resolve_all(image, ui_layout_checks, std::size(ui_layout_checks));
    ResolveReport report;
    resolve_pattern(image, any_four_bytes, &report);
    resolve_pattern(image, call, &report);
    resolve_text(image, short_text, &report);
    resolve_text(image, wide_text, &report);
    for (const ImageSection& section : image.sections) {
        is_game_code_address(image, image.loaded_base + section.offset);
        is_game_code_address(image, image.loaded_base + section.offset + section.virtual_size - 1);
        read_image(image, section.offset, section.available);
    }
    return 0;
}

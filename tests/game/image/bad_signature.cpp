// Compiled by the tests with BAD_SIGNATURE set to each case: every case but 0
// must stop the build.
#include "game/image/signature.h"

#include <array>

#if BAD_SIGNATURE == 0
// The control: this one must build, so that a build stopped by another case is stopped by its
// signature and not by the header or the flags.
constexpr PatternSignature good = pattern_signature("48 8B ?? 05", {Adv(1), Rel32()});
#elif BAD_SIGNATURE == 1
constexpr PatternSignature bad_byte = pattern_signature("48 8G ?? 05");
#elif BAD_SIGNATURE == 2
constexpr PatternSignature one_digit = pattern_signature("48 8 05");
#elif BAD_SIGNATURE == 3
// 257 times "90 " makes 771 characters, one byte more than the 256 that over_256 is named for.
constexpr auto too_long = [] {
    std::array<char, 3 * 257> text{};
    for (size_t i = 0; i < 257; ++i) {
        text[3 * i] = '9';
        text[3 * i + 1] = '0';
        text[3 * i + 2] = i == 256 ? '\0' : ' ';
    }
    return text;
}();
constexpr PatternSignature over_256 = pattern_signature(too_long.data());
#elif BAD_SIGNATURE == 4
// Nine steps and then eight: 17 in all.
constexpr PatternSignature seventeen_steps =
    pattern_signature("90", {Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1),
                             Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1)});
#elif BAD_SIGNATURE == 5
constexpr TextSignature empty_text = text_signature("");
#endif

int main() {}

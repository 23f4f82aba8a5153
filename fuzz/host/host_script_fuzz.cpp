// Any script text either is refused with a message or plays to its end
// without writing outside the two link blocks.
#include "host/player.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    standin::Script script;
    std::string error;
    if (!standin::parse_script(text, "fuzz", script, &error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    // Exactly the sizes the host hands out, so the sanitizer sees any overrun.
    auto mumble = std::make_unique<uint8_t[]>(1364 + 4096);
    auto nexus = std::make_unique<uint8_t[]>(40);
    standin::Player player;
    standin::player_reset(player, script);
    const double length = standin::script_length(script);
    for (int step = 0; step <= 64 && !player.quit; ++step)
        standin::player_advance(player, length * step / 64 + 0.001, mumble.get(), nexus.get());
    return 0;
}

// Any bytes in the game's identity and context: the name and the room key
// never crash and keep their forms.
#include "shell/link.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char16_t identity[256] = {};
    std::memcpy(identity, data, std::min(size, sizeof identity));
    std::string name = character_name(identity);
    if (name.size() > 768) std::abort();

    MumbleContext context{};
    if (size > sizeof identity)
        std::memcpy(&context, data + sizeof identity,
                    std::min(size - sizeof identity, sizeof context));
    std::optional<std::string> key = room_key(context);
    if (key.has_value() != (context.map_id != 0)) std::abort();
    if (key && key->size() != 16) std::abort();
    return 0;
}

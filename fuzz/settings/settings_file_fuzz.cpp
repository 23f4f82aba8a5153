// Any settings.json text: parsing never crashes, and what it yields writes a
// file that reads back to the same settings.
#include "settings/settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Settings parsed = parse_settings(text);
    Settings again = parse_settings(settings_json_text(parsed));
    // NaN cannot come from JSON, so equality is exact; entries at their
    // defaults are dropped by the writer.
    for (auto it = parsed.players.begin(); it != parsed.players.end();)
        it = it->second == PlayerSettings() ? parsed.players.erase(it) : std::next(it);
    if (!(again == parsed)) std::abort();
    return 0;
}

// murmelo_spatial_gains: what the module's spatial model predicts for given
// listener and speaker poses, for comparing a recording with the model.
//
// Reads one pose per line from standard input,
//   LX LY LZ FX FY FZ SX SY SZ
// (listener position, listener forward, speaker position; metres, the game
// link block's axes) and prints for each
//   distance=D distance_gain=G left=L right=R lowpass=C
// with the settings' default ranges unless --near and --far (game units) say
// otherwise.
#include "audio/spatial.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {
constexpr float metres_per_game_unit = 0.0254f;

bool read_number(const char* text, float& value) {
    char* end = nullptr;
    value = std::strtof(text, &end);
    return end != text && *end == '\0';
}
} // namespace

int main(int argc, char** argv) {
    Settings defaults;
    float near_units = defaults.near_range, far_units = defaults.far_range;
    for (int i = 1; i < argc; ++i) {
        bool ok = i + 1 < argc;
        if (ok && std::strcmp(argv[i], "--near") == 0)
            ok = read_number(argv[++i], near_units);
        else if (ok && std::strcmp(argv[i], "--far") == 0)
            ok = read_number(argv[++i], far_units);
        else
            ok = false;
        if (!ok) {
            std::fputs("usage: murmelo_spatial_gains [--near UNITS] [--far UNITS] < poses\n"
                       "  each line: LX LY LZ FX FY FZ SX SY SZ (metres)\n",
                       stderr);
            return 2;
        }
    }
    MixerParams params;
    apply_mix(params, 1.0f, near_units * metres_per_game_unit, far_units * metres_per_game_unit);
    std::string line;
    int number = 0;
    while (std::getline(std::cin, line)) {
        ++number;
        std::istringstream fields(line);
        ListenerPose& pose = params.pose;
        VoicePosition speaker;
        speaker.valid = true;
        if (!(fields >> pose.position[0] >> pose.position[1] >> pose.position[2] >>
              pose.forward[0] >> pose.forward[1] >> pose.forward[2] >> speaker.x >> speaker.y >>
              speaker.z)) {
            std::fprintf(stderr, "murmelo_spatial_gains: line %d needs nine numbers\n", number);
            return 1;
        }
        // Speaker id 1: any remote speaker (id 0 is the local mic test).
        SpatialGains gains = spatial_gains(params, 1, speaker);
        std::printf("distance=%.4f distance_gain=%.6f left=%.6f right=%.6f lowpass=%.6f\n",
                    gains.distance, gains.distance_gain, gains.left, gains.right, gains.lowpass);
    }
    return 0;
}

// murmelo_game: the game stand-in on its own. Writes its executable (for
// gamelib_check) and, with --run, runs the game for a while and tells what it
// did.
#include "game_standin.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char* const usage = R"(usage: murmelo_game [options] EXECUTABLE

Writes the game stand-in's executable, which holds every signature the module
searches for, to EXECUTABLE; with --run, also runs the game.

  --no-tls       an executable without TLS directory
  --break NAME   leave the signature NAME out (may be given again); a
                 layout check is named by its label
  --differ NAME  keep NAME, but change the value its first check compares,
                 as a game build whose structure offset moved would
  --megabytes N  grow the executable to about N MB with filler code
  --run S        run the game for S seconds: its main thread dispatches
  --help         this text

Exit status: 0 success; 1 the game could not be built or started; 2 bad
command line.
)";

// A string_view need not end in a zero byte, so the length goes in as the precision of %.*s and
// bounds what printf reads.
void print_line(std::string_view line) {
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
}

} // namespace

int main(int argc, char** argv) {
    standin::GameOptions options;
    options.log = print_line;
    // Negative until --run is given. Both the negative value and 0 skip the sleep further down, so
    // the game is then started and stopped at once.
    double run_seconds = -1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(usage, stdout);
            return 0;
        } else if (arg == "--no-tls") {
            options.tls_directory = false;
        } else if (arg == "--break" && i + 1 < argc) {
            // The i + 1 < argc test of the options that take a value keeps ++i inside argv. Such
            // an option given last, without its value, falls through to the final branch and exits
            // with 2.
            options.broken_signatures.emplace_back(argv[++i]);
        } else if (arg == "--differ" && i + 1 < argc) {
            options.differing_signatures.emplace_back(argv[++i]);
        } else if (arg == "--megabytes" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long megabytes = std::strtoul(argv[++i], &end, 10);
            // strtoul stops at the first character it cannot use, so "12x" leaves end at the x and
            // is refused. It also accepts a minus sign: "-1" wraps to the largest unsigned long
            // and fails the upper bound.
            if (*end != '\0' || megabytes > 1024) {
                std::fprintf(stderr, "murmelo_game: --megabytes needs N from 0 to 1024\n");
                return 2;
            }
            options.executable_megabytes = static_cast<uint32_t>(megabytes);
        } else if (arg == "--run" && i + 1 < argc) {
            char* end = nullptr;
            run_seconds = std::strtod(argv[++i], &end);
            // The range test is negated so that NaN, which strtod reads from "nan", is refused
            // too: it fails both comparisons.
            if (*end != '\0' || !(run_seconds >= 0 && run_seconds <= 86400)) {
                std::fprintf(stderr, "murmelo_game: --run needs seconds from 0 to 86400\n");
                return 2;
            }
        } else if (!arg.empty() && arg[0] != '-' && options.executable_path.empty()) {
            // Only the first plain argument becomes the path; with it set, a second one is
            // reported as unexpected.
            options.executable_path = arg;
        } else {
            std::fprintf(stderr, "murmelo_game: unexpected %s (see --help)\n", arg.c_str());
            return 2;
        }
    }
    if (options.executable_path.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::string error;
    if (!standin::game_start(options, &error)) {
        std::fprintf(stderr, "murmelo_game: %s\n", error.c_str());
        return 1;
    }
    // This thread only waits while the game runs. The duration counts in double, so --run 0.5
    // sleeps for half a second.
    if (run_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds));
    standin::game_stop();
    return 0;
}

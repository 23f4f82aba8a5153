/*
 * Turns the relay's command line and configuration file into settings. The parser walks a flat
 * list of flag and value pairs, checks each value with a small reader that accepts the whole text
 * or nothing, and stores it in the server's or the program's options. The configuration file is
 * not applied directly: each line is tried on throwaway options and then appended to such a list,
 * for the same parser to read. A later flag overwrites an earlier one, so the order of the list
 * decides which of two settings wins.
 */
#include "relay_server.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace relay_server {
namespace {

// Digits only: from_chars takes no leading blank, sign or empty text, and the test against `end`
// refuses a rest, as in "80x". A number too large for 64 bits fails through `ec`. One merely above
// `highest` is still written to `value`, so the result must be checked.
bool read_unsigned(const std::string& text, uint64_t highest, uint64_t& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && value <= highest;
}

// Seconds, fractions allowed ("0.25"), as nanoseconds; more than 0.
bool read_seconds(const std::string& text, int64_t& ns) {
    size_t used = 0;
    double seconds = 0;
    // stod throws both for text without a number and for one outside a double's range; either is
    // just a refused value here.
    try {
        seconds = std::stod(text, &used);
    } catch (...) {
        return false;
    }
    // stod stops at the first character it can't use, so "5s" leaves `used` at 1 of 2 and is
    // refused. It also reads "nan", which would slip past both comparisons, since each is false
    // for it; isfinite catches that.
    if (used != text.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
        return false;
    // "0.25" becomes 250000000. The limit of a day gives 8.64e13, far within an int64_t.
    ns = static_cast<int64_t>(std::llround(seconds * 1e9));
    // A tiny positive value can still round to 0: "1e-10" is 0.1 ns.
    return ns > 0;
}

// A number from `lowest` to `highest`, both included.
bool read_number(const std::string& text, double lowest, double highest, double& value) {
    size_t used = 0;
    try {
        value = std::stod(text, &used);
    } catch (...) {
        return false;
    }
    return used == text.size() && std::isfinite(value) && value >= lowest && value <= highest;
}

// Fractions pass, so 0.5 means one every two seconds. 0 is refused, so a rate flag can't be used
// to switch something off.
bool read_rate(const std::string& text, double& rate) {
    size_t used = 0;
    try {
        rate = std::stod(text, &used);
    } catch (...) {
        return false;
    }
    return used == text.size() && std::isfinite(rate) && rate > 0 && rate <= 1e6;
}

// The secret of the room subjects: the file's bytes without the line end
// around them.
bool read_secret(const std::string& path, std::string& secret) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    // An empty file leaves the string empty, which the last line refuses.
    text << file.rdbuf();
    secret = text.str();
    // Trims the end only, so "abc\r\n" and "abc" give the same secret; blanks at the start stay
    // part of it.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' ||
                               secret.back() == ' ' || secret.back() == '\t'))
        secret.pop_back();
    // The size limit counts what is left after trimming.
    return !secret.empty() && secret.size() <= 4096;
}

// Carriage returns count as blanks so that files with Windows line ends read the same. Text of
// nothing but blanks comes back empty.
std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

// Names, defaults and burst factors are plain text here, tied to nothing in the parser: a flag
// changed in parse_flags has to be changed here by hand.
std::string usage_text() {
    return R"(usage: murmelo_relay [flags]
  --listen ADDR            address to listen on (default 0.0.0.0; "::" for IPv6)
  --port N                 TCP port (default 8080; 0 picks a free one)
  --cert FILE --key FILE   serve TLS with this PEM certificate chain and key
  --max-clients N          clients at once (default 10000)
  --max-handshakes N       connections before their upgrade at once (default 1000)
  --max-per-address N      connections at once from one IPv4 address or IPv6 /64 (default 64)
  --connect-rate N         new connections per second from one address (default 8)
  --room-size N            members of one room (default 100)
  --max-message BYTES      largest incoming message (default 4096)
  --control-rate N         control messages per second per client (default 5, burst 2x)
  --voice-rate N           voice frames per second per client, more are dropped (default 100,
                           burst 3x); ten times it in WebSocket frames drops the client
  --queue-bytes BYTES      voice bytes queued for one client (default 32768)
  --keepalive S            {"t":"ping"} after S seconds with nothing sent (default 5)
  --idle-timeout S         drop a client that sent nothing for S seconds (default 60)
  --handshake-timeout S    time from TCP accept to an open WebSocket (default 10)
  --stall-timeout S        drop a client whose write takes S seconds (default 15)
  --flush-interval MS      a busy connection is written at most every MS ms (default 2;
                           0 writes at once)
  --log-rate N             per-event log lines per second before they are only counted
                           (default 100)
  --drain S                SIGTERM closes the clients spread over S seconds, so that they
                           reconnect to the other processes a few at a time (default 5; 0 at once)
  --metrics ADDR:PORT      Prometheus metrics at http://ADDR:PORT/metrics (default none)
  --nats URL[,URL...]      join the relay processes that share this NATS (default none: a
                           relay on its own); nats://[USER:PASSWORD@]HOST:PORT
  --nats-prefix NAME       the subjects' prefix, one per cluster (default murmelo)
  --nats-secret FILE       a secret of the cluster's, for room subjects no one can read the
                           room from (default none)
  --nats-heartbeat S       heartbeat of each process; one silent for 3 S is gone (default 1)
  --nats-queue-bytes BYTES messages waiting to go to NATS, and to be read from it (default 8 MiB)
  --processes N            N processes on the port (SO_REUSEPORT), joined through --nats
                           (default 1)
  --config FILE            flags from a file, one "flag = value" a line without "--";
                           the command line's win
  --help                   this text
)";
}

// Without `program`, --processes and --config are unknown flags. After false, `error` says why and
// `config` may already hold earlier flags and even the refused value, so it must not be used.
bool parse_flags(const std::vector<std::string>& args, ServerConfig& config, bool& help,
                 std::string& error, ProgramOptions* program) {
    help = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& flag = args[i];
        // Ends the parse at once: later flags are not looked at, and fit_checks does not run.
        if (flag == "--help" || flag == "-h") {
            help = true;
            return true;
        }
        // Comes before the flag's name is checked, so an unknown flag at the very end is reported
        // as needing a value.
        if (i + 1 >= args.size()) {
            error = fmt::format("{} needs a value", flag);
            return false;
        }
        // Steps over the value, so the loop's own step lands on the next flag. The value is taken
        // whatever it looks like, even if it starts with "--".
        const std::string& value = args[++i];
        uint64_t number = 0;
        // Stays true for the flags that take any text, such as --listen; their values are not
        // checked in this loop.
        bool ok = true;
        HubLimits& limits = config.limits;
        if (flag == "--listen") {
            config.listen = value;
        } else if (flag == "--port") {
            ok = read_unsigned(value, 65535, number);
            config.port = static_cast<uint16_t>(number);
        } else if (flag == "--cert") {
            config.cert_file = value;
        } else if (flag == "--key") {
            config.key_file = value;
        } else if (flag == "--max-clients") {
            ok = read_unsigned(value, 1'000'000, number) && number > 0;
            config.max_clients = number;
        } else if (flag == "--max-handshakes") {
            ok = read_unsigned(value, 1'000'000, number) && number > 0;
            config.max_handshakes = number;
        } else if (flag == "--max-per-address") {
            ok = read_unsigned(value, 1'000'000, number) && number > 0;
            config.max_per_address = number;
        } else if (flag == "--connect-rate") {
            ok = read_rate(value, config.connects_per_second);
        } else if (flag == "--room-size") {
            ok = read_unsigned(value, 10'000, number) && number > 0;
            limits.room_size = number;
        } else if (flag == "--max-message") {
            ok = read_unsigned(value, relay_wire::largest_message_bytes, number) && number >= 64;
            limits.largest_incoming = number;
        } else if (flag == "--control-rate") {
            ok = read_rate(value, limits.control_per_second);
            // Rate 5 gives a burst of 10. A rate of 0.2 would give 0.4, so the floor of 1 leaves
            // room for one whole message.
            limits.control_burst = std::max(1.0, 2 * limits.control_per_second);
        } else if (flag == "--voice-rate") {
            ok = read_rate(value, limits.voice_per_second);
            // One flag sets two budgets. At 100, voice gets a burst of 300, and frames of the
            // WebSocket get 1000 a second with a burst of 2000. Voice over the first is dropped;
            // the second is the wider one.
            limits.voice_burst = std::max(1.0, 3 * limits.voice_per_second);
            limits.frames_per_second = 10 * limits.voice_per_second;
            limits.frames_burst = std::max(1.0, 20 * limits.voice_per_second);
        } else if (flag == "--queue-bytes") {
            ok = read_unsigned(value, 64u << 20, number) && number >= 1024;
            limits.voice_queue_bytes = number;
        } else if (flag == "--keepalive") {
            ok = read_seconds(value, limits.keepalive_ns);
        } else if (flag == "--idle-timeout") {
            ok = read_seconds(value, limits.idle_ns);
        } else if (flag == "--handshake-timeout") {
            ok = read_seconds(value, config.handshake_ns);
        } else if (flag == "--stall-timeout") {
            ok = read_seconds(value, limits.stall_ns);
        } else if (flag == "--log-rate") {
            ok = read_rate(value, limits.log_per_second);
            limits.log_burst = std::max(1.0, 10 * limits.log_per_second);
        } else if (flag == "--flush-interval") {
            double ms = 0;
            // read_number rather than read_seconds, because 0 is a valid choice here. "0.5"
            // becomes 500000 ns.
            ok = read_number(value, 0, 100, ms);
            config.flush_interval_ns = static_cast<int64_t>(std::llround(ms * 1e6));
        } else if (flag == "--drain") {
            double seconds = 0;
            ok = read_number(value, 0, 3600, seconds);
            config.drain_ns = static_cast<int64_t>(std::llround(seconds * 1e9));
        } else if (flag == "--metrics") {
            config.metrics = value;
        } else if (flag == "--nats") {
            config.cluster.nats = value;
        } else if (flag == "--nats-prefix") {
            config.cluster.prefix = value;
        } else if (flag == "--nats-secret") {
            // The file is read during parsing, so a configuration line naming it reads it once
            // when the line is tried and again when the list is parsed. It has its own error
            // because the usual one would not say what a usable file holds.
            if (!read_secret(value, config.cluster.secret)) {
                error = fmt::format("--nats-secret: could not read a secret (1 to 4096 bytes) "
                                    "from {}",
                                    value);
                return false;
            }
        } else if (flag == "--nats-heartbeat") {
            double seconds = 0;
            ok = read_number(value, 0.05, 60, seconds);
            config.cluster.heartbeat_ns = static_cast<int64_t>(std::llround(seconds * 1e9));
        } else if (flag == "--nats-queue-bytes") {
            ok = read_unsigned(value, 1u << 30, number) && number >= 65536;
            config.cluster.queue_bytes = number;
        } else if (flag == "--processes" && program) {
            ok = read_unsigned(value, 256, number) && number > 0;
            program->processes = number;
        } else if (flag == "--config" && program) {
            // Only notes the path; the file is not opened here.
            program->config_file = value;
        } else {
            error = fmt::format("unknown flag {}", flag);
            return false;
        }
        if (!ok) {
            error = fmt::format("{} does not take \"{}\"", flag, value);
            return false;
        }
    }
    // Runs after the last flag, so it sees the final values in whatever order they were given.
    fit_checks(config);
    return true;
}

// Appends to `args` and applies nothing. After false, the pairs of the lines before the bad one
// are still in `args`.
bool read_config_file(const std::string& path, std::vector<std::string>& args, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = fmt::format("could not read the configuration file {}", path);
        return false;
    }
    std::string line;
    // Blank lines and comments count too, so the number in an error matches the line in the file.
    for (int number = 1; std::getline(file, line); number++) {
        std::string text = trim(line);
        // "#" starts a comment only at the start of a line; in "port = 80 # web" the value is "80
        // # web", which is refused.
        if (text.empty() || text[0] == '#') continue;
        // Splits at the first "=", so a value may contain more of them. With none, substr takes
        // the whole line as the key, and the check below refuses it.
        size_t equals = text.find('=');
        std::string key = trim(text.substr(0, equals));
        if (equals == std::string::npos || key.empty()) {
            error = fmt::format("{}:{}: not \"key = value\"", path, number);
            return false;
        }
        std::string value = trim(text.substr(equals + 1));
        // Must come before the trial parse, which would accept both: "config" as a plain path,
        // "help" by returning true early.
        if (key == "config" || key == "help") {
            error = fmt::format("{}:{}: \"{}\" goes on the command line only", path, number, key);
            return false;
        }
        // Each line as a flag of its own, so that a fault names its line.
        ServerConfig scratch;
        // Passed along so that "processes" is a known flag in a file.
        ProgramOptions program;
        bool help = false;
        std::string fault;
        // The dashes are added here, so a key written as "--port" becomes "----port" and is
        // refused as unknown.
        if (!parse_flags({"--" + key, value}, scratch, help, fault, &program)) {
            error = fmt::format("{}:{}: {}", path, number, fault);
            return false;
        }
        // Flag and value go in together, even when the value is empty, since parse_flags relies on
        // strict pairs.
        args.push_back("--" + key);
        args.push_back(value);
    }
    return true;
}

} // namespace relay_server

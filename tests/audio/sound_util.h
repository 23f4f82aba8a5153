// Helpers of the tests that use real devices on the PulseAudio server that
// scripts/test.sh starts (scripts/services.sh): child processes (paplay,
// parec, pactl, espeak-ng, sox), WAV files and the analysis of recordings.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sound_test {

// The output of a shell command, or nothing when it fails.
inline bool run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Skips the test when no sound server was set up for it (outside
// scripts/test.sh); fails when one was named but does not answer.
#define REQUIRE_SOUND_SERVER()                                                                     \
    do {                                                                                           \
        if (std::getenv("PULSE_SERVER") == nullptr)                                                \
            GTEST_SKIP() << "no PULSE_SERVER: run through scripts/test.sh";                        \
        ASSERT_TRUE(::sound_test::run("pactl info")) << "the sound server does not answer";        \
    } while (0)

// A child process started with argv, stopped with a signal or waited for.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) stop(SIGKILL);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits for the process to end by itself; true when it exited with 0.
    bool wait() {
        if (pid_ <= 0) return false;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    void stop(int signal_number = SIGINT) {
        if (pid_ <= 0) return;
        kill(pid_, signal_number);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Records a device's monitor or a source as float WAV until stopped.
// A channel map keeps channels that are not front-left/right apart.
inline std::unique_ptr<Child> start_recording(const std::string& device, int channels,
                                              const std::string& path,
                                              const std::string& channel_map = {}) {
    std::vector<std::string> args{"parec",
                                  "-d",
                                  device,
                                  "--latency-msec=10",
                                  "--file-format=wav",
                                  "--format=float32le",
                                  "--rate=48000",
                                  "--channels=" + std::to_string(channels)};
    if (!channel_map.empty()) args.push_back("--channel-map=" + channel_map);
    args.push_back(path);
    return std::make_unique<Child>(std::move(args));
}

struct Wav {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples; // interleaved
    size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
    std::vector<float> channel(int c) const {
        std::vector<float> out(frames());
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = samples[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        return out;
    }
};

// Reads 16-bit PCM or 32-bit float WAV; a data chunk whose size was never
// written (a recorder stopped by a signal) runs to the end of the file.
inline bool read_wav(const std::string& path, Wav& wav) {
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
        std::fclose(file);
    }
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return false;
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    int format = 0, bits = 0;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::string id = bytes.substr(at, 4);
        size_t size = u32(at + 4);
        size_t body = at + 8;
        if (id == "fmt ") {
            format = u16(body);
            wav.channels = u16(body + 2);
            wav.rate = static_cast<int>(u32(body + 4));
            bits = u16(body + 14);
            if (format == 0xFFFE) format = u16(body + 24);
        } else if (id == "data") {
            size_t end = (size == 0 || size == 0xFFFFFFFFu || body + size > bytes.size())
                             ? bytes.size()
                             : body + size;
            if (format == 3 && bits == 32) {
                size_t count = (end - body) / 4;
                wav.samples.resize(count);
                std::memcpy(wav.samples.data(), bytes.data() + body, count * 4);
            } else if (format == 1 && bits == 16) {
                size_t count = (end - body) / 2;
                wav.samples.resize(count);
                for (size_t i = 0; i < count; ++i) {
                    int16_t v;
                    std::memcpy(&v, bytes.data() + body + 2 * i, 2);
                    wav.samples[i] = v / 32768.0f;
                }
            } else {
                return false;
            }
            return wav.channels > 0;
        }
        at = body + size + (size & 1);
    }
    return false;
}

// Test speech: espeak-ng's voice at 48 kHz, 16 bit, mono, with silence
// before and after, generated into dir.
inline std::string make_speech(const std::string& dir, const std::string& text, double pad_before,
                               double pad_after) {
    const std::string raw = dir + "/x.wav", speech = dir + "/speech48.wav",
                      padded = dir + "/padded.wav";
    if (!run("espeak-ng -w '" + raw + "' \"" + text + "\"")) return {};
    if (!run("sox '" + raw + "' -r 48000 -c 1 -b 16 '" + speech + "'")) return {};
    if (!run("sox '" + speech + "' '" + padded + "' pad " + std::to_string(pad_before) + " " +
             std::to_string(pad_after)))
        return {};
    return padded;
}

// RMS of consecutive blocks.
inline std::vector<float> envelope(const std::vector<float>& mono, size_t block) {
    std::vector<float> out(mono.size() / block);
    for (size_t b = 0; b < out.size(); ++b) {
        double sum = 0.0;
        for (size_t i = 0; i < block; ++i) sum += double(mono[b * block + i]) * mono[b * block + i];
        out[b] = static_cast<float>(std::sqrt(sum / double(block)));
    }
    return out;
}

struct Alignment {
    long lag = 0; // blocks: recording[b + lag] matches reference[b]
    double correlation = 0.0;
};

// The lag in [0, max_lag] that maximises the normalised correlation.
inline Alignment align(const std::vector<float>& reference, const std::vector<float>& recording,
                       long max_lag) {
    Alignment best;
    best.correlation = -2.0;
    for (long lag = 0; lag <= max_lag; ++lag) {
        double sab = 0, saa = 0, sbb = 0;
        for (size_t b = 0; b < reference.size(); ++b) {
            size_t r = b + static_cast<size_t>(lag);
            if (r >= recording.size()) break;
            sab += double(reference[b]) * recording[r];
            saa += double(reference[b]) * reference[b];
            sbb += double(recording[r]) * recording[r];
        }
        double c = (saa > 0 && sbb > 0) ? sab / std::sqrt(saa * sbb) : 0.0;
        if (c > best.correlation) best = {lag, c};
    }
    return best;
}

// First and last block above the threshold; {-1, -1} when there is none.
inline std::pair<long, long> span_above(const std::vector<float>& env, float threshold) {
    long first = -1, last = -1;
    for (size_t b = 0; b < env.size(); ++b)
        if (env[b] > threshold) {
            if (first < 0) first = static_cast<long>(b);
            last = static_cast<long>(b);
        }
    return {first, last};
}

// Silent gaps of at least min_samples inside [from, to) that cut into sound:
// what the server inserts when a playback stream runs dry, or a jitter buffer
// that ran dry after a late capture; on an idle machine there are none.
inline size_t abrupt_gaps(const std::vector<float>& mono, size_t from, size_t to,
                          size_t min_samples = 24) {
    size_t gaps = 0, run = 0;
    to = std::min(to, mono.size());
    for (size_t i = from; i < to; ++i) {
        if (mono[i] == 0.0f) {
            ++run;
            continue;
        }
        if (run >= min_samples && i >= run + 1 && std::fabs(mono[i - run - 1]) > 1e-3f) ++gaps;
        run = 0;
    }
    return gaps;
}

inline void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// This process's playback and capture streams on the server: the names of
// the sinks and sources they are connected to.
struct OwnStreams {
    std::vector<std::string> sinks, sources;
    std::vector<int> sink_inputs, source_outputs; // stream indices
};

inline std::map<int, std::string> index_names(const char* kind) {
    std::map<int, std::string> names;
    std::string text;
    run(std::string("pactl list short ") + kind, &text);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int index;
        std::string name;
        if (fields >> index >> name) names[index] = name;
    }
    return names;
}

inline OwnStreams own_streams() {
    OwnStreams own;
    const std::string pid = std::to_string(getpid());
    for (int pass = 0; pass < 2; ++pass) {
        const bool sinks = pass == 0;
        std::map<int, std::string> names = index_names(sinks ? "sinks" : "sources");
        std::string text;
        run(sinks ? "pactl list sink-inputs" : "pactl list source-outputs", &text);
        std::istringstream lines(text);
        std::string line;
        int stream = -1, device = -1;
        bool mine = false;
        auto flush = [&] {
            if (stream >= 0 && mine) {
                (sinks ? own.sinks : own.sources).push_back(names[device]);
                (sinks ? own.sink_inputs : own.source_outputs).push_back(stream);
            }
            stream = device = -1;
            mine = false;
        };
        const std::string header = sinks ? "Sink Input #" : "Source Output #";
        const std::string owner = sinks ? "Sink: " : "Source: ";
        while (std::getline(lines, line)) {
            const std::string trimmed =
                line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
            if (trimmed.starts_with(header)) {
                flush();
                stream = std::atoi(trimmed.c_str() + header.size());
            } else if (trimmed.starts_with(owner)) {
                device = std::atoi(trimmed.c_str() + owner.size());
            } else if (line.find("application.process.id = \"" + pid + "\"") != std::string::npos) {
                mine = true;
            }
        }
        flush();
    }
    return own;
}

// The process's threads now. Sanitizer runtimes start a thread of their own
// with the first thread the program makes, so a baseline is taken after one.
inline size_t thread_count();
inline size_t baseline_thread_count() {
    std::thread([] {}).join();
    size_t count = thread_count();
    for (int i = 0; i < 50; ++i) { // until the joined thread is gone from the list
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        size_t now = thread_count();
        if (now == count) break;
        count = now;
    }
    return count;
}

inline size_t thread_count() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The names of the process's threads, for messages.
inline std::string thread_names() {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        if (FILE* f = std::fopen((entry.path() / "comm").c_str(), "r")) {
            char buffer[64] = {};
            if (std::fgets(buffer, sizeof buffer, f)) comm = buffer;
            std::fclose(f);
        }
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names += entry.path().filename().string() + ":" + comm + " ";
    }
    return names;
}

// A joined thread can stay listed for a moment while the kernel finishes its
// exit, so the count is given up to a second to come down.
inline bool threads_back_to(size_t baseline) {
    for (int i = 0; i < 100 && thread_count() > baseline; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return thread_count() <= baseline;
}

// A temporary folder removed at the end of the test.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/murmelo-sound.XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (std::getenv("MURMELO_KEEP_SOUND_FILES")) {
            std::printf("[ sound    ] files kept in %s\n", path.c_str());
            return;
        }
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// Modules loaded into the server for one test and unloaded afterwards.
struct LoadedModules {
    std::vector<std::string> ids;
    bool load(const std::string& arguments) {
        std::string out;
        if (!run("pactl load-module " + arguments, &out)) return false;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        ids.push_back(out);
        return true;
    }
    ~LoadedModules() {
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) run("pactl unload-module " + *it);
    }
};

} // namespace sound_test

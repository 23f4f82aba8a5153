// What the relay server's benchmarks share: the clock, cores, WebSocket
// frames as a client writes them and as the relay writes them, the upgrade
// request, delay percentiles.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace relay_bench {

inline constexpr int64_t ns_per_ms = 1'000'000;
inline constexpr int64_t ns_per_second = 1'000'000'000;

// The same clock as std::chrono::steady_clock on Linux.
inline int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * ns_per_second + t.tv_nsec;
}

// The threads of a process, from /proc.
inline std::vector<pid_t> tasks_of(pid_t pid) {
    std::vector<pid_t> tasks;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') tasks.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(d);
    }
    return tasks;
}

inline void pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// "12-13" or "12,13".
inline bool parse_cores(const std::string& text, std::vector<int>& cores) {
    cores.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(at, end - at);
        size_t dash = part.find('-');
        int first = std::stoi(part.substr(0, dash));
        int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int c = first; c <= last; c++) cores.push_back(c);
        at = end + 1;
    }
    return !cores.empty();
}

inline bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A client-to-server WebSocket frame with this first byte (FIN and opcode),
// masked with the key 0, which leaves the payload as it is.
inline std::string client_frame_with(uint8_t first, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(first);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    frame.append(4, '\0');
    return frame + payload;
}

// A whole message: text (1), binary (2), ping (9), pong (10).
inline std::string client_frame(uint8_t opcode, const std::string& payload) {
    return client_frame_with(static_cast<uint8_t>(0x80 | opcode), payload);
}

inline std::string server_frame(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x82);
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    return frame + payload;
}

inline std::string upgrade_request(const std::string& host) {
    return "GET /voice HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nUser-Agent: Murmelo/1.3.0\r\n\r\n";
}

// Takes the whole frames the relay sent out of `in` (its frames are
// unmasked, at most 16 KiB), calling on_frame(opcode, payload, size) for
// each; false on a frame no relay sends.
template <class OnFrame>
bool take_server_frames(std::string& in, OnFrame&& on_frame) {
    size_t pos = 0;
    bool ok = true;
    while (in.size() - pos >= 2) {
        const auto* h = reinterpret_cast<const uint8_t*>(in.data() + pos);
        uint8_t opcode = h[0] & 0x0f;
        size_t length = h[1] & 0x7f;
        size_t header = 2;
        if (length == 126) {
            if (in.size() - pos < 4) break;
            length = static_cast<size_t>(h[2]) << 8 | h[3];
            header = 4;
        } else if (length == 127) {
            ok = false;
            break;
        }
        if (in.size() - pos < header + length) break;
        on_frame(opcode, in.data() + pos + header, length);
        pos += header + length;
    }
    in.erase(0, pos);
    return ok;
}

struct Percentiles {
    double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
};

inline Percentiles percentiles(std::vector<uint32_t>& all) {
    Percentiles p;
    if (all.empty()) return p;
    auto at = [&](double q) {
        size_t k =
            std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
        std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
        return all[k] / 1000.0;
    };
    p.p50_us = at(0.50);
    p.p99_us = at(0.99);
    p.p999_us = at(0.999);
    p.max_us = *std::max_element(all.begin(), all.end()) / 1000.0;
    return p;
}

// Where in the frame period a talker sends: spread evenly over the period by
// the golden ratio, so that neither the talkers of one room nor those of
// neighbouring rooms send together.
inline int64_t send_phase(uint32_t slot, int64_t period_ns) {
    double turn = static_cast<double>(slot) * 0.6180339887498949;
    turn -= static_cast<double>(static_cast<int64_t>(turn));
    return static_cast<int64_t>(turn * static_cast<double>(period_ns));
}

} // namespace relay_bench

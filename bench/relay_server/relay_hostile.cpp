// relay_hostile: the relay program under attack, on loopback. Honest clients
// in rooms (over TLS, as the module connects to a public relay) talk and
// measure what reaches them while, one after the other, each attack runs:
//
//   stall       one honest talker's path stalls for 3 s, then delivers its
//               held frames at once
//   fragments   connections that begin a message and send empty fragments
//   pings       connections that send WebSocket pings as fast as they can
//   handshakes  TLS handshakes as fast as the relay lets them (RSA key)
//   slow        thousands of connections that begin their handshake and stop;
//               meanwhile new honest clients try to connect
//   unread      clients in the honest rooms that never read
//   changes     a room full of members that change their fields at the
//               control rate
//   churn       connections that connect, join and go, from many addresses
//   log         the reader of the relay's log goes away (and churn goes on)
//
// For each: whether the relay is up, honest delivery (every frame a talker
// sent in the window, counted at every honest member of its room), honest
// delay p50 and p99 against the baseline of the same run and against a window
// without attack just before the attack (the machine's own delays drift), the
// relay's CPU (its loop's, and its TLS handshake thread's) and memory (RSS),
// and what the attack achieved. Loopback only; every attack is bounded in time
// and in connections. The relay runs as its own process, its loop pinned to
// one core, its handshake thread and the clients on others.
//
//   relay_hostile [--seconds S] [--rooms N] [--members N] [--talkers N]
//                 [--core N] [--load-cores A-B] [--relay PATH] [--key rsa|ec]
//                 [--only NAME,...]
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace relay_bench;
using nlohmann::json;

struct Options {
    double seconds = 5; // measured per phase, after a second of warm-up
    int rooms = 10;
    int members = 10;
    int talkers = 2;
    int core = -1;
    std::vector<int> load_cores;
    std::string relay = RELAY_PROGRAM;
    std::vector<std::string> only;
    std::string key = "rsa"; // the relay's key: "rsa" (2048 bits) or "ec" (P-256)
};

void sleep_s(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- Connections ----------------------------------------------------------

SSL_CTX* client_tls() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr); // our own relay on loopback
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }();
    return ctx;
}

// One client connection to the relay, from an address of 127/8, plain or TLS.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string in; // bytes received, not yet taken

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { close(); }

    void close() {
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
        in.clear();
    }

    // TCP only; a small receive buffer for a client that does not read.
    bool open(const std::string& from, uint16_t port, int receive_buffer = 0) {
        close();
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            close();
            return false;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval timeout{5, 0}; // nothing here waits longer
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        return true;
    }

    bool handshake(bool tls) {
        if (!tls) return true;
        ssl = SSL_new(client_tls());
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }

    // Everything, waiting for the socket when it is full (at most a second).
    bool send(const std::string& bytes) {
        size_t done = 0;
        auto deadline = now_ns() + ns_per_second;
        while (done < bytes.size()) {
            ssize_t n;
            int want = POLLOUT;
            if (ssl) {
                n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
                if (n <= 0) {
                    int e = SSL_get_error(ssl, static_cast<int>(n));
                    if (e == SSL_ERROR_WANT_READ)
                        want = POLLIN;
                    else if (e != SSL_ERROR_WANT_WRITE)
                        return false;
                }
            } else {
                n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return false;
            }
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (now_ns() > deadline) return false;
            pollfd p{fd, static_cast<short>(want), 0};
            poll(&p, 1, 10);
        }
        return true;
    }

    // Appends what there is to `in`: >0 bytes read, 0 nothing now, -1 closed.
    ssize_t receive() {
        char buffer[16384];
        ssize_t total = 0;
        while (true) {
            ssize_t n;
            if (ssl) {
                n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    int e = SSL_get_error(ssl, static_cast<int>(n));
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return total;
                    return total > 0 ? total : -1;
                }
            } else {
                n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return total;
                if (n <= 0) return total > 0 ? total : -1;
            }
            in.append(buffer, static_cast<size_t>(n));
            total += n;
            if (!ssl && static_cast<size_t>(n) < sizeof buffer) return total;
        }
    }

    void set_nonblocking() { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

    // The upgrade on a blocking connection: what follows the head stays in `in`.
    bool upgrade() {
        if (!send(upgrade_request("127.0.0.1"))) return false;
        while (in.find("\r\n\r\n") == std::string::npos) {
            char c[4096];
            ssize_t n = ssl ? SSL_read(ssl, c, sizeof c) : ::recv(fd, c, sizeof c, 0);
            if (n <= 0) return false;
            in.append(c, static_cast<size_t>(n));
        }
        size_t end = in.find("\r\n\r\n");
        bool ok = in.rfind("HTTP/1.1 101", 0) == 0;
        in.erase(0, end + 4);
        return ok;
    }

    // Connect, TLS, upgrade.
    bool join_relay(const std::string& from, uint16_t port, bool tls, int receive_buffer = 0) {
        return open(from, port, receive_buffer) && handshake(tls) && upgrade();
    }

    // Blocking: reads until the connection ends or `until_ns`; true when it ended.
    bool wait_closed(int64_t until_ns) {
        while (now_ns() < until_ns) {
            pollfd p{fd, POLLIN, 0};
            int left = static_cast<int>(std::max<int64_t>(1, (until_ns - now_ns()) / ns_per_ms));
            if (poll(&p, 1, std::min(left, 50)) <= 0) continue;
            char c[16384];
            ssize_t n = ssl ? SSL_read(ssl, c, sizeof c) : ::recv(fd, c, sizeof c, 0);
            if (n <= 0) return true;
        }
        return false;
    }
};

std::string join_text(int room, const std::string& name, bool muted = false) {
    return fmt::format(R"({{"t":"join","v":1,"room":"{:016x}","echo":false,"name":"{}",)"
                       R"("account":"","agent":0,"muted":{},"deafened":false}})",
                       0x1000 + room, name, muted ? "true" : "false");
}

// Address number n of a block of 127/8, one block per kind of client.
std::string address(int block, int n) {
    return fmt::format("127.{}.{}.{}", block, n / 250, 1 + n % 250);
}

// ---- The relay process ------------------------------------------------------

struct Relay {
    pid_t pid = -1;
    uint16_t port = 0;
    bool tls = true;
    std::string dir;
    int log_fd = -1;
    std::thread reader;
    std::atomic<uint64_t> lines{0};
    std::atomic<uint64_t> summaries{0};
    std::atomic<bool> reading{true};
    std::mutex mutex;
    std::string last_summary;

    bool start(const Options& o) {
        char pattern[] = "/tmp/relay-hostile-XXXXXX";
        if (!mkdtemp(pattern)) return false;
        dir = pattern;
        std::string key = o.key == "ec" ? "ec -pkeyopt ec_paramgen_curve:prime256v1" : "rsa:2048";
        std::string make = "cd " + dir + " && openssl req -x509 -newkey " + key +
                           " -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
                           "-addext subjectAltName=IP:127.0.0.1 >openssl.log 2>&1";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "relay_hostile: openssl failed (%s/openssl.log)\n", dir.c_str());
            return false;
        }
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> args = {o.relay,           "--listen", "127.0.0.1",
                                         "--port",          "0",        "--cert",
                                         dir + "/cert.pem", "--key",    dir + "/key.pem"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, o.relay.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            return false;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        log_fd = fds[0];
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(o.core, &set);
        sched_setaffinity(pid, sizeof set, &set);
        // The port from the first lines, then count the lines.
        std::string text;
        while (port == 0) {
            char buffer[4096];
            ssize_t n = read(log_fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, static_cast<size_t>(n));
            size_t at = text.find("relay: listening on 127.0.0.1:");
            size_t end = at == std::string::npos ? at : text.find('\n', at);
            if (end != std::string::npos)
                port = static_cast<uint16_t>(std::stoi(text.substr(at + 30)));
        }
        // Its other threads (the TLS handshakes) on the attackers' core: the
        // relay's loop has its core to itself.
        if (!o.load_cores.empty()) {
            cpu_set_t others;
            CPU_ZERO(&others);
            CPU_SET(o.load_cores.back(), &others);
            for (pid_t tid : tasks_of(pid))
                if (tid != pid) sched_setaffinity(tid, sizeof others, &others);
        }
        reader = std::thread([this] { read_log(); });
        return true;
    }

    void read_log() {
        std::string pending;
        char buffer[65536];
        while (reading) {
            pollfd p{log_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = read(log_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0, end;
            while ((end = pending.find('\n', start)) != std::string::npos) {
                lines++;
                std::string_view line(pending.data() + start, end - start);
                if (line.find("log lines left out") != std::string_view::npos) {
                    summaries++;
                    std::lock_guard lock(mutex);
                    last_summary = line;
                }
                start = end + 1;
            }
            pending.erase(0, start);
        }
    }

    // The reader goes away: the relay's next line meets a broken pipe.
    void break_log() {
        reading = false;
        if (reader.joinable()) reader.join();
        ::close(log_fd);
        log_fd = -1;
    }

    bool alive() {
        int status = 0;
        return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
    }

    // Resident memory and its peak, in MiB.
    std::pair<double, double> rss() const {
        FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
        double now = 0, peak = 0;
        if (!f) return {0, 0};
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) now = std::atof(line + 6) / 1024;
            if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atof(line + 6) / 1024;
        }
        std::fclose(f);
        return {now, peak};
    }

    // CPU seconds (user and system) so far: of its loop (the main thread),
    // or of the whole process.
    double cpu(bool loop_only = false) const {
        std::string path = loop_only ? fmt::format("/proc/{}/task/{}/stat", pid, pid)
                                     : fmt::format("/proc/{}/stat", pid);
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return 0;
        char text[1024] = {};
        size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = 0;
        const char* p = std::strrchr(text, ')');
        if (!p) return 0;
        unsigned long utime = 0, stime = 0;
        // Fields after the name: state is field 3; utime and stime are 14 and 15.
        std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            auto deadline = now_ns() + 5 * ns_per_second;
            while (waitpid(pid, &status, WNOHANG) == 0 && now_ns() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        reading = false;
        if (reader.joinable()) reader.join();
        if (log_fd >= 0) ::close(log_fd);
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
};

// A fresh client gets through: connect, TLS, upgrade, welcome.
bool probe(const Relay& relay, const std::string& from) {
    Conn c;
    if (!c.join_relay(from, relay.port, relay.tls)) return false;
    auto deadline = now_ns() + 2 * ns_per_second;
    while (now_ns() < deadline) {
        bool welcomed = false;
        take_server_frames(c.in, [&](uint8_t opcode, const char* p, size_t n) {
            if (opcode == 1 && std::string_view(p, n).find("\"welcome\"") != std::string::npos)
                welcomed = true;
        });
        if (welcomed) return true;
        char buffer[4096];
        ssize_t n =
            c.ssl ? SSL_read(c.ssl, buffer, sizeof buffer) : ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        c.in.append(buffer, static_cast<size_t>(n));
    }
    return false;
}

// ---- Honest clients ---------------------------------------------------------

struct Honest {
    Conn conn;
    int index = 0;
    int room = 0;
    bool talker = false;
    int receivers = 0;
    uint32_t slot = 0;
    size_t members_seen = 0;
    int64_t next_send = 0;
    uint32_t sequence = 0;
    std::vector<std::string> held; // frames its stalled path holds back
    std::string last_list;
};

// What the honest clients saw of the frames sent in one window.
struct Tally {
    uint64_t expected = 0, received = 0;
    uint64_t stalled_expected = 0, stalled_received = 0; // the stalled talker's frames
    std::vector<uint32_t> delays;                        // ns, without the stalled talker's
    uint64_t list_bytes = 0; // room lists to the honest members of room 0
    uint64_t dropped = 0;    // honest connections that ended
};

class HonestClients {
public:
    HonestClients(const Options& o, Relay& relay)
        : o_(o), relay_(relay), clients_(static_cast<size_t>(o.rooms * o.members)) {}
    ~HonestClients() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool connect() {
        uint32_t slot = 0;
        for (size_t i = 0; i < clients_.size(); i++) {
            Honest& h = clients_[i];
            h.index = static_cast<int>(i);
            h.room = h.index / o_.members;
            h.talker = h.index % o_.members < o_.talkers;
            h.receivers = o_.members - 1;
            if (h.talker) h.slot = slot++;
            // Ten clients per address, as from a few households.
            if (!h.conn.join_relay(address(1, h.index / 10), relay_.port, relay_.tls)) {
                std::fprintf(stderr, "relay_hostile: honest client %d could not connect\n",
                             h.index);
                return false;
            }
            if (!h.conn.send(client_frame(1, join_text(h.room, fmt::format("h{}", i)))))
                return false;
            h.conn.set_nonblocking();
        }
        talkers_ = static_cast<int>(slot);
        thread_ = std::thread([this] { run(); });
        auto deadline = now_ns() + 20 * ns_per_second;
        while (now_ns() < deadline) {
            bool all = true;
            {
                std::lock_guard lock(mutex_);
                for (const Honest& h : clients_)
                    if (h.members_seen < static_cast<size_t>(o_.members)) all = false;
            }
            if (all) return true;
            sleep_s(0.05);
        }
        std::fprintf(stderr, "relay_hostile: the honest rooms did not fill\n");
        return false;
    }

    void begin_window() {
        std::lock_guard lock(mutex_);
        tally_ = Tally{};
        window_start_ = now_ns();
        window_end_ = INT64_MAX;
    }
    void end_window() {
        std::lock_guard lock(mutex_);
        window_end_ = now_ns();
    }
    Tally take() {
        std::lock_guard lock(mutex_);
        Tally t = std::move(tally_);
        tally_ = Tally{};
        window_start_ = window_end_ = INT64_MAX;
        return t;
    }
    // Talker 0 of room 0 holds its frames from now until `until`, then sends them.
    void stall_talker(int64_t until) {
        std::lock_guard lock(mutex_);
        stall_until_ = until;
    }
    // The last list that honest member 0 of room 0 received.
    std::string last_list() {
        std::lock_guard lock(mutex_);
        return clients_[static_cast<size_t>(o_.talkers)].last_list;
    }
    int stalled_index() const { return 0; }

private:
    bool in_window(int64_t t) const { return t >= window_start_ && t < window_end_; }

    void run() {
        if (!o_.load_cores.empty()) pin_to_cpu(o_.load_cores[0]);
        int ep = epoll_create1(0);
        for (Honest& h : clients_) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &h;
            epoll_ctl(ep, EPOLL_CTL_ADD, h.conn.fd, &ev);
        }
        const int64_t period = ns_per_second / 50;
        int64_t start = now_ns() + 100 * ns_per_ms;
        for (Honest& h : clients_)
            if (h.talker) h.next_send = start + send_phase(h.slot, period);
        std::string payload(80, 'v');
        std::vector<epoll_event> events(256);
        while (!stop_) {
            int64_t now = now_ns();
            int64_t wait = ns_per_ms;
            {
                std::lock_guard lock(mutex_);
                for (Honest& h : clients_) {
                    if (!h.talker || h.conn.fd < 0) continue;
                    if (h.next_send > now) {
                        wait = std::min(wait, h.next_send - now);
                        continue;
                    }
                    int64_t at = now_ns();
                    std::memcpy(payload.data() + 12, &at, 8);
                    std::memcpy(payload.data() + 20, &h.index, 4);
                    std::memcpy(payload.data() + 24, &h.sequence, 4);
                    h.sequence++;
                    std::string frame = client_frame(2, payload);
                    bool stalled = h.index == stalled_index() && at < stall_until_;
                    if (in_window(at)) {
                        (h.index == stalled_index() ? tally_.stalled_expected : tally_.expected) +=
                            static_cast<uint64_t>(h.receivers);
                    }
                    if (stalled) {
                        h.held.push_back(std::move(frame));
                    } else {
                        std::string all;
                        for (auto& f : h.held) all += f; // the stall is over: all at once
                        h.held.clear();
                        if (!h.conn.send(all + frame)) lose(h);
                    }
                    h.next_send += period;
                    if (h.next_send < now) h.next_send = now + period;
                }
            }
            timespec timeout{0, std::max<int64_t>(wait, 0)};
            int n =
                epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
            int64_t at = now_ns();
            std::lock_guard lock(mutex_);
            for (int i = 0; i < n; i++) {
                auto* h = static_cast<Honest*>(events[i].data.ptr);
                if (h->conn.fd < 0) continue;
                if (h->conn.receive() < 0) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, h->conn.fd, nullptr);
                    lose(*h);
                    continue;
                }
                take_server_frames(h->conn.in, [&](uint8_t opcode, const char* p, size_t len) {
                    on_frame(*h, opcode, p, len, at);
                });
            }
        }
        close(ep);
    }

    void lose(Honest& h) {
        if (h.conn.fd < 0) return;
        h.conn.close();
        tally_.dropped++;
        if (!stop_)
            std::fprintf(stderr, "relay_hostile: honest client %d lost its connection\n", h.index);
    }

    void on_frame(Honest& h, uint8_t opcode, const char* p, size_t n, int64_t at) {
        if (opcode == 9) { // the relay's ping: answer as any WebSocket does
            if (!h.conn.send(client_frame(10, std::string(p, n)))) lose(h);
            return;
        }
        if (opcode == 1) {
            std::string_view text(p, n);
            if (text.find("\"t\":\"room\"") == std::string_view::npos) return;
            auto j = json::parse(text, nullptr, false);
            if (j.is_object() && j["members"].is_array()) h.members_seen = j["members"].size();
            if (h.room == 0 && in_window(at)) tally_.list_bytes += n;
            h.last_list = std::string(text);
            return;
        }
        if (opcode != 2 || n < 16 + 12) return;
        int64_t sent;
        int32_t sender;
        std::memcpy(&sent, p + 16, 8);
        std::memcpy(&sender, p + 24, 4);
        if (!in_window(sent)) return;
        if (sender == stalled_index()) {
            tally_.stalled_received++;
            return;
        }
        tally_.received++;
        tally_.delays.push_back(
            static_cast<uint32_t>(std::clamp<int64_t>(at - sent, 0, UINT32_MAX)));
    }

    Options o_;
    Relay& relay_;
    std::vector<Honest> clients_;
    int talkers_ = 0;
    std::mutex mutex_;
    Tally tally_;
    int64_t window_start_ = INT64_MAX, window_end_ = INT64_MAX;
    int64_t stall_until_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- Attacks ----------------------------------------------------------------

struct AttackContext {
    const Options& options;
    Relay& relay;
    HonestClients& honest;
    std::atomic<bool>& stop;
    std::atomic<uint64_t>& count; // what the attack counts (connections, tries...)
};

// `threads` threads each run `body(thread index)` until the phase ends.
struct Attack {
    std::string name;
    std::string what; // what `count` counts
    int threads = 1;
    std::function<void(AttackContext&, int)> body;
    std::function<std::string(AttackContext&)> report; // extra figures, at the end
};

// At most `per_second` turns a second.
struct Pacer {
    explicit Pacer(double per_second)
        : gap(static_cast<int64_t>(1e9 / per_second)), next(now_ns()) {}
    void wait() {
        next += gap;
        int64_t left = next - now_ns();
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(left));
        else
            next = now_ns();
    }
    int64_t gap, next;
};

// What the changers found in an honest member's last list before they left.
std::string g_changers_seen;

void pin_attacker(const Options& o) {
    if (o.load_cores.size() > 1)
        pin_to_cpu(o.load_cores[1]);
    else if (!o.load_cores.empty())
        pin_to_cpu(o.load_cores[0]);
}

// Connections that do `act` once they are open, from two addresses of one
// block per thread, again and again (at most 100 tries a second); `count`
// counts the connections the relay ended.
void reconnecting(AttackContext& c, int thread, int block, const std::function<void(Conn&)>& act) {
    pin_attacker(c.options);
    Pacer pacer(100);
    int n = 0;
    while (!c.stop) {
        pacer.wait();
        Conn conn;
        if (!conn.join_relay(address(block, thread * 2 + n++ % 2), c.relay.port, c.relay.tls))
            continue;
        act(conn);
        if (conn.wait_closed(now_ns() + 2 * ns_per_second)) c.count++;
    }
}

std::vector<Attack> attacks() {
    std::vector<Attack> list;
    list.push_back({"baseline", "", 0, nullptr, nullptr});

    list.push_back({"stall", "held frames", 0, nullptr, nullptr});

    list.push_back({"fragments", "connections ended", 4,
                    [](AttackContext& c, int t) {
                        reconnecting(c, t, 10, [](Conn& conn) {
                            std::string frames = client_frame_with(0x01, "{");
                            for (int i = 0; i < 2000; i++) frames += client_frame_with(0x00, "");
                            conn.send(frames);
                        });
                    },
                    nullptr});

    list.push_back({"pings", "connections ended", 4,
                    [](AttackContext& c, int t) {
                        reconnecting(c, t, 11, [](Conn& conn) {
                            std::string pings;
                            for (int i = 0; i < 2000; i++) pings += client_frame(9, "");
                            conn.send(pings);
                        });
                    },
                    nullptr});

    // Up to 1000 attempts a second from 4 addresses, each a full handshake
    // when the relay lets it in.
    list.push_back({"handshakes", "TLS handshakes done", 4,
                    [](AttackContext& c, int t) {
                        pin_attacker(c.options);
                        Pacer pacer(250);
                        while (!c.stop) {
                            pacer.wait();
                            Conn conn;
                            if (conn.open(address(12, t), c.relay.port) && conn.handshake(true))
                                c.count++;
                        }
                    },
                    nullptr});

    // Slow handshakes from 40 addresses, as many as they may hold, reopened
    // when the relay ends them; meanwhile 25 new honest clients try.
    list.push_back(
        {"slow", "new clients that got in (of 25)", 2,
         [](AttackContext& c, int t) {
             pin_attacker(c.options);
             if (t == 1) {
                 sleep_s(0.5);
                 for (int i = 0; i < 25 && !c.stop; i++) {
                     if (probe(c.relay, address(2, i))) c.count++;
                     sleep_s(c.options.seconds / 25);
                 }
                 return;
             }
             std::vector<std::unique_ptr<Conn>> slow;
             constexpr int addresses = 40, per_address = 64;
             for (int i = 0; i < addresses * per_address; i++)
                 slow.push_back(std::make_unique<Conn>());
             const std::string half_hello("\x16\x03\x01\x02\x00", 5); // a record that never comes
             Pacer pacer(500); // new connections, when the relay ended some
             while (!c.stop) {
                 for (int i = 0; i < addresses * per_address && !c.stop; i++) {
                     Conn& conn = *slow[static_cast<size_t>(i)];
                     if (conn.fd >= 0) {
                         pollfd p{conn.fd, POLLIN, 0};
                         if (poll(&p, 1, 0) == 0) continue; // still held
                     }
                     pacer.wait();
                     if (conn.open(address(13, i / per_address), c.relay.port)) {
                         conn.set_nonblocking();
                         ::send(conn.fd, half_hello.data(), half_hello.size(), MSG_NOSIGNAL);
                     }
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
         },
         nullptr});

    // 200 members of the honest rooms that read nothing.
    list.push_back(
        {"unread", "clients that never read", 1,
         [](AttackContext& c, int) {
             pin_attacker(c.options);
             std::vector<std::unique_ptr<Conn>> unread;
             for (int i = 0; i < 200 && !c.stop; i++) {
                 auto conn = std::make_unique<Conn>();
                 if (!conn->join_relay(address(14, i / 50), c.relay.port, c.relay.tls, 4096))
                     continue;
                 conn->send(client_frame(1, join_text(i % c.options.rooms, fmt::format("u{}", i))));
                 unread.push_back(std::move(conn));
                 c.count++;
             }
             while (!c.stop) sleep_s(0.05);
         },
         nullptr});

    // 90 members join room 0 and toggle "muted" at the control rate.
    list.push_back(
        {"changes", "field changes sent", 1,
         [](AttackContext& c, int) {
             pin_attacker(c.options);
             std::vector<std::unique_ptr<Conn>> members;
             for (int i = 0; i < 90; i++) {
                 auto conn = std::make_unique<Conn>();
                 if (!conn->join_relay(address(15, i / 30), c.relay.port, c.relay.tls)) continue;
                 conn->set_nonblocking();
                 members.push_back(std::move(conn));
             }
             bool muted = false;
             while (!c.stop) {
                 muted = !muted;
                 int64_t next = now_ns() + 200 * ns_per_ms;
                 for (size_t i = 0; i < members.size(); i++) {
                     members[i]->send(client_frame(1, join_text(0, fmt::format("c{}", i), muted)));
                     members[i]->receive();
                     members[i]->in.clear();
                     c.count++;
                 }
                 int64_t left = next - now_ns();
                 if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
             }
             // An honest member's last list shows every changer's last state
             // (while they are still there).
             sleep_s(1.5);
             auto j = json::parse(c.honest.last_list(), nullptr, false);
             int changers = 0, latest = 0;
             if (j.is_object() && j["members"].is_array()) {
                 for (const auto& m : j["members"]) {
                     std::string name = m.value("name", "");
                     if (name.empty() || name[0] != 'c') continue;
                     changers++;
                     latest += m.value("muted", false) == muted;
                 }
             }
             g_changers_seen = fmt::format(
                 "an honest member's last list shows the latest state of {} of {} changers", latest,
                 changers);
         },
         [](AttackContext&) { return g_changers_seen; }});

    // Connections that connect, join and go, from 16 addresses.
    auto churn = [](AttackContext& c, int t) {
        pin_attacker(c.options);
        Pacer pacer(100);
        int n = 0;
        while (!c.stop) {
            pacer.wait();
            Conn conn;
            if (conn.join_relay(address(16, t * 4 + n++ % 4), c.relay.port, c.relay.tls)) {
                conn.send(client_frame(1, join_text(t, "churn")));
                c.count++;
            }
        }
    };
    list.push_back({"churn", "connections", 4, churn, nullptr});
    list.push_back({"log", "connections", 4, churn, nullptr});
    list.push_back({"calm", "", 0, nullptr, nullptr}); // the baseline once more
    return list;
}

struct Row {
    std::string name;
    bool up = false;
    double delivered = 0;
    Percentiles delay;
    double cpu = 0;     // the relay's loop
    double tls_cpu = 0; // its TLS handshake thread
    double rss = 0;
    uint64_t lines = 0;
    uint64_t count = 0;
    std::string what, extra;
    uint64_t list_bytes = 0;
    uint64_t honest_dropped = 0;
    double wall = 0;        // seconds of the window
    double calm_p99_us = 0; // of a window without attack right before it
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--seconds")
            o.seconds = std::stod(value);
        else if (flag == "--rooms")
            o.rooms = std::stoi(value);
        else if (flag == "--members")
            o.members = std::stoi(value);
        else if (flag == "--talkers")
            o.talkers = std::stoi(value);
        else if (flag == "--core")
            o.core = std::stoi(value);
        else if (flag == "--load-cores")
            parse_cores(value, o.load_cores);
        else if (flag == "--relay")
            o.relay = value;
        else if (flag == "--key")
            o.key = value;
        else if (flag == "--only") {
            size_t at = 0;
            while (at <= value.size()) {
                size_t end = value.find(',', at);
                if (end == std::string::npos) end = value.size();
                o.only.push_back(value.substr(at, end - at));
                at = end + 1;
            }
        } else
            return false;
    }
    if (argc % 2 == 0) return false;
    if (o.core < 0) o.core = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    return o.rooms > 0 && o.members > 1 && o.talkers > 0 && o.talkers <= o.members &&
           o.seconds > 0 && (o.key == "rsa" || o.key == "ec");
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: relay_hostile [--seconds S] [--rooms N] [--members N] "
                             "[--talkers N] [--core N] [--load-cores A-B] [--relay PATH] "
                             "[--key rsa|ec] [--only NAME,...]\n");
        return 2;
    }
    // Thousands of sockets: the process's own limit, raised to the hard one.
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    signal(SIGPIPE, SIG_IGN);

    Relay relay;
    if (!relay.start(o)) {
        relay.stop();
        return 1;
    }
    std::printf("relay_hostile: relay %d on core %d, TLS with %s key; %d rooms of %d honest "
                "clients, %d talking at 50 frames/s; %.1f s per phase\n",
                relay.pid, o.core, o.key == "ec" ? "a P-256" : "an RSA-2048", o.rooms, o.members,
                o.talkers, o.seconds);
    std::fflush(stdout);
    HonestClients honest(o, relay);
    if (!honest.connect()) {
        relay.stop();
        return 1;
    }
    sleep_s(1);

    std::vector<Row> rows;
    // The machine's own delays change by the minute: each attack is also
    // compared with a window without attack right before it.
    auto calm_p99 = [&] {
        honest.begin_window();
        sleep_s(o.seconds);
        honest.end_window();
        sleep_s(0.7);
        Tally calm = honest.take();
        return percentiles(calm.delays).p99_us;
    };
    for (Attack& attack : attacks()) {
        if (!o.only.empty() && attack.name != "baseline" &&
            std::find(o.only.begin(), o.only.end(), attack.name) == o.only.end())
            continue;
        double before = attack.threads > 0 || attack.name == "stall" ? calm_p99() : 0;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> count{0};
        AttackContext context{o, relay, honest, stop, count};
        if (attack.name == "log") relay.break_log();
        std::vector<std::thread> threads;
        for (int t = 0; t < attack.threads; t++)
            threads.emplace_back([&attack, &context, t] { attack.body(context, t); });
        sleep_s(1); // the attack gets going
        uint64_t lines0 = relay.lines;
        double cpu0 = relay.cpu(), loop0 = relay.cpu(true);
        int64_t t0 = now_ns();
        honest.begin_window();
        if (attack.name == "stall") {
            // Three seconds of stall inside the window, and its frames.
            sleep_s(0.5);
            honest.stall_talker(now_ns() + 3 * ns_per_second);
            sleep_s(std::max(3.5, o.seconds - 0.5));
            count = 150;
        } else {
            sleep_s(o.seconds);
        }
        honest.end_window();
        double wall = static_cast<double>(now_ns() - t0) / 1e9;
        double cpu1 = relay.cpu(), loop1 = relay.cpu(true);
        uint64_t lines1 = relay.lines;
        stop = true;
        for (auto& t : threads) t.join();
        sleep_s(0.7); // the frames of the window arrive
        Tally tally = honest.take();
        Row row;
        row.name = attack.name;
        row.what = attack.what;
        row.count = count;
        if (attack.report) row.extra = attack.report(context);
        row.up = relay.alive() && probe(relay, address(3, static_cast<int>(rows.size())));
        row.delivered = tally.expected > 0 ? static_cast<double>(tally.received) /
                                                 static_cast<double>(tally.expected)
                                           : 0;
        row.delay = percentiles(tally.delays);
        row.cpu = (loop1 - loop0) / wall;
        row.tls_cpu = std::max(0.0, cpu1 - cpu0 - (loop1 - loop0)) / wall;
        row.wall = wall;
        row.rss = relay.rss().first;
        row.calm_p99_us = before > 0 ? before : row.delay.p99_us;
        row.lines = attack.name == "log" ? 0 : lines1 - lines0;
        row.list_bytes = tally.list_bytes;
        row.honest_dropped = tally.dropped;
        if (attack.name == "stall")
            row.extra = fmt::format("the stalled talker: {} of {} frames delivered",
                                    tally.stalled_received, tally.stalled_expected);
        rows.push_back(row);
        std::printf("%-10s done: up %s, delivered %.3f%%, p99 %.3f ms\n", row.name.c_str(),
                    row.up ? "yes" : "NO", 100 * row.delivered, row.delay.p99_us / 1000);
        std::fflush(stdout);
        sleep_s(1);
    }
    auto [rss_now, rss_peak] = relay.rss();
    std::string summary;
    {
        std::lock_guard lock(relay.mutex);
        summary = relay.last_summary;
    }
    honest.finish();
    relay.stop();

    const Row& base = rows.front();
    std::printf("\n%-10s %3s %10s %8s %8s %7s %8s %7s %6s %6s %6s %8s %9s  %s\n", "phase", "up",
                "delivered", "p50 ms", "p99 ms", "p99/bl", "calm p99", "p99/cl", "loop", "tls",
                "RSS MB", "log/s", "lists B/s", "the attack");
    for (const Row& r : rows) {
        std::string attack = r.what.empty() ? "" : fmt::format("{} {}", r.count, r.what);
        if (!r.extra.empty()) attack += (attack.empty() ? "" : "; ") + r.extra;
        if (r.honest_dropped) attack += fmt::format("; {} honest clients lost", r.honest_dropped);
        std::printf("%-10s %3s %9.3f%% %8.3f %8.3f %7.2f %8.3f %7.2f %5.0f%% %5.0f%% %6.1f %8.0f "
                    "%9.0f  %s\n",
                    r.name.c_str(), r.up ? "yes" : "NO", 100 * r.delivered, r.delay.p50_us / 1000,
                    r.delay.p99_us / 1000,
                    base.delay.p99_us > 0 ? r.delay.p99_us / base.delay.p99_us : 0,
                    r.calm_p99_us / 1000, r.calm_p99_us > 0 ? r.delay.p99_us / r.calm_p99_us : 0,
                    100 * r.cpu, 100 * r.tls_cpu, r.rss, static_cast<double>(r.lines) / r.wall,
                    static_cast<double>(r.list_bytes) / r.wall / o.members, attack.c_str());
    }
    std::printf("relay RSS at the end %.1f MB, peak %.1f MB; log summaries: %llu%s%s\n", rss_now,
                rss_peak, static_cast<unsigned long long>(relay.summaries.load()),
                summary.empty() ? "" : ", the last: ", summary.c_str());
    bool ok = true;
    for (const Row& r : rows) ok = ok && r.up && r.delivered >= 0.99999;
    return ok ? 0 : 1;
}

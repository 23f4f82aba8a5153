// relay_bench: how much voice the relay server forwards on one core, and how
// late. A load generator (raw WebSocket clients on epoll threads, on cores of
// their own) drives either the relay server (relay_server.h, on one thread
// pinned to one core) or "the floor", a minimal loop on that core that only
// writes the same relayed messages to the same sockets on the same schedule.
// Each talker sends FPS frames a second of BYTES bytes (position + a packet
// that carries its send time), staggered evenly; every frame a client
// receives gives one delay sample (receive time - send time).
//
//   relay_bench [--clients N] [--room N] [--talkers N] [--fps N] [--bytes N]
//               [--seconds S] [--warmup S] [--threads N] [--core N]
//               [--load-cores A-B] [--poll 0|1] [--mode all|relay|floor|sweep|processes]
//               [--sweep-start N] [--sweep-step N] [--sweep-max N]
//               [--repeats N] [--limit-ms MS] [--flush-ms MS]
//               [--processes 1,2,4,8] [--relay-cores A-B] [--nats-cores A-B]
//               [--nats-server PATH]
//
// --mode processes runs the program itself (murmelo_relay --processes N, N
// processes on one port joined through a nats-server that the benchmark
// starts; one process without NATS for N = 1), each process on a core of
// --relay-cores, the NATS server on --nats-cores, with --clients clients for
// each process: the clients land on the processes as the kernel spreads the
// port's connections, so a room's members are on several. It prints the
// frames delivered per second against one process, the CPU of the processes
// (every thread) per delivered frame beside the floor's on one core at the
// load of one process, and the cost of a frame that crosses to another
// process: the CPU above one process's per delivered frame, the NATS
// server's included, per frame a process took from NATS. With --mode sweep,
// --processes N makes the sweep run N processes.
//
// --talkers N makes the first N members of each room talk (0: all of them);
// a busy map is --room 20 --talkers 2.
//
// Throughput is reported in frames delivered per second of CPU time of the
// serving thread (the relay's one thread, or the floor's loop), and as its
// inverse, CPU microseconds per delivered frame: what one core would deliver
// if it did nothing else. The ratio relay / floor is the fraction of the
// cheapest possible forwarding that the relay reaches. "direct" is the relay
// with its gathering of writes off (each message written at once); "floor+"
// gathers each socket's messages and writes them every flush interval, as the
// relay does.
#include "bench_support.h"
#include "relay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace relay_bench;

struct Options {
    int clients = 200;
    int room = 20;
    int talkers = 0; // per room; 0: every member talks
    int fps = 50;
    int bytes = 80; // the client's binary message: 12 bytes position + packet
    double seconds = 5;
    double warmup = 1;
    int threads = 0; // load generator threads; 0: one per load core (or spare core), at most 6
    int core = -1;   // the relay's (or the floor's) core; -1: the last one
    std::vector<int> load_cores; // the generator's; empty: the system places it
    // The generator's threads spin instead of sleeping, so that a write to one
    // of its sockets does not have to wake a sleeping thread on another core
    // (over loopback the writer pays for that; with remote clients nobody does).
    bool poll = false;
    std::string mode = "all";
    int sweep_start = 0; // 0: the step
    int sweep_step = 200;
    int sweep_max = 4000;
    double limit_ms = 10;
    double flush_ms = -1;         // the relay's flush interval; -1 keeps its default
    int repeats = 3;              // runs per point of the sweep; the median counts
    std::vector<int> processes;   // --mode processes: the counts to run; sweep: the first
    std::vector<int> relay_cores; // one per process; empty: the last ones
    std::vector<int> nats_cores;  // empty: the core below the relays'
    std::string nats_server = "/usr/sbin/nats-server";
};

bool is_talker(const Options& o, int index) {
    return o.talkers <= 0 || index % o.room < o.talkers;
}

int64_t thread_cpu_ns(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) return 0;
    timespec t;
    clock_gettime(id, &t);
    return static_cast<int64_t>(t.tv_sec) * ns_per_second + t.tv_nsec;
}

// Busy and total jiffies of one CPU from /proc/stat (steal not counted as busy).
struct CpuTimes {
    uint64_t busy = 0, steal = 0, total = 0;
};
CpuTimes cpu_times(int cpu) {
    CpuTimes t;
    FILE* f = std::fopen("/proc/stat", "r");
    if (!f) return t;
    char line[512];
    std::string want = "cpu" + std::to_string(cpu) + " ";
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, want.c_str(), want.size()) != 0) continue;
        unsigned long long v[8] = {};
        std::sscanf(line + want.size(), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                    &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
        t.busy = v[0] + v[1] + v[2] + v[5] + v[6];
        t.steal = v[7];
        t.total = t.busy + v[3] + v[4] + v[7];
    }
    std::fclose(f);
    return t;
}

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads up to the end of the HTTP head; what follows stays in `rest`.
bool read_head(int fd, std::string& head, std::string& rest) {
    std::string text;
    char buffer[4096];
    while (true) {
        size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = text.substr(0, end + 4);
            rest = text.substr(end + 4);
            return true;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// ---- Load generator -------------------------------------------------------

struct LoadClient {
    int fd = -1;
    uint32_t index = 0;
    uint32_t slot = 0; // among the talkers, for the send schedule
    bool talker = false;
    int receivers = 0; // the other members of its room
    uint32_t id = 0;
    int room = 0;
    size_t members_seen = 0;
    std::string in;
    int64_t next_send = 0;
    uint32_t sequence = 0;
};

struct Shared {
    std::atomic<bool> sending{false};
    std::atomic<bool> stop{false};
    // Frames sent in [window_start, window_end) are counted, whenever they
    // arrive.
    std::atomic<int64_t> window_start{INT64_MAX};
    std::atomic<int64_t> window_end{INT64_MAX};
    int64_t period_ns = 0;
    int64_t start_ns = 0; // of the send schedule
    int talkers = 0;
    int bytes = 80;
    bool poll = false; // never sleep in epoll
};

struct LoadThread {
    std::vector<LoadClient*> clients;
    std::vector<LoadClient*> talkers;
    std::vector<uint32_t> delays; // ns, of the frames sent in the window
    uint64_t received = 0;        // frames sent in the window and received
    uint64_t sent = 0;            // frames sent in the window
    uint64_t expected = 0;        // their receivers
    uint64_t send_failures = 0;
    std::thread thread;
};

void handle_frame(LoadClient& c, LoadThread& t, Shared& shared, uint8_t opcode, const char* p,
                  size_t n, int64_t at) {
    if (opcode == 2) {
        if (n < 16 + 12) return;
        int64_t sent;
        std::memcpy(&sent, p + 16, 8);
        if (sent >= shared.window_start.load(std::memory_order_relaxed) &&
            sent < shared.window_end.load(std::memory_order_relaxed)) {
            int64_t delay = at - sent;
            t.delays.push_back(static_cast<uint32_t>(std::clamp<int64_t>(delay, 0, UINT32_MAX)));
            t.received++;
        }
    } else if (opcode == 1) {
        auto j = nlohmann::json::parse(std::string_view(p, n), nullptr, false);
        if (!j.is_object()) return;
        std::string kind = j.value("t", "");
        if (kind == "welcome")
            c.id = j.value("id", 0u);
        else if (kind == "room" && j["members"].is_array())
            c.members_seen = j["members"].size();
    }
}

// Takes whole frames out of the client's input.
void parse_input(LoadClient& c, LoadThread& t, Shared& shared, int64_t at) {
    bool ok = take_server_frames(c.in, [&](uint8_t opcode, const char* p, size_t n) {
        handle_frame(c, t, shared, opcode, p, n, at);
    });
    if (!ok) {
        std::fprintf(stderr, "relay_bench: unexpected huge frame\n");
        std::exit(1);
    }
}

void load_loop(LoadThread& t, Shared& shared, int cpu, bool send_frames) {
    if (cpu >= 0) pin_to_cpu(cpu);
    int ep = epoll_create1(0);
    for (LoadClient* c : t.clients) {
        fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
        if (!c->in.empty()) parse_input(*c, t, shared, now_ns());
    }
    std::string payload(static_cast<size_t>(shared.bytes), 'v');
    std::vector<epoll_event> events(256);
    char buffer[65536];
    bool scheduled = false;
    while (!shared.stop.load(std::memory_order_relaxed)) {
        int64_t now = now_ns();
        int64_t wait_ns = 1 * ns_per_ms;
        if (send_frames && shared.sending.load(std::memory_order_acquire)) {
            if (!scheduled) {
                for (LoadClient* c : t.talkers)
                    c->next_send = shared.start_ns + send_phase(c->slot, shared.period_ns);
                scheduled = true;
            }
            for (LoadClient* c : t.talkers) {
                if (c->next_send > now) {
                    wait_ns = std::min(wait_ns, c->next_send - now);
                    continue;
                }
                int64_t at = now_ns();
                std::memcpy(payload.data() + 12, &at, 8);
                std::memcpy(payload.data() + 20, &c->index, 4);
                std::memcpy(payload.data() + 24, &c->sequence, 4);
                c->sequence++;
                std::string frame = client_frame(2, payload);
                ssize_t n = ::send(c->fd, frame.data(), frame.size(), MSG_NOSIGNAL);
                if (n != static_cast<ssize_t>(frame.size())) {
                    t.send_failures++;
                } else if (at >= shared.window_start.load(std::memory_order_relaxed) &&
                           at < shared.window_end.load(std::memory_order_relaxed)) {
                    t.sent++;
                    t.expected += static_cast<uint64_t>(c->receivers);
                }
                c->next_send += shared.period_ns;
                if (c->next_send < now) c->next_send = now + shared.period_ns; // fell behind
                wait_ns = std::min(wait_ns, c->next_send - now_ns());
            }
        }
        timespec timeout{0, shared.poll ? 0 : std::max<int64_t>(wait_ns, 0)};
        int n = epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
        int64_t at = now_ns();
        for (int i = 0; i < n; i++) {
            auto* c = static_cast<LoadClient*>(events[i].data.ptr);
            while (true) {
                ssize_t got = ::read(c->fd, buffer, sizeof buffer);
                if (got <= 0) break;
                c->in.append(buffer, static_cast<size_t>(got));
                if (static_cast<size_t>(got) < sizeof buffer) break;
            }
            parse_input(*c, t, shared, at);
        }
    }
    close(ep);
}

struct Result {
    std::string what;
    int clients = 0;
    double expected_per_s = 0;
    double delivered_per_s = 0;
    double server_cpu = 0; // CPU seconds of the serving thread per second
    double core_busy = 0;  // busy fraction of the serving core from /proc/stat
    double core_steal = 0; // the serving core's time taken by the hypervisor
    double per_cpu_second = 0;
    Percentiles delay;
    uint64_t send_failures = 0;
};

// The load generator's side of one run: N connected clients on threads.
class Load {
public:
    Load(const Options& o, int clients, bool send_frames) : options_(o), send_(send_frames) {
        shared_.period_ns = ns_per_second / o.fps;
        shared_.bytes = o.bytes;
        shared_.poll = o.poll;
        clients_.resize(static_cast<size_t>(clients));
        int spare = static_cast<int>(std::thread::hardware_concurrency()) - 2;
        int threads = o.threads > 0           ? o.threads
                      : !o.load_cores.empty() ? static_cast<int>(o.load_cores.size())
                                              : std::clamp(spare, 1, 6);
        threads_.resize(static_cast<size_t>(threads));
        for (auto& t : threads_) t = std::make_unique<LoadThread>();
        for (int i = 0; i < clients; i++) {
            LoadClient& c = clients_[static_cast<size_t>(i)];
            c.index = static_cast<uint32_t>(i);
            c.room = i / o.room;
            c.talker = is_talker(o, i);
            c.receivers = std::min(o.room, clients - c.room * o.room) - 1;
            LoadThread& t = *threads_[static_cast<size_t>(i % threads)];
            t.clients.push_back(&c);
            if (c.talker) {
                c.slot = static_cast<uint32_t>(shared_.talkers++);
                t.talkers.push_back(&c);
            }
        }
    }
    ~Load() {
        shared_.stop = true;
        for (auto& t : threads_)
            if (t->thread.joinable()) t->thread.join();
        for (auto& c : clients_)
            if (c.fd >= 0) close(c.fd);
    }
    std::vector<LoadClient>& clients() { return clients_; }

    void start_threads() {
        const std::vector<int>& cores = options_.load_cores;
        for (size_t i = 0; i < threads_.size(); i++) {
            int cpu = cores.empty() ? -1 : cores[i % cores.size()];
            threads_[i]->thread =
                std::thread(load_loop, std::ref(*threads_[i]), std::ref(shared_), cpu, send_);
        }
    }
    // Until every client saw a list of its whole room (relay only).
    bool wait_rooms(double seconds) {
        int64_t deadline = now_ns() + static_cast<int64_t>(seconds * 1e9);
        while (now_ns() < deadline) {
            bool all = true;
            for (auto& c : clients_) {
                size_t room_size =
                    std::min<size_t>(static_cast<size_t>(options_.room),
                                     clients_.size() - static_cast<size_t>(c.room * options_.room));
                if (c.members_seen != room_size) all = false;
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void start_sending(int64_t start) {
        shared_.start_ns = start;
        shared_.sending.store(true, std::memory_order_release);
    }
    Shared& shared() { return shared_; }

    // Measures one window; `serving` is the thread that does the work on
    // `core`. The frames sent in the window count, also those that arrive
    // after it (the generator waits 300 ms for them).
    Result measure(pthread_t serving, int core, const std::string& what) {
        return measure([serving] { return thread_cpu_ns(serving); }, core, what);
    }
    // The same with the serving CPU time as `cpu_ns` reads it; `window`, when
    // given, is called at the window's start and end.
    Result measure(const std::function<int64_t()>& cpu_ns, int core, const std::string& what,
                   const std::function<void(bool)>& window = {}) {
        std::this_thread::sleep_for(std::chrono::duration<double>(options_.warmup));
        if (window) window(true);
        int64_t cpu0 = cpu_ns();
        CpuTimes core0 = cpu_times(core);
        int64_t t0 = now_ns();
        shared_.window_start = t0;
        std::this_thread::sleep_for(std::chrono::duration<double>(options_.seconds));
        int64_t t1 = now_ns();
        shared_.window_end = t1;
        int64_t cpu1 = cpu_ns();
        if (window) window(false);
        CpuTimes core1 = cpu_times(core);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shared_.stop = true;
        for (auto& t : threads_) t->thread.join();

        Result r;
        r.what = what;
        r.clients = static_cast<int>(clients_.size());
        double wall = static_cast<double>(t1 - t0) / 1e9;
        uint64_t received = 0, expected = 0;
        std::vector<uint32_t> all;
        for (auto& t : threads_) {
            received += t->received;
            expected += t->expected;
            r.send_failures += t->send_failures;
            all.insert(all.end(), t->delays.begin(), t->delays.end());
        }
        if (send_) {
            r.expected_per_s = static_cast<double>(expected) / wall;
        } else {
            // The floor sends on the schedule itself.
            double receivers = 0;
            for (const LoadClient& c : clients_)
                if (c.talker) receivers += c.receivers;
            r.expected_per_s = receivers * options_.fps;
        }
        r.delivered_per_s = static_cast<double>(received) / wall;
        r.server_cpu = static_cast<double>(cpu1 - cpu0) / 1e9 / wall;
        r.core_busy = core1.total > core0.total ? static_cast<double>(core1.busy - core0.busy) /
                                                      static_cast<double>(core1.total - core0.total)
                                                : 0;
        r.core_steal = core1.total > core0.total
                           ? static_cast<double>(core1.steal - core0.steal) /
                                 static_cast<double>(core1.total - core0.total)
                           : 0;
        r.per_cpu_second = r.server_cpu > 0 ? r.delivered_per_s / r.server_cpu : 0;
        r.delay = percentiles(all);
        return r;
    }

private:
    Options options_;
    bool send_;
    Shared shared_;
    std::vector<LoadClient> clients_;
    std::vector<std::unique_ptr<LoadThread>> threads_;
};

std::string join_text(int room, uint32_t index) {
    return fmt::format(R"({{"t":"join","v":1,"room":"{:016x}","echo":false,"name":"b{}",)"
                       R"("account":"","agent":0,"muted":false,"deafened":false}})",
                       room + 1, index);
}

bool upgrade(int fd, const std::string& host_port, std::string& rest) {
    std::string request = upgrade_request(host_port);
    if (!write_all(fd, request.data(), request.size())) return false;
    std::string head;
    if (!read_head(fd, head, rest)) return false;
    return head.rfind("HTTP/1.1 101", 0) == 0;
}

// ---- The relay --------------------------------------------------------------

// Every client of the load connects, upgrades and joins its room.
void join_rooms(Load& load, uint16_t port) {
    for (auto& c : load.clients()) {
        c.fd = connect_to(port);
        std::string rest;
        if (c.fd < 0 || !upgrade(c.fd, fmt::format("127.0.0.1:{}", port), rest)) {
            std::fprintf(stderr, "relay_bench: client %u could not connect\n", c.index);
            std::exit(1);
        }
        c.in = rest;
        std::string join = client_frame(1, join_text(c.room, c.index));
        write_all(c.fd, join.data(), join.size());
    }
}

Result run_relay(const Options& o, int clients, bool coalesce = true) {
    relay_server::ServerConfig config;
    config.listen = "127.0.0.1";
    config.port = 0;
    config.max_clients = 100000;
    config.max_handshakes = 100000;
    config.max_per_address = 100000;
    config.connects_per_second = 1e9;       // every client comes from 127.0.0.1 at once
    config.limits.voice_per_second = 10000; // the generator may catch up in bursts
    config.limits.voice_burst = 10000;
    config.limits.frames_per_second = 100000;
    config.limits.frames_burst = 100000;
    config.limits.room_size = static_cast<size_t>(o.room);
    config.coalesce_writes = coalesce;
    if (o.flush_ms >= 0) config.flush_interval_ns = static_cast<int64_t>(o.flush_ms * 1e6);
    config.log = [](const std::string&) {};
    std::string error;
    relay_server::Server* server = relay_server::server_create(config, error);
    if (!server) {
        std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
        std::exit(1);
    }
    uint16_t port = relay_server::server_port(*server);
    std::thread serving([server, core = o.core] {
        pin_to_cpu(core);
        relay_server::server_run(*server);
    });

    Result result;
    {
        Load load(o, clients, true);
        join_rooms(load, port);
        load.start_threads();
        if (!load.wait_rooms(30)) {
            std::fprintf(stderr, "relay_bench: the rooms did not fill\n");
            std::exit(1);
        }
        load.start_sending(now_ns() + 50 * ns_per_ms);
        result = load.measure(serving.native_handle(), o.core, coalesce ? "relay" : "direct");
    }
    relay_server::server_stop(*server);
    serving.join();
    relay_server::server_destroy(server);
    return result;
}

// ---- Processes: the program on one port, joined through NATS ---------------

// A program started by the benchmark, with its output in a file; it ends
// when the benchmark does (PR_SET_PDEATHSIG).
struct Spawned {
    pid_t pid = -1;
    std::string log;
};

Spawned spawn(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Spawned s{fork(), log};
    if (s.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd);
    return s;
}

void end(Spawned& s, int signal_number) {
    if (s.pid <= 0) return;
    kill(s.pid, signal_number);
    for (int i = 0; i < 500; i++) {
        if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
            s.pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
}

// The first match of `pattern` in the file, waiting up to `seconds`.
std::string wait_match(const std::string& path, const std::regex& pattern, double seconds) {
    int64_t deadline = now_ns() + static_cast<int64_t>(seconds * 1e9);
    while (now_ns() < deadline) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        std::string all = text.str();
        std::smatch m;
        if (std::regex_search(all, m, pattern)) return m[1].str();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    pid_t child;
    while (file >> child) children.push_back(child);
    return children;
}

// CPU time of every thread of the process, in ns (schedstat's first field).
int64_t process_cpu_ns(pid_t pid) {
    int64_t total = 0;
    for (pid_t task : tasks_of(pid)) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) +
                           "/schedstat");
        long long ns = 0;
        if (file >> ns) total += ns;
    }
    return total;
}

// Every thread of the process on these cores.
void pin_process(pid_t pid, const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    for (pid_t task : tasks_of(pid)) sched_setaffinity(task, sizeof set, &set);
}

// A counter or gauge from a process's metrics (the sum of its samples).
double metric(uint16_t port, const std::string& name) {
    int fd = connect_to(port);
    if (fd < 0) return 0;
    std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    write_all(fd, request.data(), request.size());
    std::string text;
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    double sum = 0;
    std::istringstream lines(text);
    std::string line;
    std::string head = "murmelo_relay_" + name;
    while (std::getline(lines, line))
        if (line.rfind(head, 0) == 0 && (line[head.size()] == ' ' || line[head.size()] == '{'))
            sum += std::atof(line.c_str() + line.rfind(' ') + 1);
    return sum;
}

struct ProcessFigures {
    double relay_cpu = 0;         // cores, every process and thread
    double nats_cpu = 0;          // cores
    double cross_per_s = 0;       // frames the processes took from NATS, a second
    double published_per_s = 0;   // frames the processes gave NATS, a second
    double dropped_per_s = 0;     // frames dropped anywhere, a second
    std::vector<int> per_process; // clients on each
};

Result run_processes(const Options& o, int processes, int clients, ProcessFigures& figures) {
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> relay_cores = o.relay_cores;
    if (relay_cores.empty())
        for (int c = std::max(0, cpus - processes); c < cpus; c++) relay_cores.push_back(c);
    std::vector<int> nats_cores = o.nats_cores;
    if (nats_cores.empty()) nats_cores.push_back(std::max(0, relay_cores.front() - 1));
    char pattern[] = "/tmp/relay-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    // Below the ephemeral ports (32768 and up), where the clients' own sockets are.
    uint16_t metrics_base = static_cast<uint16_t>(20000 + (getpid() % 10000));

    Spawned nats;
    std::vector<std::string> args = {RELAY_PROGRAM,
                                     "--listen",
                                     "127.0.0.1",
                                     "--port",
                                     "0",
                                     "--max-clients",
                                     "100000",
                                     "--max-handshakes",
                                     "100000",
                                     "--max-per-address",
                                     "100000",
                                     "--connect-rate",
                                     "1000000",
                                     "--voice-rate",
                                     "10000",
                                     "--log-rate",
                                     "1",
                                     "--room-size",
                                     std::to_string(o.room),
                                     "--metrics",
                                     fmt::format("127.0.0.1:{}", metrics_base)};
    if (o.flush_ms >= 0)
        args.insert(args.end(), {"--flush-interval", fmt::format("{}", o.flush_ms)});
    if (processes > 1) {
        nats = spawn({o.nats_server, "-a", "127.0.0.1", "-p", "-1"}, dir + "/nats.log");
        std::string nats_port = wait_match(
            dir + "/nats.log", std::regex(R"(client connections on 127\.0\.0\.1:(\d+))"), 5);
        if (nats_port.empty()) {
            std::fprintf(stderr, "relay_bench: nats-server did not start (%s)\n",
                         o.nats_server.c_str());
            std::exit(1);
        }
        pin_process(nats.pid, nats_cores);
        args.insert(args.end(), {"--processes", std::to_string(processes), "--nats",
                                 "nats://127.0.0.1:" + nats_port});
    }
    Spawned relay = spawn(args, dir + "/relay.log");
    std::string port_text =
        wait_match(dir + "/relay.log", std::regex(R"(relay: listening on 127\.0\.0\.1:(\d+))"), 20);
    if (port_text.empty()) {
        std::fprintf(stderr, "relay_bench: the relay did not start; see %s/relay.log\n",
                     dir.c_str());
        std::exit(1);
    }
    uint16_t port = static_cast<uint16_t>(std::stoi(port_text));
    std::vector<pid_t> workers =
        processes > 1 ? children_of(relay.pid) : std::vector<pid_t>{relay.pid};
    for (size_t i = 0; i < workers.size(); i++)
        pin_process(workers[i], {relay_cores[i % relay_cores.size()]});
    // The metrics port of each process, in the order of their index.
    std::vector<uint16_t> metrics_ports;
    for (int i = 0; i < processes; i++)
        metrics_ports.push_back(static_cast<uint16_t>(metrics_base + i));

    auto relay_cpu = [&] {
        int64_t total = 0;
        for (pid_t w : workers) total += process_cpu_ns(w);
        return total;
    };
    auto sum_metric = [&](const std::string& name) {
        double total = 0;
        for (uint16_t p : metrics_ports) total += metric(p, name);
        return total;
    };
    Result result;
    {
        Load load(o, clients, true);
        join_rooms(load, port);
        load.start_threads();
        if (!load.wait_rooms(60)) {
            std::fprintf(stderr, "relay_bench: the rooms did not fill; see %s\n", dir.c_str());
            std::exit(1);
        }
        figures.per_process.clear();
        for (uint16_t p : metrics_ports)
            figures.per_process.push_back(static_cast<int>(metric(p, "clients")));
        load.start_sending(now_ns() + 50 * ns_per_ms);
        int64_t nats0 = 0, t0 = 0;
        double cross0 = 0, published0 = 0, dropped0 = 0;
        result = load.measure(
            relay_cpu, relay_cores.front(), fmt::format("x{}", processes), [&](bool start) {
                int64_t nats_ns = nats.pid > 0 ? process_cpu_ns(nats.pid) : 0;
                double cross = sum_metric("frames_received_total{from=\"cluster\"}");
                double published = sum_metric("frames_to_cluster_total");
                double dropped = sum_metric("frames_dropped_total");
                if (start) {
                    nats0 = nats_ns;
                    t0 = now_ns();
                    cross0 = cross;
                    published0 = published;
                    dropped0 = dropped;
                    return;
                }
                double wall = static_cast<double>(now_ns() - t0) / 1e9;
                figures.nats_cpu = static_cast<double>(nats_ns - nats0) / 1e9 / wall;
                figures.cross_per_s = (cross - cross0) / wall;
                figures.published_per_s = (published - published0) / wall;
                figures.dropped_per_s = (dropped - dropped0) / wall;
            });
        figures.relay_cpu = result.server_cpu;
    }
    end(relay, SIGINT);
    end(nats, SIGTERM);
    std::system(("rm -rf " + dir).c_str());
    return result;
}

// ---- The floor --------------------------------------------------------------

std::string websocket_accept(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    unsigned char encoded[64];
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

// The minimal loop: on its core, at each talker's turn, write its relayed
// frame to the other members of its room, one write() per message, nothing
// else. With `batch_ns`, a socket written to less than batch_ns ago gathers
// its messages until a shared timer of that interval runs out, as the relay's
// writes do, without the relay.
void floor_loop(const std::vector<int>& fds, const Options& o, int core, int64_t start,
                int64_t batch_ns, std::atomic<bool>& stop) {
    pin_to_cpu(core);
    const int64_t period = ns_per_second / o.fps;
    const size_t n = fds.size();
    // The talkers by their send phase, as the generator schedules them.
    std::vector<std::pair<int64_t, size_t>> talkers;
    for (size_t k = 0; k < n; k++)
        if (is_talker(o, static_cast<int>(k)))
            talkers.emplace_back(send_phase(static_cast<uint32_t>(talkers.size()), period), k);
    std::sort(talkers.begin(), talkers.end());
    const uint64_t count = talkers.size();
    std::string payload(4 + static_cast<size_t>(o.bytes), 'v');
    std::vector<std::string> gathered(n);
    std::vector<int64_t> last_write(n, INT64_MIN / 2);
    int64_t next_flush = INT64_MAX; // armed while something is gathered
    uint64_t j = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        auto [phase, sender] = talkers[j % count];
        int64_t due = start + static_cast<int64_t>(j / count) * period + phase;
        int64_t now = now_ns();
        if (now >= next_flush) {
            for (size_t k = 0; k < n; k++) {
                if (gathered[k].empty()) continue;
                write_all(fds[k], gathered[k].data(), gathered[k].size());
                gathered[k].clear();
                last_write[k] = now;
            }
            next_flush = INT64_MAX;
            continue;
        }
        int64_t wake = std::min(due, next_flush);
        if (wake > now) {
            timespec until{static_cast<time_t>(wake / ns_per_second), wake % ns_per_second};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
            continue;
        }
        uint32_t id = static_cast<uint32_t>(sender) + 1;
        std::memcpy(payload.data(), &id, 4);
        // Stamped with its turn, so that a floor that falls behind shows it
        // as delay and the window holds the frames of its schedule.
        int64_t at = now_ns();
        std::memcpy(payload.data() + 16, &due, 8);
        std::string frame = server_frame(payload);
        size_t room = sender / static_cast<size_t>(o.room);
        size_t first = room * static_cast<size_t>(o.room);
        size_t last = std::min(n, first + static_cast<size_t>(o.room));
        for (size_t k = first; k < last; k++) {
            if (k == sender) continue;
            if (batch_ns > 0 && at - last_write[k] < batch_ns) {
                gathered[k] += frame;
                if (next_flush == INT64_MAX) next_flush = at + batch_ns;
            } else {
                write_all(fds[k], frame.data(), frame.size());
                last_write[k] = at;
            }
        }
        j++;
    }
}

Result run_floor(const Options& o, int clients, int64_t batch_ns = 0) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 4096);
    socklen_t len = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
    uint16_t port = ntohs(address.sin_port);

    std::vector<int> served;
    Result result;
    {
        Load load(o, clients, false);
        for (auto& c : load.clients()) {
            c.fd = connect_to(port);
            std::string request = upgrade_request("x");
            write_all(c.fd, request.data(), request.size());
            int fd = accept(listener, nullptr, nullptr);
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string head, rest;
            read_head(fd, head, rest);
            std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
            std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                   websocket_accept(key) + "\r\n\r\n";
            write_all(fd, response.data(), response.size());
            served.push_back(fd);
            std::string client_head;
            read_head(c.fd, client_head, c.in);
        }
        load.start_threads();
        std::atomic<bool> stop{false};
        int64_t start = now_ns() + 50 * ns_per_ms;
        std::thread serving([&] { floor_loop(served, o, o.core, start, batch_ns, stop); });
        load.start_sending(start);
        result = load.measure(serving.native_handle(), o.core, batch_ns > 0 ? "floor+" : "floor");
        stop = true;
        serving.join();
    }
    for (int fd : served) close(fd);
    close(listener);
    return result;
}

void print_header() {
    std::printf("%-6s %7s %11s %9s %7s %7s %7s %12s %9s %8s %8s %8s %8s\n", "what", "clients",
                "expected/s", "delivered", "cpu", "core", "steal", "frames/cpu-s", "us/frame",
                "p50 ms", "p99 ms", "p99.9 ms", "max ms");
}

double us_per_frame(const Result& r) {
    return r.per_cpu_second > 0 ? 1e6 / r.per_cpu_second : 0;
}

void print(const Result& r) {
    double delivered = r.expected_per_s > 0 ? r.delivered_per_s / r.expected_per_s : 0;
    std::printf("%-6s %7d %11.0f %8.3f%% %6.1f%% %6.1f%% %6.1f%% %12.0f %9.3f %8.3f %8.3f %8.3f "
                "%8.3f\n",
                r.what.c_str(), r.clients, r.expected_per_s, 100 * delivered, 100 * r.server_cpu,
                100 * r.core_busy, 100 * r.core_steal, r.per_cpu_second, us_per_frame(r),
                r.delay.p50_us / 1000, r.delay.p99_us / 1000, r.delay.p999_us / 1000,
                r.delay.max_us / 1000);
    if (r.send_failures)
        std::printf("       (%llu sends failed)\n",
                    static_cast<unsigned long long>(r.send_failures));
    std::fflush(stdout);
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (flag == "--clients")
            o.clients = std::stoi(value);
        else if (flag == "--room")
            o.room = std::stoi(value);
        else if (flag == "--talkers")
            o.talkers = std::stoi(value);
        else if (flag == "--core")
            o.core = std::stoi(value);
        else if (flag == "--load-cores") {
            if (!parse_cores(value, o.load_cores)) return false;
        } else if (flag == "--fps")
            o.fps = std::stoi(value);
        else if (flag == "--bytes")
            o.bytes = std::stoi(value);
        else if (flag == "--seconds")
            o.seconds = std::stod(value);
        else if (flag == "--warmup")
            o.warmup = std::stod(value);
        else if (flag == "--threads")
            o.threads = std::stoi(value);
        else if (flag == "--mode")
            o.mode = value;
        else if (flag == "--sweep-step")
            o.sweep_step = std::stoi(value);
        else if (flag == "--sweep-start")
            o.sweep_start = std::stoi(value);
        else if (flag == "--sweep-max")
            o.sweep_max = std::stoi(value);
        else if (flag == "--limit-ms")
            o.limit_ms = std::stod(value);
        else if (flag == "--flush-ms")
            o.flush_ms = std::stod(value);
        else if (flag == "--poll")
            o.poll = value == "1";
        else if (flag == "--repeats")
            o.repeats = std::max(1, std::stoi(value));
        else if (flag == "--processes") {
            if (!parse_cores(value, o.processes)) return false;
        } else if (flag == "--relay-cores") {
            if (!parse_cores(value, o.relay_cores)) return false;
        } else if (flag == "--nats-cores") {
            if (!parse_cores(value, o.nats_cores)) return false;
        } else if (flag == "--nats-server")
            o.nats_server = value;
        else
            return false;
    }
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    if (o.core < 0) o.core = cpus - 1;
    return o.clients > 1 && o.room > 1 && o.talkers >= 0 && o.fps > 0 && o.bytes >= 28 &&
           o.bytes <= 1287 && o.core < cpus;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: relay_bench [--clients N] [--room N] [--talkers N] [--fps N]"
                     " [--bytes N(28..1287)] [--seconds S] [--warmup S] [--threads N] [--core N]"
                     " [--load-cores A-B] [--poll 0|1] [--mode all|relay|floor|sweep]"
                     " [--sweep-start N] [--sweep-step N] [--sweep-max N] [--repeats N]"
                     " [--limit-ms MS] [--flush-ms MS] [--processes 1,2,4,8]"
                     " [--relay-cores A-B] [--nats-cores A-B] [--nats-server PATH]\n");
        return 2;
    }
    // As many descriptors as may be had: the processes of --mode processes
    // take the same limit. Root may raise the hard limit too.
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    rlimit more{1u << 20, 1u << 20};
    if (setrlimit(RLIMIT_NOFILE, &more) != 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::string talking = o.talkers > 0 ? fmt::format("{} talkers each", o.talkers) : "all talking";
    std::printf("relay_bench: %d clients in rooms of %d (%s), %d frames/s of %d bytes, %.1f s "
                "windows, serving on core %d of %u\n",
                o.clients, o.room, talking.c_str(), o.fps, o.bytes, o.seconds, o.core,
                std::thread::hardware_concurrency());
    print_header();
    if (o.mode == "all" || o.mode == "relay" || o.mode == "floor") {
        Result relay, direct, floor, gathered;
        int64_t batch = static_cast<int64_t>((o.flush_ms >= 0 ? o.flush_ms : 2.0) * 1e6);
        if (o.mode != "floor") print(relay = run_relay(o, o.clients));
        if (o.mode == "all") print(direct = run_relay(o, o.clients, false));
        if (o.mode != "relay") print(floor = run_floor(o, o.clients));
        if (o.mode == "all" && batch > 0) print(gathered = run_floor(o, o.clients, batch));
        if (o.mode == "all" && floor.per_cpu_second > 0) {
            std::printf("CPU per delivered frame: relay %.2f us, floor %.2f us: relay / floor "
                        "%.2f\n",
                        us_per_frame(relay), us_per_frame(floor),
                        us_per_frame(relay) / us_per_frame(floor));
            std::printf("direct / floor: %.2f (the relay writing each message at once)\n",
                        us_per_frame(direct) / us_per_frame(floor));
            if (gathered.per_cpu_second > 0)
                std::printf("relay / floor+: %.2f (floor+ %.2f us: a socket written to less "
                            "than %.1f ms ago waits for a shared timer, as in the relay)\n",
                            us_per_frame(relay) / us_per_frame(gathered), us_per_frame(gathered),
                            batch / 1e6);
        }
    }
    if (o.mode == "processes") {
        // The floor first, at the load of one process, on one relay core.
        Result floor = run_floor(o, o.clients);
        print(floor);
        std::vector<std::pair<int, Result>> runs;
        std::vector<ProcessFigures> figures;
        for (int n : o.processes) {
            ProcessFigures f;
            runs.emplace_back(n, run_processes(o, n, o.clients * n, f));
            print(runs.back().second);
            std::string spread;
            for (int c : f.per_process) spread += fmt::format(" {}", c);
            std::printf("       %d processes: clients on each:%s; relay CPU %.2f cores, NATS "
                        "server %.2f cores; %.0f frames/s to NATS, %.0f from it; %.0f dropped/s\n",
                        n, spread.c_str(), f.relay_cpu, f.nats_cpu, f.published_per_s,
                        f.cross_per_s, f.dropped_per_s);
            figures.push_back(f);
            std::fflush(stdout);
        }
        std::printf("\n%-10s %8s %12s %9s %10s %12s %12s %14s\n", "processes", "clients",
                    "delivered/s", "vs one", "delivered", "us/frame", "vs floor", "NATS us/cross");
        const Result* one = nullptr;
        for (auto& [n, r] : runs)
            if (n == 1) one = &r;
        for (size_t i = 0; i < runs.size(); i++) {
            auto& [n, r] = runs[i];
            const ProcessFigures& f = figures[i];
            double us = r.delivered_per_s > 0 ? 1e6 * r.server_cpu / r.delivered_per_s : 0;
            double us_all =
                r.delivered_per_s > 0 ? 1e6 * (r.server_cpu + f.nats_cpu) / r.delivered_per_s : 0;
            std::string nats_cost = "-";
            if (one && n > 1 && f.cross_per_s > 0 && one->delivered_per_s > 0) {
                double base_us = 1e6 * one->server_cpu / one->delivered_per_s;
                double extra = (r.server_cpu + f.nats_cpu) * 1e6 - base_us * r.delivered_per_s;
                nats_cost = fmt::format("{:.2f}", extra / f.cross_per_s);
            }
            std::printf(
                "%-10d %8d %12.0f %9s %9.2f%% %7.2f/%-4.2f %12.2f %14s\n", n, r.clients,
                r.delivered_per_s,
                one ? fmt::format("{:.2f}x", r.delivered_per_s / one->delivered_per_s).c_str()
                    : "-",
                r.expected_per_s > 0 ? 100 * r.delivered_per_s / r.expected_per_s : 0, us, us_all,
                us_per_frame(floor) > 0 ? us / us_per_frame(floor) : 0, nats_cost.c_str());
        }
        std::printf("us/frame: the processes' CPU / with the NATS server's, per delivered frame; "
                    "floor %.2f us at %d clients on one core\n",
                    us_per_frame(floor), o.clients);
    }
    if (o.mode == "all" || o.mode == "sweep") {
        // Each point runs `repeats` times; it holds when the median run kept up
        // (99 % of the frames delivered) with its p99 under the limit. The
        // sweep ends after two points in a row that do not hold.
        int best = 0, misses = 0;
        int first = o.sweep_start > 0 ? o.sweep_start : o.sweep_step;
        for (int n = first; n <= o.sweep_max && misses < 2; n += o.sweep_step) {
            std::vector<Result> runs;
            for (int k = 0; k < o.repeats; k++) {
                ProcessFigures f;
                runs.push_back(o.processes.empty() ? run_relay(o, n)
                                                   : run_processes(o, o.processes[0], n, f));
                print(runs.back());
            }
            std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) {
                return a.delay.p99_us < b.delay.p99_us;
            });
            const Result& median = runs[runs.size() / 2];
            bool kept_up = median.delivered_per_s >= 0.99 * median.expected_per_s;
            bool holds = kept_up && median.delay.p99_us < o.limit_ms * 1000;
            std::printf("  %d clients: median p99 %.3f ms, %s\n", n, median.delay.p99_us / 1000,
                        holds ? "holds" : (kept_up ? "too late" : "falls behind"));
            if (holds) {
                best = n;
                misses = 0;
            } else {
                misses++;
            }
        }
        std::printf("most clients with p99 under %.0f ms: %d (step %d, median of %d runs)\n",
                    o.limit_ms, best, o.sweep_step, o.repeats);
    }
    return 0;
}

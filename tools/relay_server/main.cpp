// murmelo_relay: the reference relay server of Murmelo's voice chat
// (docs/relay-server.md). With --processes N it is the parent of N relay
// processes that share the port and join through NATS: it starts them,
// passes SIGTERM, SIGINT and SIGHUP on, starts one that ended by itself
// again, and ends when they all have.
#include "metrics.h"
#include "nats_link.h"
#include "relay_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace relay_server;

namespace {

constexpr int restart_delay_ms = 1000;

void say(const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

int run_one(ServerConfig config) {
    config.handle_signals = true;
    std::string error;
    Server* server = server_create(config, error);
    if (!server) {
        say("relay" + (config.log_tag.empty() ? std::string() : " " + config.log_tag) + ": " +
            error);
        if (!config.cluster.nats.empty()) nats_library_close();
        return 1;
    }
    server_run(*server);
    bool failed = server_failed(*server);
    server_destroy(server);
    if (!config.cluster.nats.empty()) nats_library_close();
    return failed ? 1 : 0;
}

// The port for --port 0: bound here (not listening, so that it takes no
// connection) with SO_REUSEPORT, and kept bound so that no other program
// takes it while the processes start.
int hold_port(const ServerConfig& config, uint16_t& port, std::string& error) {
    bool v6 = config.listen.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(config.port);
        if (inet_pton(AF_INET6, config.listen.c_str(), &a->sin6_addr) != 1) fd = -1;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(config.port);
        if (inet_pton(AF_INET, config.listen.c_str(), &a->sin_addr) != 1) fd = -1;
        length = sizeof *a;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = fmt::format("could not listen on {}:{}: {}", config.listen, config.port,
                            std::strerror(errno));
        return -1;
    }
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

struct Child {
    pid_t pid = -1;
    int ready = -1; // read end of its pipe: a byte once it listens
    bool listened = false;
    int64_t restart_at_ms = -1;
};

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The parent's descriptors that a new process does not keep.
std::vector<int> parent_fds;

void start_child(Child& child, size_t index, ServerConfig config, const sigset_t& blocked,
                 uint16_t metrics_base) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        for (int fd : parent_fds) ::close(fd);
        // Goes when the parent goes, whatever ends it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        int ready = fds[1];
        config.reuse_port = true;
        config.log_tag = std::to_string(index + 1);
        if (!config.metrics.empty() && metrics_base != 0) {
            // Each process its own metrics port: the given one plus its index.
            size_t colon = config.metrics.rfind(':');
            config.metrics =
                config.metrics.substr(0, colon + 1) + std::to_string(metrics_base + index);
        }
        config.on_listening = [ready] {
            char one = 1;
            [[maybe_unused]] ssize_t n = ::write(ready, &one, 1);
            ::close(ready);
        };
        ::_exit(run_one(config));
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    child.pid = pid;
    child.ready = fds[0];
    parent_fds.push_back(fds[0]);
    child.listened = false;
    child.restart_at_ms = -1;
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
    return "an unknown end";
}

int run_processes(ServerConfig config, size_t count) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&blocked, s);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    int signals = ::signalfd(-1, &blocked, SFD_CLOEXEC);
    std::string error;
    uint16_t port = 0;
    int held = hold_port(config, port, error);
    if (held < 0 || signals < 0) {
        say("relay: " + (error.empty() ? std::string("could not wait for signals") : error));
        return 1;
    }
    config.port = port;
    parent_fds = {signals, held};
    // Each worker's metrics on the next port; an address the metrics refuse
    // goes to the workers as given, which then say so.
    uint16_t metrics_base = 0;
    std::string metrics_host;
    if (!config.metrics.empty() && !split_host_port(config.metrics, metrics_host, metrics_base))
        metrics_base = 0;
    std::string where = config.listen.find(':') != std::string::npos
                            ? fmt::format("[{}]:{}", config.listen, port)
                            : fmt::format("{}:{}", config.listen, port);
    say(fmt::format("relay: starting {} processes on {}", count, where));
    std::vector<Child> children(count);
    for (size_t i = 0; i < count; i++) start_child(children[i], i, config, blocked, metrics_base);

    bool stopping = false, announced = false, failed = false;
    while (true) {
        size_t alive = 0, listened = 0;
        int64_t wait = -1;
        std::vector<pollfd> fds{{signals, POLLIN, 0}};
        for (Child& c : children) {
            if (c.pid > 0) alive++;
            if (c.listened) listened++;
            if (c.ready >= 0) fds.push_back({c.ready, POLLIN, 0});
            if (c.restart_at_ms >= 0) {
                int64_t left = std::max<int64_t>(0, c.restart_at_ms - now_ms());
                wait = wait < 0 ? left : std::min(wait, left);
            }
        }
        if (stopping && alive == 0) break;
        if (!announced && listened == count) {
            announced = true;
            say(fmt::format("relay: listening on {}", where));
        }
        ::poll(fds.data(), fds.size(), static_cast<int>(wait));
        for (size_t i = 0; i < count; i++) {
            Child& c = children[i];
            if (c.restart_at_ms >= 0 && now_ms() >= c.restart_at_ms && !stopping) {
                say(fmt::format("relay: starting process {} again", i + 1));
                start_child(c, i, config, blocked, metrics_base);
            }
        }
        for (size_t f = 1; f < fds.size(); f++) {
            if (!(fds[f].revents & (POLLIN | POLLHUP))) continue;
            for (Child& c : children) {
                if (c.ready != fds[f].fd) continue;
                char byte = 0;
                if (::read(c.ready, &byte, 1) == 1) c.listened = true;
                std::erase(parent_fds, c.ready);
                ::close(c.ready);
                c.ready = -1;
            }
        }
        if (!(fds[0].revents & POLLIN)) continue;
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) != sizeof info) continue;
        int number = static_cast<int>(info.ssi_signo);
        if (number == SIGCHLD) {
            int status = 0;
            pid_t pid;
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                for (size_t i = 0; i < count; i++) {
                    Child& c = children[i];
                    if (c.pid != pid) continue;
                    c.pid = -1;
                    // A process that ends badly while the others stop, or
                    // before it ever listened, makes the exit status 1; one
                    // started again is only logged.
                    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                    if (stopping) {
                        // One still starting may end by the stop's signal
                        // itself, before it handles signals.
                        bool stopped_early =
                            !c.listened && WIFSIGNALED(status) &&
                            (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT);
                        failed = failed || (!clean && !stopped_early);
                        continue;
                    }
                    if (!c.listened) {
                        failed = true;
                        // It could not start (address, certificate, NATS
                        // prefix): the others would not either.
                        say(fmt::format("relay: process {} could not start ({}); stopping", i + 1,
                                        status_text(status)));
                        stopping = true;
                        for (Child& other : children)
                            if (other.pid > 0) ::kill(other.pid, SIGINT);
                        continue;
                    }
                    say(fmt::format("relay: process {} ended ({}); starting it again in {} s",
                                    i + 1, status_text(status), restart_delay_ms / 1000));
                    c.restart_at_ms = now_ms() + restart_delay_ms;
                }
            }
            continue;
        }
        if (number == SIGTERM || number == SIGINT) {
            stopping = true;
            for (Child& c : children) c.restart_at_ms = -1;
        }
        for (Child& c : children)
            if (c.pid > 0) ::kill(c.pid, number);
    }
    ::close(held);
    say("relay: stopped");
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    ServerConfig config;
    std::vector<std::string> args(argv + 1, argv + argc);
    bool help = false;
    std::string error;
    ProgramOptions program;
    // The file's flags come first, so that the command line's win.
    ServerConfig scratch;
    if (parse_flags(args, scratch, help, error, &program) && !program.config_file.empty()) {
        std::vector<std::string> from_file;
        if (!read_config_file(program.config_file, from_file, error)) {
            std::fprintf(stderr, "relay: %s\n", error.c_str());
            return 2;
        }
        args.insert(args.begin(), from_file.begin(), from_file.end());
    }
    if (!parse_flags(args, config, help, error, &program)) {
        std::fprintf(stderr, "relay: %s\n%s", error.c_str(), usage_text().c_str());
        return 2;
    }
    if (help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (program.processes > 1 && config.cluster.nats.empty()) {
        std::fprintf(stderr, "relay: --processes needs --nats: the processes share their rooms "
                             "through NATS\n");
        return 2;
    }
    // A reader of stderr that goes away must not end the relay: the write
    // fails instead (sockets are written with MSG_NOSIGNAL anyway).
    std::signal(SIGPIPE, SIG_IGN);
    if (program.processes > 1) return run_processes(config, program.processes);
    return run_one(config);
}

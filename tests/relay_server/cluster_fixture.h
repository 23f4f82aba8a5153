// Relays as programs, alone or as a cluster with a NATS server of their own,
// for the tests: each started in a private folder under /tmp (its log and the
// NATS server's), and each ended when its record goes, also when a test
// fails half-way; a process that the test program leaves behind in any other
// way ends with it (PR_SET_PDEATHSIG). A sanitizer's report in a process's
// output fails the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace relay_test {

using Clock = std::chrono::steady_clock;

inline std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A private folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/relay-cluster-XXXXXX";
        if (const char* made = mkdtemp(pattern)) path = made;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf " + path).c_str());
    }
    std::string path;
};

// A program with its stdout and stderr in a file.
class Child {
public:
    Child(std::vector<std::string> args, std::string log_path) : log(std::move(log_path)) {
        // Everything the new process needs is made before the fork: after it,
        // only calls that are safe there.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (fd >= 0) close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A sanitizer's report in its output fails the test that ran it.
    ~Child() {
        stop(SIGKILL, std::chrono::milliseconds(2000));
        std::string out = output();
        if (out.find("Sanitizer") != std::string::npos) ADD_FAILURE() << log << ":\n" << out;
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !exited_; }
    void signal(int number) const {
        if (running()) kill(pid_, number);
    }
    // Signals it and waits; its exit status (128 + signal for a signal), or
    // -1 when it was still there at the time-out (and then killed).
    int stop(int number, std::chrono::milliseconds timeout) {
        if (!running()) return status_;
        kill(pid_, number);
        int status = wait_exit(timeout);
        if (status == -1) {
            kill(pid_, SIGKILL);
            wait_exit(std::chrono::milliseconds(2000));
            return -1;
        }
        return status;
    }
    int wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (running()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    std::string output() const { return read_text(log); }
    // Waits for a line of its log that matches; the match, empty at the time-out.
    std::smatch wait_line(const std::regex& pattern, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            text_ = output();
            std::smatch m;
            if (std::regex_search(text_, m, pattern)) return m;
            if (Clock::now() >= deadline || !running()) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (output().find(part) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The resident memory in KiB (0 when it is gone).
    long rss_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return 0;
    }

    const std::string log;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string text_;
};

// nats-server on a free loopback port, again on the same port after a restart.
class NatsServer {
public:
    explicit NatsServer(const std::string& dir) : dir_(dir) { start(); }
    bool start() {
        std::vector<std::string> args = {NATS_SERVER, "-a", "127.0.0.1", "-p",
                                         port == 0 ? "-1" : std::to_string(port)};
        child_ = std::make_unique<Child>(args, dir_ + "/nats-" + std::to_string(++runs_) + ".log");
        auto m = child_->wait_line(
            std::regex(R"(Listening for client connections on 127\.0\.0\.1:(\d+))"),
            std::chrono::milliseconds(5000));
        if (m.empty()) return false;
        port = static_cast<uint16_t>(std::stoi(m[1].str()));
        return true;
    }
    void stop() {
        if (child_) child_->stop(SIGTERM, std::chrono::milliseconds(3000));
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }
    uint16_t port = 0;

private:
    std::string dir_;
    int runs_ = 0;
    std::unique_ptr<Child> child_;
};

// One relay program; `port` once it listens.
class Relay {
public:
    Relay(const std::string& dir, int index, std::vector<std::string> flags) {
        std::vector<std::string> args = {RELAY_PROGRAM, "--listen", "127.0.0.1", "--port", "0"};
        args.insert(args.end(), flags.begin(), flags.end());
        child = std::make_unique<Child>(args, dir + "/relay-" + std::to_string(index) + ".log");
    }
    // Waits for the line that tells its port (in a cluster, once it has its node).
    bool wait_ready() {
        auto m = child->wait_line(std::regex(R"(relay: listening on 127\.0\.0\.1:(\d+))"),
                                  std::chrono::milliseconds(10000));
        if (!m.empty()) port = static_cast<uint16_t>(std::stoi(m[1].str()));
        return port != 0;
    }
    std::unique_ptr<Child> child;
    uint16_t port = 0;
};

// A relay alone (processes 1, without NATS) or a cluster of several with
// their NATS server; clients are spread over them by their index.
class Deployment {
public:
    Deployment(size_t processes, std::vector<std::string> flags = {}) {
        if (processes > 1) {
            nats = std::make_unique<NatsServer>(dir.path);
            if (nats->port == 0) return;
            // Short heartbeats, so that a lost process shows soon, and long
            // enough that a process slowed by a busy machine is not taken
            // for lost.
            flags.insert(flags.end(), {"--nats", nats->url(), "--nats-heartbeat", "0.3"});
        }
        for (size_t i = 0; i < processes; i++)
            relays.push_back(std::make_unique<Relay>(dir.path, static_cast<int>(i), flags));
        for (auto& r : relays) r->wait_ready();
    }
    ~Deployment() {
        for (auto& r : relays) r->child->stop(SIGINT, std::chrono::milliseconds(3000));
        if (nats) nats->stop();
    }
    bool ready() const {
        for (auto& r : relays)
            if (r->port == 0) return false;
        return !relays.empty() && (relays.size() == 1 || (nats && nats->port != 0));
    }
    uint16_t port_for(size_t client) const { return relays[client % relays.size()]->port; }
    // Stops every relay cleanly: true when each ended with status 0 and
    // wrote no sanitizer report.
    bool stop_cleanly(std::string& why) {
        bool ok = true;
        for (auto& r : relays) {
            int status = r->child->stop(SIGINT, std::chrono::milliseconds(5000));
            std::string out = r->child->output();
            if ((status != 0 && r->child->pid() > 0 && status != 128 + SIGKILL) ||
                out.find("Sanitizer") != std::string::npos) {
                ok = false;
                why += "relay " + r->child->log + " ended with " + std::to_string(status) + ":\n" +
                       out + "\n";
            }
        }
        return ok;
    }
    std::string logs() const {
        std::string all;
        for (auto& r : relays) all += "---- " + r->child->log + "\n" + r->child->output();
        return all;
    }

    TempDir dir;
    std::unique_ptr<NatsServer> nats;
    std::vector<std::unique_ptr<Relay>> relays;
};

} // namespace relay_test

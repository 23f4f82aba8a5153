// The relay server running in the test's process on a thread of its own,
// with its log lines kept for the test to look at.
#pragma once

#include "relay_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace relay_test {

// Runs a relay server on a background thread and collects what it logs. RunningServer's
// constructor creates the server and starts the thread, and its log callback feeds LogLines, where
// a mutex guards the lines and a condition variable wakes a waiting test. Lines are never removed,
// so a search can match an old one.
class LogLines {
public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // Waits until a line holds `part`.
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so a line logged before the call counts at
        // once.
        return changed_.wait_for(lock, timeout, [&] { return find_locked(part); });
    }
    bool has(const std::string& part) {
        std::lock_guard lock(mutex_);
        return find_locked(part);
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& l : lines_) text += l + "\n";
        return text;
    }

private:
    // The caller must hold mutex_, which cannot be locked twice by one thread.
    bool find_locked(const std::string& part) const {
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class RunningServer {
public:
    explicit RunningServer(relay_server::ServerConfig config = {}) {
        config.listen = "127.0.0.1";
        // Port 0 lets the system pick a free port, which server_port reports below.
        config.port = 0;
        config.log = [this](const std::string& line) { log.add(line); };
        std::string error;
        server_ = relay_server::server_create(config, error);
        if (!server_) throw std::runtime_error("server_create: " + error);
        port = relay_server::server_port(*server_);
        thread_ = std::thread([this] { relay_server::server_run(*server_); });
    }
    ~RunningServer() { stop(); }
    void stop() {
        if (!server_) return;
        // The join comes before the destroy because the thread uses the server until server_run
        // returns. Clearing the pointer makes a later stop(), such as the destructor's, do
        // nothing.
        relay_server::server_stop(*server_);
        thread_.join();
        relay_server::server_destroy(server_);
        server_ = nullptr;
    }
    LogLines log;
    uint16_t port = 0;

private:
    relay_server::Server* server_ = nullptr;
    std::thread thread_;
};

} // namespace relay_test

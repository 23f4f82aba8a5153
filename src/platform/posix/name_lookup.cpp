#include "platform/posix/name_lookup.h"

#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

using tcp = boost::asio::ip::tcp;

namespace {

// One lookup, shared by its thread and the caller waiting for it.
struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    WebSocketError error;
    std::vector<tcp::endpoint> endpoints;
};

struct LookupThread {
    std::shared_ptr<Lookup> lookup;
    std::thread thread;
};

// The process's lookups, not a load's: a lookup outlives the connection that
// started it, and one that unload had to let go outlives the module record
// too (the module stays in memory for it). So these stay the platform's own.
std::mutex lookups_lock;
std::vector<LookupThread> lookup_threads; // guarded by lookups_lock
// What a test holds each lookup with (websocket_set_lookup_hook); any thread.
std::atomic<void (*)(const std::string&)> lookup_hook{nullptr};

bool lookup_finished(Lookup& lookup) {
    std::lock_guard hold(lookup.lock);
    return lookup.finished;
}

WebSocketError lookup_failure(int result) {
    switch (result) {
    case 0:
        return {};
    case EAI_MEMORY:
        return WebSocketError{WebSocketFailure::OutOfResources, gai_strerror(result)};
    case EAI_SYSTEM:
        return WebSocketError{WebSocketFailure::Internal, std::strerror(errno)};
    default: // EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA and the like
        return WebSocketError{WebSocketFailure::NameNotResolved, gai_strerror(result)};
    }
}

// The host's addresses, or why there are none.
WebSocketError look_up(const std::string& host, const std::string& port,
                       std::vector<tcp::endpoint>& endpoints) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(result == 0 ? found : nullptr,
                                                         freeaddrinfo);
    WebSocketError error = lookup_failure(result);
    for (addrinfo* entry = owned.get(); entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    if (!error && endpoints.empty())
        error = {WebSocketFailure::NameNotResolved, "no IPv4 or IPv6 address"};
    return error;
}

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host,
                const std::string& port) {
    if (auto hook = lookup_hook.load()) hook(host);
    std::vector<tcp::endpoint> endpoints;
    WebSocketError error;
    // What throws here (no memory for the list, say) stays on this thread.
    try {
        error = look_up(host, port, endpoints);
    } catch (const std::exception& failure) {
        error = {WebSocketFailure::Internal, failure.what()};
        endpoints.clear();
    }
    std::lock_guard hold(lookup->lock);
    lookup->finished = true;
    lookup->error = std::move(error);
    lookup->endpoints = std::move(endpoints);
    lookup->done.notify_all();
}

// Starts a lookup and joins the threads of lookups that have ended since.
std::shared_ptr<Lookup> start_lookup(const std::string& host, const std::string& port) {
    auto lookup = std::make_shared<Lookup>();
    std::lock_guard hold(lookups_lock);
    for (auto it = lookup_threads.begin(); it != lookup_threads.end();) {
        if (!lookup_finished(*it->lookup)) {
            ++it;
            continue;
        }
        it->thread.join();
        it = lookup_threads.erase(it);
    }
    try {
        lookup_threads.push_back({lookup, std::thread(run_lookup, lookup, host, port)});
    } catch (const std::system_error&) {
        return nullptr;
    }
    return lookup;
}

} // namespace

WebSocketError name_lookup(const std::string& host, uint16_t port, int timeout_ms,
                           const std::atomic<bool>& closed, std::vector<tcp::endpoint>& endpoints) {
    std::shared_ptr<Lookup> lookup = start_lookup(host, std::to_string(port));
    if (!lookup) return {WebSocketFailure::OutOfResources, "no thread for the name lookup"};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock hold(lookup->lock);
    while (!lookup->finished) {
        if (closed) return {WebSocketFailure::Cancelled, "the connection is closed"};
        if (std::chrono::steady_clock::now() >= deadline)
            return {WebSocketFailure::TimedOut, "the name lookup took too long"};
        lookup->done.wait_for(hold, std::chrono::milliseconds(10));
    }
    endpoints = std::move(lookup->endpoints);
    return lookup->error;
}

bool name_lookups_finish(int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::lock_guard hold(lookups_lock);
    bool all_joined = true;
    for (LookupThread& entry : lookup_threads) {
        std::unique_lock waiting(entry.lookup->lock);
        entry.lookup->done.wait_until(waiting, deadline, [&] { return entry.lookup->finished; });
        bool finished = entry.lookup->finished;
        waiting.unlock();
        if (finished) {
            entry.thread.join();
        } else {
            entry.thread.detach();
            all_joined = false;
        }
    }
    lookup_threads.clear();
    return all_joined;
}

// Declared on the tests' side, tests/relay/websocket_lookup_hook.h.
void websocket_set_lookup_hook(void (*hook)(const std::string& host)) {
    lookup_hook = hook;
}

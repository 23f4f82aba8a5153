// A stream layer under Beast's WebSocket stream that gathers what is written
// to one connection during one turn of the event loop and hands it to the
// layer below in one write. Reads pass straight through. Beast's own frames
// (pongs, close frames) go the same way, so the byte order on the wire is the
// order of the writes.
//
// With a FlushTicker, a connection that was written to less than the
// ticker's interval ago waits for the ticker's next turn, so that a busy
// connection gets one write per interval however many messages it is sent;
// a quiet one is written at once.
//
// A write completes as soon as its bytes are copied; the owner watches
// backlog() to stop writing when the connection does not keep up, and hears
// of every finished flush through on_flushed. append_message adds a whole
// unfragmented, unmasked WebSocket data frame (the server's side) without an
// asynchronous operation: the relay's own messages go that way, Beast's
// control frames through async_write_some, each copied whole, so frames never
// interleave.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace relay_server {

// One timer for all connections: runs what waits for it once per interval.
struct FlushTicker {
    FlushTicker(boost::asio::any_io_executor executor, int64_t interval)
        : timer(executor), interval_ns(interval) {}
    void add(std::function<void()> f) {
        waiting.push_back(std::move(f));
        if (armed) return;
        armed = true;
        timer.expires_after(std::chrono::nanoseconds(interval_ns));
        timer.async_wait([this](const boost::beast::error_code&) {
            armed = false;
            std::vector<std::function<void()>> due;
            due.swap(waiting);
            for (auto& run : due) run();
        });
    }
    boost::asio::steady_timer timer;
    int64_t interval_ns;
    bool armed = false;
    std::vector<std::function<void()>> waiting;
};

inline int64_t coalescing_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class Next>
class CoalescingStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    // Kept alive by every pending flush; set once the owner is shared.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
    // Called after each flush, with its result.
    void set_on_flushed(std::function<void(const boost::beast::error_code&)> f) {
        on_flushed_ = std::move(f);
    }
    // Write at once instead of at the end of the loop's turn.
    void set_immediate(bool immediate) { immediate_ = immediate; }
    // Pace the writes of a busy connection by this ticker (null: no pacing).
    void set_ticker(FlushTicker* ticker) { ticker_ = ticker; }
    // Bytes taken and not yet written below.
    size_t backlog() const { return pending_.size() + in_flight_.size(); }

    // One data frame: FIN, text or binary, the length, the payload.
    void append_message(bool binary, const std::string& payload) {
        if (failed_) return;
        size_t n = payload.size();
        char header[10];
        size_t used = 2;
        header[0] = static_cast<char>(0x80 | (binary ? 0x2 : 0x1));
        if (n < 126) {
            header[1] = static_cast<char>(n);
        } else if (n < 65536) {
            header[1] = 126;
            header[2] = static_cast<char>(n >> 8);
            header[3] = static_cast<char>(n & 0xff);
            used = 4;
        } else {
            header[1] = 127;
            for (int i = 0; i < 8; i++)
                header[2 + i] = static_cast<char>(static_cast<uint64_t>(n) >> (56 - 8 * i));
            used = 10;
        }
        pending_.append(header, used);
        pending_.append(payload);
        schedule_flush();
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
            [this](auto handler, const Buffers& b) {
                size_t size = boost::asio::buffer_size(b);
                boost::beast::error_code ec = failed_;
                if (!ec) {
                    size_t at = pending_.size();
                    pending_.resize(at + size);
                    boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, size), b);
                    schedule_flush();
                } else {
                    size = 0;
                }
                boost::asio::post(get_executor(),
                                  boost::beast::bind_front_handler(std::move(handler), ec, size));
            },
            token, buffers);
    }

    // Runs `f` once nothing is waiting to be written (at once when so).
    void when_flushed(std::function<void()> f) {
        if (in_flight_.empty() && (pending_.empty() || failed_)) return f();
        after_flush_ = std::move(f);
        schedule_flush();
    }

private:
    void schedule_flush() {
        if (!in_flight_.empty() || flush_posted_ || failed_) return;
        if (immediate_) return flush();
        flush_posted_ = true;
        auto run = [this, keep = owner_.lock()] {
            flush_posted_ = false;
            flush();
        };
        if (ticker_ && coalescing_now_ns() - last_flush_ns_ < ticker_->interval_ns)
            ticker_->add(std::move(run));
        else
            boost::asio::post(get_executor(), std::move(run));
    }

    void flush() {
        if (!in_flight_.empty()) return;
        if (pending_.empty() || failed_) return run_after_flush();
        in_flight_.swap(pending_);
        if (ticker_) last_flush_ns_ = coalescing_now_ns();
        boost::asio::async_write(
            next_, boost::asio::buffer(in_flight_),
            [this, keep = owner_.lock()](const boost::beast::error_code& ec, size_t) {
                in_flight_.clear();
                if (ec) failed_ = ec;
                if (!ec && !pending_.empty()) schedule_flush();
                if (on_flushed_) on_flushed_(ec);
                if (in_flight_.empty()) run_after_flush();
            });
    }

    void run_after_flush() {
        if (!after_flush_) return;
        auto f = std::move(after_flush_);
        after_flush_ = nullptr;
        f();
    }

    Next next_;
    std::string pending_;
    std::string in_flight_; // the write below, never empty while it runs
    bool flush_posted_ = false;
    bool immediate_ = false;
    FlushTicker* ticker_ = nullptr;
    int64_t last_flush_ns_ = 0;
    boost::beast::error_code failed_;
    std::weak_ptr<void> owner_;
    std::function<void(const boost::beast::error_code&)> on_flushed_;
    std::function<void()> after_flush_;
};

// Beast's closing handshake ends with a teardown of the layer below; what is
// still waiting (the close frame itself) goes out first.
template <class Next>
void teardown(boost::beast::role_type role, CoalescingStream<Next>& stream,
              boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CoalescingStream<Next>& stream,
                    Handler&& handler) {
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    stream.when_flushed([role, &stream, shared] {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(*shared));
    });
}

} // namespace relay_server

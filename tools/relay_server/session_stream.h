// The layers under Beast's WebSocket stream of one connection: a writer of
// what the connection is given, and a meter of what it reads.
//
// Writing (FrameWriter). The relay's messages are encoded WebSocket frames
// already (SharedFrame, one copy for all their receivers); flush() takes
// them from the owner's `take` hook and hands them to the socket: over plain
// TCP in one sendmsg() with one piece per frame, without copying them, over
// TLS gathered into one buffer for one write. Beast's own frames (pongs, the
// relay's pings, the closing handshake) come through the stream's
// async_write_some, are copied, and go out with the next flush in the order
// they came, so frames never interleave. When the socket does not take
// everything, the rest waits until it is writable, and meanwhile nothing more
// is taken from the owner, whose queues keep (and drop) what waits;
// `blocked` and `drained` tell it when that begins and ends.
//
// Reading (SessionStream) passes straight through; every WebSocket frame
// header in the bytes read is counted for the `frames` hook, so that the
// frames Beast handles on its own (empty fragments, pings, pongs) cost a
// client its rate as well.
#pragma once

#include "relay_hub.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <type_traits>
#include <utility>
#include <vector>

namespace relay_server {

// What a stream asks of the connection that owns it.
struct StreamHooks {
    void* user = nullptr;
    // The next message to write; false when there is none.
    bool (*take)(void* user, SharedFrame& frame) = nullptr;
    // Beast queued a frame of its own: flush soon.
    void (*wrote)(void* user) = nullptr;
    // The socket did not take everything, and later it did.
    void (*blocked)(void* user) = nullptr;
    void (*drained)(void* user) = nullptr;
    // A write failed; the connection is lost.
    void (*failed)(void* user, const boost::beast::error_code& ec) = nullptr;
    // `count` frame headers were read; false ends the read with an error.
    // `split` is set when a message came in more fragments than any client
    // needs (its own error, also ending the read).
    bool (*frames)(void* user, size_t count, bool split) = nullptr;
};

// Counts the WebSocket frames in a byte stream read from a client: headers
// are taken byte by byte, payloads skipped whole. It also counts the
// fragments of the message in progress: a message that never ends (empty
// continuation frames without end) would otherwise never be a message that
// the rates see.
struct FrameMeter {
    static constexpr unsigned most_fragments = 64; // the module sends each message whole

    uint8_t head[14] = {};
    unsigned have = 0;
    unsigned need = 2;
    uint64_t skip = 0;      // payload bytes of the current frame still to come
    unsigned fragments = 0; // frames of the data message in progress
    bool split = false;     // a message went over most_fragments

    size_t feed(const uint8_t* p, size_t n) {
        size_t frames = 0;
        while (n > 0) {
            if (skip > 0) {
                size_t k = skip < n ? static_cast<size_t>(skip) : n;
                skip -= k;
                p += k;
                n -= k;
                continue;
            }
            head[have++] = *p++;
            n--;
            if (have == 2) {
                unsigned length = head[1] & 0x7f;
                need = 2 + ((head[1] & 0x80) ? 4 : 0) + (length == 126 ? 2 : length == 127 ? 8 : 0);
            }
            if (have < need) continue;
            uint64_t length = head[1] & 0x7f;
            if (length == 126) {
                length = static_cast<uint64_t>(head[2]) << 8 | head[3];
            } else if (length == 127) {
                length = 0;
                for (int i = 0; i < 8; i++) length = length << 8 | head[2 + i];
            }
            skip = length;
            have = 0;
            need = 2;
            frames++;
            bool control = (head[0] & 0x08) != 0;
            bool fin = (head[0] & 0x80) != 0;
            if (!control) {
                if (++fragments > most_fragments) split = true;
                if (fin) fragments = 0;
            }
        }
        return frames;
    }
};

// The writing half of one connection. It lives in the session's record
// (not in Beast's stream), next to the session's own state, so that a write
// touches few places; the stream below Beast hands it Beast's frames.
template <class Next>
class FrameWriter {
public:
    static constexpr bool plain = std::is_same_v<Next, boost::asio::ip::tcp::socket>;

    // The layer to write to, once Beast's stream exists.
    void attach(Next& next) {
        next_ = &next;
        if constexpr (plain) fd_ = next.native_handle();
    }
    // Kept alive by every pending operation of the writer.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
    void set_hooks(const StreamHooks& hooks) { hooks_ = hooks; }
    const StreamHooks& hooks() const { return hooks_; }
    const boost::beast::error_code& failed() const { return failed_; }

    // Writes what waits and what `take` gives, as far as the socket takes it.
    void flush() {
        if (waiting_ || failed_) return;
        if constexpr (plain)
            flush_plain();
        else
            flush_tls();
    }

    // One of Beast's frames, copied; it goes with the next flush.
    template <class Buffers>
    void queue_copy(const Buffers& buffers) {
        size_t size = boost::asio::buffer_size(buffers);
        SharedFrame copy = SharedFrame::raw(size);
        boost::asio::buffer_copy(boost::asio::buffer(copy.payload_data(), size), buffers);
        beast_.push_back(std::move(copy));
        if (hooks_.wrote) hooks_.wrote(hooks_.user);
    }

    // Runs `f` once nothing waits to be written (at once when so).
    void when_flushed(std::function<void()> f) {
        if (failed_ || (!waiting_ && count_ == 0 && beast_.empty())) return f();
        after_flush_ = std::move(f);
        flush();
    }

private:
    static constexpr size_t most_pieces = 64;    // frames handed to the socket at once at most
    static constexpr size_t batch_bytes = 16384; // and bytes, about

    SharedFrame& at(size_t i) { return out_[(head_ + i) % most_pieces]; }

    // Beast's frames, then what the owner has, behind what already waits.
    void gather() {
        size_t bytes = 0;
        for (size_t i = 0; i < count_; i++) bytes += at(i).size();
        bytes -= offset_;
        size_t moved = 0;
        while (moved < beast_.size() && count_ < most_pieces) {
            bytes += beast_[moved].size();
            at(count_++) = std::move(beast_[moved++]);
        }
        beast_.erase(beast_.begin(), beast_.begin() + static_cast<long>(moved));
        while (bytes < batch_bytes && count_ < most_pieces &&
               hooks_.take(hooks_.user, at(count_))) {
            bytes += at(count_).size();
            count_++;
        }
    }

    void flush_plain() {
        while (true) {
            gather();
            if (count_ == 0) break;
            iovec pieces[most_pieces];
            size_t given = 0;
            for (size_t i = 0; i < count_; i++) {
                size_t skip = i == 0 ? offset_ : 0;
                pieces[i] = {const_cast<char*>(at(i).data()) + skip, at(i).size() - skip};
                given += at(i).size() - skip;
            }
            msghdr message{};
            message.msg_iov = pieces;
            message.msg_iovlen = count_;
            ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable();
                return fail(boost::beast::error_code(errno, boost::system::system_category()));
            }
            consume(static_cast<size_t>(n));
            if (static_cast<size_t>(n) < given) return wait_writable();
        }
        done();
    }

    void consume(size_t n) {
        while (count_ > 0 && n > 0) {
            size_t left = at(0).size() - offset_;
            if (n < left) {
                offset_ += n;
                return;
            }
            n -= left;
            offset_ = 0;
            at(0) = SharedFrame();
            head_ = (head_ + 1) % most_pieces;
            count_--;
        }
    }

    void wait_writable() {
        waiting_ = true;
        note_blocked();
        next_->async_wait(boost::asio::socket_base::wait_write,
                          [this, keep = owner_.lock()](const boost::beast::error_code& ec) {
                              waiting_ = false;
                              if (ec) {
                                  if (ec != boost::asio::error::operation_aborted) fail(ec);
                                  return;
                              }
                              flush();
                          });
    }

    // TLS: one gathered write at a time; it counts as blocked until it is done.
    void flush_tls() {
        gather();
        if (count_ == 0) return done();
        tls_out_.clear();
        while (count_ > 0) {
            tls_out_.append(at(0).data(), at(0).size());
            consume(at(0).size());
        }
        waiting_ = true;
        note_blocked();
        boost::asio::async_write(
            *next_, boost::asio::buffer(tls_out_),
            [this, keep = owner_.lock()](const boost::beast::error_code& ec, size_t) {
                waiting_ = false;
                if (ec) return fail(ec);
                flush();
            });
    }

    void note_blocked() {
        if (blocked_) return;
        blocked_ = true;
        if (hooks_.blocked) hooks_.blocked(hooks_.user);
    }

    void done() {
        if (blocked_) {
            blocked_ = false;
            if (hooks_.drained) hooks_.drained(hooks_.user);
        }
        run_after_flush();
    }

    void fail(const boost::beast::error_code& ec) {
        failed_ = ec;
        while (count_ > 0) consume(at(0).size() - offset_);
        beast_.clear();
        if (hooks_.failed) hooks_.failed(hooks_.user, ec);
        run_after_flush();
    }

    void run_after_flush() {
        if (!after_flush_) return;
        auto f = std::move(after_flush_);
        after_flush_ = nullptr;
        f();
    }

    bool waiting_ = false; // for the socket to be writable, or for a TLS write
    bool blocked_ = false; // the owner was told so
    int fd_ = -1;
    StreamHooks hooks_;
    // Taken, not yet written: a ring, the first one from offset_ on.
    size_t head_ = 0, count_ = 0, offset_ = 0;
    std::array<SharedFrame, most_pieces> out_;
    Next* next_ = nullptr;
    std::vector<SharedFrame> beast_; // Beast's frames, not yet in out_
    std::string tls_out_;            // the TLS write in flight
    boost::beast::error_code failed_;
    std::weak_ptr<void> owner_;
    std::function<void()> after_flush_;
};

// The layer under Beast's WebSocket stream: reads go through (metered),
// Beast's writes to the session's FrameWriter.
template <class Next>
class SessionStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit SessionStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    void set_writer(FrameWriter<Next>& writer) { writer_ = &writer; }
    FrameWriter<Next>& writer() { return *writer_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
            [this](auto handler, const Buffers& b) {
                next_.async_read_some(b, [this, b, handler = std::move(handler)](
                                             boost::beast::error_code ec, size_t n) mutable {
                    if (!ec && n > 0 && !meter(b, n)) ec = boost::asio::error::operation_aborted;
                    handler(ec, n);
                });
            },
            token, buffers);
    }

    // Beast's own frames: copied for the writer, done at once.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
            [this](auto handler, const Buffers& b) {
                size_t size = boost::asio::buffer_size(b);
                boost::beast::error_code ec = writer_->failed();
                if (!ec)
                    writer_->queue_copy(b);
                else
                    size = 0;
                boost::asio::post(get_executor(),
                                  boost::beast::bind_front_handler(std::move(handler), ec, size));
            },
            token, buffers);
    }

private:
    template <class Buffers>
    bool meter(const Buffers& buffers, size_t n) {
        size_t frames = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer piece = *it;
            size_t k = std::min(n, piece.size());
            frames += meter_.feed(static_cast<const uint8_t*>(piece.data()), k);
            n -= k;
        }
        const StreamHooks& hooks = writer_->hooks();
        return frames == 0 || !hooks.frames || hooks.frames(hooks.user, frames, meter_.split);
    }

    Next next_;
    FrameWriter<Next>* writer_ = nullptr;
    FrameMeter meter_;
};

// Beast's closing handshake ends with a teardown of the layer below; what is
// still waiting (the close frame itself) goes out first.
template <class Next>
void teardown(boost::beast::role_type role, SessionStream<Next>& stream,
              boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, SessionStream<Next>& stream, Handler&& handler) {
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    stream.writer().when_flushed([role, &stream, shared] {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(*shared));
    });
}

} // namespace relay_server

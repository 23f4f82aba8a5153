/*
 * Records what a relay client does and plays the far side of its connection. Log lines and audio
 * calls land in process-wide records behind their own locks, and tests read copies of them. The
 * scripted peer runs on one I/O thread: accept_next picks a behaviour by mode, serve does the
 * WebSocket upgrade and read_next fills the inbox. Test threads wait on the peer's condition
 * variable and act on a connection by posting work to that thread. The log and clock hooks go into
 * the current module, so one must exist before they are set.
 */
#include "relay_test_support.h"

#include "base/clock.h"
#include "fake_host.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// --- log --------------------------------------------------------------------

namespace {
// Guards log_lines. Both outlive a single test, so a test that compares the log has to call
// capture_log first.
std::mutex log_lock;
std::vector<std::string> log_lines;

// Stores a line with its level in front, such as "W: relay: ...". A level other than LogWarning is
// stored as "I: ", and the middle argument is not kept.
void record_log(int32_t level, const char*, const char* text) {
    std::lock_guard hold(log_lock);
    log_lines.push_back((level == LogWarning ? "W: " : "I: ") + std::string(text));
}
} // namespace

// The hook goes in before the old lines are cleared, so a line logged between the two steps is
// cleared as well.
void capture_log() {
    current_module()->host_log = record_log;
    std::lock_guard hold(log_lock);
    log_lines.clear();
}

std::vector<std::string> logged_lines() {
    std::lock_guard hold(log_lock);
    return log_lines;
}

// Counts whole lines only, so the text passed in must include the "W: " or "I: " prefix.
size_t count_logged(const std::string& line) {
    std::lock_guard hold(log_lock);
    return static_cast<size_t>(std::count(log_lines.begin(), log_lines.end(), line));
}

// --- audio ------------------------------------------------------------------

namespace {
std::mutex audio_lock;
AudioRecord audio;

// Copies the packet's bytes into a string, so the record does not depend on the caller's buffer.
// Zero bytes are kept, as the length is given.
void record_voice(uint32_t speaker, VoicePosition position, const uint8_t* packet, size_t length) {
    std::lock_guard hold(audio_lock);
    audio.voices.push_back(
        {speaker, position, std::string(reinterpret_cast<const char*>(packet), length)});
}
// Adds one entry for each call, so a test can see the order of the calls as well as the last list.
void record_kept(const std::vector<uint32_t>& ids) {
    std::lock_guard hold(audio_lock);
    audio.kept.push_back(ids);
}
void record_removed_all() {
    std::lock_guard hold(audio_lock);
    ++audio.removed_all;
}
} // namespace

// Also empties the audio record, so a config is best made right before relay_start: making another
// during a run would wipe what has been heard so far.
RelayConfig recording_config(std::vector<RelayServer> servers) {
    clear_audio_record();
    RelayConfig config;
    config.servers = std::move(servers);
    config.push_voice = record_voice;
    config.keep_speakers = record_kept;
    config.remove_all_speakers = record_removed_all;
    return config;
}

AudioRecord audio_record() {
    std::lock_guard hold(audio_lock);
    return audio;
}

void clear_audio_record() {
    std::lock_guard hold(audio_lock);
    audio = {};
}

// --- clock ------------------------------------------------------------------

namespace {
// Nanoseconds. Atomic because a test moves it forward while the peer's I/O thread reads it to
// stamp messages.
std::atomic<int64_t> fake_time{0};
int64_t read_fake_time() {
    return fake_time.load();
}
} // namespace

// The time is stored before the function is installed, so the client cannot read a value left by
// an earlier test through it.
void use_test_clock(int64_t start_ns) {
    fake_time.store(start_ns);
    current_module()->clock = read_fake_time;
}
int64_t test_now() {
    return fake_time.load();
}
// A thread that waits for a moment on the test clock does not notice that the clock moved, so it
// has to be woken to look again.
void advance_clock_ns(int64_t nanoseconds) {
    fake_time.fetch_add(nanoseconds);
    wake_relay_threads();
}
// For example, 20 ms becomes 20,000,000 ns.
void advance_clock_ms(int64_t milliseconds) {
    advance_clock_ns(milliseconds * 1'000'000);
}
void use_system_clock() {
    current_module()->clock = nullptr;
}

// Call this after the change the threads should see; a thread woken earlier could look at the old
// value and wait again.
void wake_relay_threads() {
    RelayClient& relay = relay_client();
    // Taking the lock first means that no thread is between its look at the
    // clock and its wait, so none misses this.
    { std::lock_guard hold(relay.relay_lock); }
    relay.relay_wakeup.notify_all();
}

// Polls on the caller's thread about once a millisecond. It measures real time, so the test clock
// does not affect it. The condition is tested before the deadline, so one that already holds
// succeeds even with a time-out of zero. It may run many times and should have no side effects.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An empty room stands for being in no room while still wanting the server. Other fields keep
// their defaults until the test sets them.
RelayIntent intent_for(std::string room, int32_t server) {
    RelayIntent intent;
    intent.server = server;
    intent.room = std::move(room);
    intent.name = "Tester";
    return intent;
}

// --- certificates -----------------------------------------------------------

namespace {
// The command's output is thrown away, so the exception carries the command itself to show which
// step failed.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Makes NAME.key and NAME.pem in dir, signed by the authority whose ca.pem and ca.key must already
// be there. The names argument is the list of alternative names, which a client compares with the
// host it asked for.
void make_server_certificate(const std::string& dir, const std::string& name,
                             const std::string& names) {
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before openssl reads it.
    std::ofstream(dir + "/" + name + ".ext")
        << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" << names
        << "\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir + "/" +
        name + ".key -out " + dir + "/" + name + ".csr -subj /CN=" + name);
    run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
        "/ca.key -CAcreateserial -days 2 -out " + dir + "/" + name + ".pem -extfile " + dir + "/" +
        name + ".ext");
}
} // namespace

// The authority comes first because it signs both server certificates. The result names the
// localhost pair; the elsewhere pair lies in the same folder for tests that want a wrong host
// name. They are valid for two days, so each run makes its own.
TestCertificates make_test_certificates() {
    std::string dir = make_temp_folder("murmelo-relay-tls");
    // The authority must be marked as CA:TRUE and allowed to sign certificates, or a verifier
    // would not accept it as an issuer.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir +
        "/ca.key -out " + dir + "/ca.pem -days 2 -subj '/CN=Murmelo Test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    make_server_certificate(dir, "localhost", "DNS:localhost,IP:127.0.0.1");
    make_server_certificate(dir, "elsewhere", "DNS:relay.elsewhere.test");
    return {dir, dir + "/ca.pem", dir + "/localhost.pem", dir + "/localhost.key"};
}

// --- scripted peer ----------------------------------------------------------

struct ScriptedPeer::Connection {
    // These functions are set according to the peer's mode, and one that does not apply stays
    // empty, so callers test it first. They post their work to the I/O thread and return before it
    // is done.
    std::function<void(bool text, std::string bytes)> send;
    std::function<void(std::string bytes)> send_raw;
    // Cuts the TCP connection without a word, while close below goes through the WebSocket closing
    // handshake.
    std::function<void()> drop;
    std::function<void()> close;
    // Owns the socket or stream, whatever its type. It keeps the connection open even when no
    // operation is pending, as after the single read in NoAnswer mode.
    std::shared_ptr<void> keep;
};

namespace {

// Messages waiting to go out on one stream, each with its text flag. Touched only on the I/O
// thread, so it needs no lock.
struct Writes {
    std::deque<std::pair<bool, std::string>> queue;
    bool busy = false;
};

// One write at a time, in order.
template <class Stream>
void write_next(std::shared_ptr<Stream> stream, std::shared_ptr<Writes> writes) {
    // Beast allows one write at a time on a stream. A message queued during a write is picked up
    // when that write's handler calls this again.
    if (writes->busy || writes->queue.empty()) return;
    writes->busy = true;
    stream->text(writes->queue.front().first);
    // The buffer points into the front element, which must therefore stay until the handler pops
    // it. Adding to the back of a deque leaves the other elements where they are.
    stream->async_write(asio::buffer(writes->queue.front().second),
                        [stream, writes](beast::error_code error, size_t) {
                            writes->queue.pop_front();
                            writes->busy = false;
                            // After an error the stream is of no more use, so the messages still
                            // waiting are dropped.
                            if (error)
                                writes->queue.clear();
                            else
                                write_next(stream, writes);
                        });
}

// Takes one whole message and then starts the next read from its own handler, so a read is pending
// as long as the connection lives. The first error, such as a drop or a close, ends the chain.
template <class Stream>
void read_next(ScriptedPeer& peer, std::shared_ptr<Stream> stream,
               std::shared_ptr<ScriptedPeer::Connection> connection,
               std::shared_ptr<beast::flat_buffer> buffer) {
    stream->async_read(
        *buffer, [&peer, stream, connection, buffer](beast::error_code error, size_t) {
            if (error) return;
            // Stamped with both clocks, so a test can check the sending against the test clock or
            // against real time.
            PeerMessage message{stream->got_text(), beast::buffers_to_string(buffer->data()),
                                test_now(), std::chrono::steady_clock::now()};
            // async_read appends to the buffer, so without this the next message would begin with
            // the bytes of this one.
            buffer->consume(buffer->size());
            {
                std::lock_guard hold(peer.lock);
                // Only the newest connection may fill the inbox. A late message from one that has
                // been replaced is thrown away.
                if (!peer.accepted.empty() && peer.accepted.back() == connection)
                    peer.inbox.push_back(std::move(message));
            }
            peer.changed.notify_all();
            read_next(peer, stream, connection, buffer);
        });
}

// Reads the upgrade request, keeps what it asked, accepts, then records every
// message the connection brings.
template <class Stream>
void serve(ScriptedPeer& peer, std::shared_ptr<Stream> stream,
           std::shared_ptr<ScriptedPeer::Connection> connection) {
    auto writes = std::make_shared<Writes>();
    // Posting moves the work to the I/O thread, the only one that touches the stream and its
    // queue.
    connection->send = [&peer, stream, writes](bool text, std::string bytes) {
        asio::post(peer.io, [stream, writes, text, bytes = std::move(bytes)]() mutable {
            writes->queue.emplace_back(text, std::move(bytes));
            write_next(stream, writes);
        });
    };
    connection->drop = [&peer, stream] {
        asio::post(peer.io, [stream] {
            beast::error_code ignored;
            // Goes below TLS and WebSocket, so the client sees the connection break. Errors are
            // ignored because the socket may already be closed.
            beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*stream).socket().close(ignored);
        });
    };
    // Writes straight to the TCP stream, past WebSocket framing, TLS and the write queue, so a
    // test can send bytes that are no valid frame. The shared string keeps them alive until the
    // write ends.
    connection->send_raw = [&peer, stream](std::string bytes) {
        asio::post(peer.io, [stream, bytes = std::make_shared<std::string>(std::move(bytes))] {
            asio::async_write(beast::get_lowest_layer(*stream), asio::buffer(*bytes),
                              [stream, bytes](beast::error_code, size_t) {});
        });
    };
    connection->close = [&peer, stream] {
        asio::post(peer.io, [stream] {
            stream->async_close(websocket::close_code::normal, [stream](beast::error_code) {});
        });
    };
    connection->keep = stream;
    auto request = std::make_shared<http::request<http::string_body>>();
    auto buffer = std::make_shared<beast::flat_buffer>();
    // The request is read here and handed to async_accept afterwards, because a test wants to see
    // its method, target and user agent.
    http::async_read(
        stream->next_layer(), *buffer, *request,
        [&peer, stream, request, buffer, connection](beast::error_code error, size_t) {
            if (error) return;
            {
                std::lock_guard hold(peer.lock);
                peer.requests.push_back({std::string(request->method_string()),
                                         std::string(request->target()),
                                         std::string((*request)[http::field::user_agent]),
                                         request->count(http::field::sec_websocket_protocol) > 0});
            }
            stream->async_accept(
                *request, [&peer, stream, connection, buffer](beast::error_code accept_error) {
                    if (!accept_error) read_next(peer, stream, connection, buffer);
                });
        });
}

// Reads the whole request before it refuses. prepare_payload fills in the length of the body, 2
// for "no", and the handler holds the response until it is written.
void answer_403(std::shared_ptr<beast::tcp_stream> stream) {
    auto request = std::make_shared<http::request<http::string_body>>();
    auto buffer = std::make_shared<beast::flat_buffer>();
    http::async_read(
        *stream, *buffer, *request, [stream, request, buffer](beast::error_code error, size_t) {
            if (error) return;
            auto response = std::make_shared<http::response<http::string_body>>(
                http::status::forbidden, request->version());
            response->body() = "no";
            response->prepare_payload();
            http::async_write(*stream, *response, [stream, response](beast::error_code, size_t) {});
        });
}

// Handles one connection and then waits for the next, so a client can reconnect as often as it
// likes. The mode is looked at first: NoAnswer and Http403 work on the plain socket even if there
// is a TLS context.
void accept_next(ScriptedPeer& peer) {
    peer.acceptor->async_accept([&peer](beast::error_code error, tcp::socket socket) {
        // Closing the acceptor in the destructor ends the chain here.
        if (error) return;
        auto connection = std::make_shared<ScriptedPeer::Connection>();
        if (peer.mode == ScriptedPeer::Mode::NoAnswer) {
            auto held = std::make_shared<tcp::socket>(std::move(socket));
            connection->keep = held;
            // Notes the client's first bytes (its request or TLS hello), never answered.
            auto first = std::make_shared<std::array<char, 512>>();
            // Reads once only. That is enough to tell a test that the client has sent something
            // and is now waiting.
            held->async_read_some(asio::buffer(*first),
                                  [&peer, held, first](beast::error_code read_error, size_t) {
                                      if (read_error) return;
                                      {
                                          std::lock_guard hold(peer.lock);
                                          peer.heard_request = true;
                                      }
                                      peer.changed.notify_all();
                                  });
            connection->drop = [&peer, held] {
                asio::post(peer.io, [held] {
                    beast::error_code ignored;
                    held->close(ignored);
                });
            };
        } else if (peer.mode == ScriptedPeer::Mode::Http403) {
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            connection->keep = stream;
            connection->drop = [&peer, stream] {
                asio::post(peer.io, [stream] { stream->close(); });
            };
            answer_403(stream);
        } else if (peer.tls_context) {
            using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
            auto stream =
                std::make_shared<Stream>(beast::tcp_stream(std::move(socket)), *peer.tls_context);
            connection->keep = stream;
            connection->drop = [&peer, stream] {
                asio::post(peer.io, [stream] { beast::get_lowest_layer(*stream).close(); });
            };
            // The WebSocket upgrade can begin only inside the finished TLS session. If the
            // handshake fails, as when the client refuses the certificate, serve is not called and
            // no request is recorded.
            stream->next_layer().async_handshake(
                asio::ssl::stream_base::server,
                [&peer, stream, connection](beast::error_code tls_error) {
                    if (!tls_error) serve(peer, stream, connection);
                });
        } else {
            using Stream = websocket::stream<beast::tcp_stream>;
            serve(peer, std::make_shared<Stream>(beast::tcp_stream(std::move(socket))), connection);
        }
        {
            // Both under one lock: from here on the inbox belongs to the new connection, and
            // unread messages of the one before are gone.
            std::lock_guard hold(peer.lock);
            peer.accepted.push_back(connection);
            peer.inbox.clear();
        }
        peer.changed.notify_all();
        accept_next(peer);
    });
}

} // namespace

// The TLS context is filled before the first accept can use it. Port 0 lets the system choose a
// free port, which is then read back, so tests running side by side do not collide.
ScriptedPeer::ScriptedPeer(Mode peer_mode, const TestCertificates* tls) : mode(peer_mode) {
    if (tls) {
        tls_context.emplace(asio::ssl::context::tls_server);
        tls_context->use_certificate_chain_file(tls->cert_file);
        tls_context->use_private_key_file(tls->key_file, asio::ssl::context::pem);
    }
    acceptor =
        std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_number = acceptor->local_endpoint().port();
    // Must come before the thread starts: io.run returns at once when there is no work.
    accept_next(*this);
    thread = std::thread([this] { io.run(); });
}

ScriptedPeer::~ScriptedPeer() {
    // Closing everything ends every operation, and then the I/O thread.
    asio::post(io, [this] {
        beast::error_code ignored;
        acceptor->close(ignored);
        std::lock_guard hold(lock);
        // Older connections are dropped too, as a read pending on one of them would keep io.run
        // from returning. Dropping only posts more work, so it can be done while the lock is held.
        for (auto& connection : accepted)
            if (connection->drop) connection->drop();
    });
    // The handlers refer to this object, so the thread must have ended before the members are
    // destroyed.
    thread.join();
}

std::vector<PeerRequest> ScriptedPeer::seen_requests() {
    std::lock_guard hold(lock);
    return requests;
}

// With TLS the host is "localhost", a name in the certificate from make_test_certificates.
RelayServer ScriptedPeer::server(const std::string& label) const {
    return {label, tls_context ? "localhost" : "127.0.0.1", port_number, tls_context.has_value()};
}

// Counts the connections accepted so far; dropped ones stay in the list.
size_t ScriptedPeer::connections() {
    std::lock_guard hold(lock);
    return accepted.size();
}

// Only NoAnswer mode sets the flag. In another mode this waits the full ten seconds and returns
// false.
bool ScriptedPeer::wait_request() {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return heard_request; });
}

// A connection counts as soon as TCP has accepted it, which can be before its TLS handshake or
// upgrade is finished.
bool ScriptedPeer::wait_connections(size_t count) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10),
                            [&] { return accepted.size() >= count; });
}

// Takes the oldest unread message and waits only if there is none. The condition is checked again
// after each wake-up, since the variable also signals new connections.
std::optional<PeerMessage> ScriptedPeer::next(std::chrono::milliseconds timeout) {
    std::unique_lock hold(lock);
    if (!changed.wait_for(hold, timeout, [&] { return !inbox.empty(); })) return std::nullopt;
    PeerMessage message = std::move(inbox.front());
    inbox.pop_front();
    return message;
}

// A message that is already unread makes this false at once, so take the expected ones with next()
// first. What arrives stays in the inbox.
bool ScriptedPeer::quiet_for(std::chrono::milliseconds time) {
    std::unique_lock hold(lock);
    return !changed.wait_for(hold, time, [&] { return !inbox.empty(); });
}

// Picks the newest connection under the lock and calls it after letting go; the shared pointer
// keeps it alive meanwhile. Nothing happens if no client has connected or the mode has no
// WebSocket.
void ScriptedPeer::send_text(const std::string& text) {
    std::shared_ptr<Connection> latest;
    {
        std::lock_guard hold(lock);
        if (accepted.empty()) return;
        latest = accepted.back();
    }
    if (latest->send) latest->send(true, text);
}

// The same path as send_text, but with the flag that makes write_next mark the message as binary.
void ScriptedPeer::send_binary(const std::string& bytes) {
    std::shared_ptr<Connection> latest;
    {
        std::lock_guard hold(lock);
        if (accepted.empty()) return;
        latest = accepted.back();
    }
    if (latest->send) latest->send(false, bytes);
}

void ScriptedPeer::drop() {
    std::shared_ptr<Connection> latest;
    {
        std::lock_guard hold(lock);
        if (accepted.empty()) return;
        latest = accepted.back();
    }
    if (latest->drop) latest->drop();
}

void ScriptedPeer::send_raw(const std::string& bytes) {
    std::shared_ptr<Connection> latest;
    {
        std::lock_guard hold(lock);
        if (accepted.empty()) return;
        latest = accepted.back();
    }
    if (latest->send_raw) latest->send_raw(bytes);
}

// Starts an orderly close with the normal code, so the client receives a close frame and not just
// a broken connection.
void ScriptedPeer::close_websocket() {
    std::shared_ptr<Connection> latest;
    {
        std::lock_guard hold(lock);
        if (accepted.empty()) return;
        latest = accepted.back();
    }
    if (latest->close) latest->close();
}

// Builds a voice frame as the client receives it: speaker, x, y and z as four bytes each, then the
// packet, which therefore starts at byte 16. Each value goes lowest byte first, whatever the
// machine's own order: speaker 7 becomes 07 00 00 00, and 1.0f, whose bits are 3F800000, becomes
// 00 00 80 3F.
std::string relayed_frame(uint32_t speaker, float x, float y, float z, const std::string& packet) {
    std::string frame;
    auto put = [&frame](uint32_t bits) {
        for (int shift = 0; shift < 32; shift += 8)
            frame.push_back(static_cast<char>(bits >> shift));
    };
    put(speaker);
    put(std::bit_cast<uint32_t>(x));
    put(std::bit_cast<uint32_t>(y));
    put(std::bit_cast<uint32_t>(z));
    return frame + packet;
}

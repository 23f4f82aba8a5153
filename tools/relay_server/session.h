// One client's connection, from TCP accept to close: the TLS handshake (on
// the handshake thread), the upgrade request, the WebSocket, reading into
// the hub and writing what the hub has for it through its FrameWriter, the
// closing handshake. A template over the stream, plain or TLS; the listener
// makes them (listener.cpp). Runs on the server's thread.
#pragma once

#include "server_state.h"
#include "session_stream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unistd.h>

namespace relay_server {

namespace http = beast::http;
namespace websocket = beast::websocket;

using PlainWs = websocket::stream<SessionStream<tcp::socket>>;
using TlsWs = websocket::stream<SessionStream<TlsSocket>>;

// A request whose header is longer fails the read, and on_request ends the connection.
inline constexpr size_t request_header_limit_bytes = 8192;
// A close frame's payload is at most 125 bytes, its code 2 of them.
inline constexpr size_t close_reason_limit_bytes = 123;

// The connection moves through start, the TLS handshake if there is one, read_request, on_request
// and on_accept, and then loops between read and on_read. Output goes the other way: the hub calls
// wake, kick queues a flush, and the writer pulls frames through take. The object is kept alive by
// the shared_ptr that each pending handler holds; the server's containers hold raw pointers, which
// the destructor removes. hard_close ends the pending operations, and when the last handler lets
// go the destructor tells the hub.
template <class Ws>
struct Session : SessionCore, std::enable_shared_from_this<Session<Ws>> {
    static constexpr bool tls = std::is_same_v<Ws, TlsWs>;

    // What every write looks at first, next to the core's fields.
    HubClient* client = nullptr;
    // True from on_accept until hard_close, also during the closing handshake; data is written
    // only while closing and closed are both false.
    bool open = false;
    // Keeps to one WebSocket ping in flight, as Beast requires.
    bool pinging = false;
    // Set once by begin_close; closed is set once by hard_close and is final.
    bool closing = false;
    bool closed = false;
    bool peer_closing = false; // the client's close frame came
    bool tls_pending = false;  // its TLS handshake is with the handshake thread
    // Names the handshake to the handshake thread when it has to be abandoned.
    uint64_t tls_id = 0;
    // Declared before ws, so it is built before the stream that is given it and destroyed after
    // it.
    FrameWriter<typename Ws::next_layer_type::next_layer_type> writer;
    Ws ws;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    // A member because async_write refers to the message until its handler runs.
    http::response<http::string_body> refusal;
    net::steady_timer timer; // the handshake's deadline, then the closing handshake's
    // Why the meter ended the read: over the frame rate, or a message in too
    // many fragments.
    std::string metered;
    // The first cause found is kept; the destructor reports it unless the hub had asked for the
    // close.
    std::string end_reason;

    // Registers the session with the server, in the set of sessions, the address count and the end
    // of the handshake list, which keeps that list oldest first. What needs weak_from_this waits
    // for start, as no shared_ptr owns the object yet.
    template <class... Args>
    Session(Server& owner, std::string peer_text, std::string key, Args&&... args)
        : ws(std::forward<Args>(args)...), timer(owner.ioc) {
        ws.next_layer().set_writer(writer);
        writer.attach(ws.next_layer().next_layer());
        server = &owner;
        peer = std::move(peer_text);
        address = std::move(key);
        stop = &Session::stop_core;
        flush = &Session::flush_core;
        evict = &Session::evict_core;
        owner.sessions.insert(this);
        address_opened(owner.per_address, address);
        handshaking = true;
        handshake_pos = owner.handshaking.insert(owner.handshaking.end(), this);
    }

    // Takes back each registration, so that no raw pointer to the session stays in the server.
    // Only a session that got as far as hub_connect has a client to disconnect. A close the hub
    // asked for takes precedence over end_reason in the text.
    ~Session() {
        Server& s = *server;
        abandon_tls();
        s.sessions.erase(static_cast<SessionCore*>(this));
        // The flags spare a search of these vectors for sessions that are not in them.
        if (flush_queued) std::erase(s.dirty, this);
        if (in_ticker) std::erase(s.ticker_waiting, this);
        leave_handshakes();
        address_closed(s.per_address, address);
        if (client) {
            std::string reason = client->outbox.close_requested
                                     ? "dropped: " + client->outbox.close_reason
                                     : (end_reason.empty() ? "the connection ended" : end_reason);
            hub_disconnect(s.hub, client->id, reason);
        }
    }

    Hub& hub() { return server->hub; }
    // The layer below the WebSocket: TLS or TCP.
    auto& transport() { return ws.next_layer().next_layer(); }
    tcp::socket& socket() { return beast::get_lowest_layer(ws); }

    // Called on upgrade, on close and from the destructor; the flag makes the later calls do
    // nothing, since handshake_pos is no longer valid after the erase.
    void leave_handshakes() {
        if (!handshaking) return;
        handshaking = false;
        server->handshaking.erase(handshake_pos);
    }

    // Call once, after a shared_ptr owns the session. The single deadline covers TLS, the request
    // and the upgrade together: with 10 seconds allowed and 6 spent on TLS, 4 are left for the
    // rest.
    void start(int64_t handshake_ns) {
        writer.set_owner(this->weak_from_this());
        StreamHooks hooks;
        hooks.user = this;
        hooks.take = &Session::take;
        hooks.wrote = &Session::wrote;
        hooks.blocked = &Session::blocked;
        hooks.drained = &Session::drained;
        hooks.failed = &Session::failed;
        hooks.frames = &Session::frames;
        writer.set_hooks(hooks);
        beast::error_code ec;
        // The flag belongs to the open file description, so the descriptor that begin_tls
        // duplicates is non-blocking too.
        socket().native_non_blocking(true, ec);
        timer.expires_after(to_duration(handshake_ns));
        // Cancelling cannot recall a handler that is already queued with success, hence the checks
        // of open and closed. During the TLS handshake this handler's shared_ptr keeps the session
        // alive.
        timer.async_wait([self = this->shared_from_this()](const beast::error_code& e) {
            if (!e && !self->open && !self->closed)
                self->fail_handshake("the handshake did not finish in time", std::string());
        });
        if constexpr (tls)
            begin_tls();
        else
            read_request();
    }

    // The TLS handshake goes to its thread, with a socket of its own (a dup),
    // and comes back to the loop in on_tls.
    void begin_tls() {
        // A failed dup and a failed SSL session both end as a null ssl. The descriptor is closed
        // here only when no handshake begins; otherwise it is passed on with the SSL session.
        int fd = ::dup(socket().native_handle());
        SslPtr ssl = fd < 0 ? nullptr : tls_new_session(server->tls->native_handle(), fd);
        if (!ssl) {
            if (fd >= 0) ::close(fd);
            return fail_handshake("the TLS handshake failed", std::string("no session"));
        }
        tls_id = ++server->last_tls_id;
        tls_pending = true;
        tls_handshake_begin(*server->handshakes, tls_id, fd, std::move(ssl),
                            [weak = this->weak_from_this()](SslPtr done, const std::string& error) {
                                // The callback holds a weak_ptr, so a result that arrives after
                                // the session is gone is dropped.
                                if (auto self = weak.lock()) self->on_tls(std::move(done), error);
                            });
    }

    void on_tls(SslPtr ssl, const std::string& error) {
        // Cleared first, so that a hard_close from here on does not abandon a handshake that has
        // already finished.
        tls_pending = false;
        if (closed) return;
        if (!ssl) return fail_handshake("the TLS handshake failed", error);
        if constexpr (tls) transport().adopt(std::move(ssl));
        read_request();
    }

    // Does nothing unless a handshake is outstanding, so hard_close and the destructor can both
    // call it.
    void abandon_tls() {
        if (!tls_pending) return;
        tls_pending = false;
        tls_handshake_abandon(*server->handshakes, tls_id);
    }

    void fail_handshake(const char* what, const beast::error_code& ec) {
        // An aborted operation means the socket was closed or the operation cancelled on this
        // side, so no line is logged.
        if (ec == net::error::operation_aborted) return hard_close();
        fail_handshake(what, ec ? ec.message() : std::string());
    }

    // The check of closed gives a connection at most one such line, even when the deadline and a
    // read error come together.
    void fail_handshake(const char* what, const std::string& detail) {
        if (closed) return;
        if (should_log(*server, LogKind::Handshake))
            server->log(fmt::format("relay: connection from {} ended before the upgrade: {}{}",
                                    peer, what,
                                    detail.empty() ? std::string() : " (" + detail + ")"));
        hard_close();
    }

    void read_request() {
        parser.emplace();
        parser->header_limit(request_header_limit_bytes);
        // An upgrade request carries no body; one that announces a Content-Length above zero fails
        // the read.
        parser->body_limit(0);
        http::async_read(transport(), buffer, *parser,
                         [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                             self->on_request(ec);
                         });
    }

    // The checks run from path to upgrade to room for a client, and the first that fails picks the
    // HTTP status.
    void on_request(const beast::error_code& ec) {
        if (closed) return;
        if (ec) return fail_handshake("no upgrade request", ec);
        const auto& request = parser->get();
        beast::string_view target = request.target();
        // Drops the query: "/voice?a=1" gives "/voice". Without a '?' the whole target is kept,
        // and "/voice/" does not match.
        beast::string_view path = target.substr(0, target.find('?'));
        if (path != "/voice")
            return refuse(http::status::not_found, "not found: the relay is at /voice\n");
        if (!websocket::is_upgrade(request))
            return refuse(http::status::upgrade_required,
                          "this is a WebSocket endpoint: GET /voice with an upgrade\n");
        if (hub().clients.size() >= server->config.max_clients)
            return refuse(http::status::service_unavailable,
                          "the relay is full; try again later\n");
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "murmelo_relay");
        }));
        ws.async_accept(request, [self = this->shared_from_this()](const beast::error_code& e) {
            self->on_accept(e);
        });
    }

    // Needs the parser still in place for the HTTP version. The handshake deadline keeps running,
    // so a client that does not read the answer is cut off all the same.
    void refuse(http::status status, const char* body) {
        if (should_log(*server, LogKind::Http))
            server->log(
                fmt::format("relay: answered {} with HTTP {}", peer, static_cast<int>(status)));
        refusal = http::response<http::string_body>(status, parser->get().version());
        refusal.set(http::field::server, "murmelo_relay");
        refusal.set(http::field::content_type, "text/plain");
        refusal.keep_alive(false);
        refusal.body() = body;
        // Sets Content-Length from the body, so it has to follow the assignment.
        refusal.prepare_payload();
        http::async_write(transport(), refusal,
                          [self = this->shared_from_this()](const beast::error_code&, size_t) {
                              self->hard_close();
                          });
    }

    void on_accept(const beast::error_code& ec) {
        // The request is of no more use once the upgrade is answered, so its memory is not kept
        // for the life of the connection.
        parser.reset();
        if (closed) return;
        if (ec) return fail_handshake("the WebSocket upgrade failed", ec);
        // The stop may have begun while the upgrade was under way; such a connection must not
        // become a new client.
        if (server->stopping) return hard_close();
        leave_handshakes();
        // Ends the handshake deadline and frees the timer for begin_close.
        timer.cancel();
        websocket::stream_base::timeout timeouts;
        // In Beast this limit also bounds the closing handshake. Its idle timeout and own pings
        // are turned off, as the hub asks for pings through ws_ping_wanted.
        timeouts.handshake_timeout = to_duration(server->config.close_grace_ns);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        // A longer message ends the read with message_too_big, which on_read turns into a drop.
        ws.read_message_max(server->config.limits.largest_incoming);
        // Pings and pongs count against the control rate (each ping makes
        // Beast write a pong). Nothing is started from inside the callback:
        // a drop waits for the next turn of the loop.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            // The callback captures plain `this`: it is stored in ws, a member, so a shared_ptr
            // here would be a cycle and the session would never be destroyed. Once peer_closing is
            // set, take hands out no more frames.
            if (kind == websocket::frame_type::close) peer_closing = true;
            if (!client || kind == websocket::frame_type::close) return;
            if (hub_receive_control_frame(hub(), *client, kind == websocket::frame_type::pong,
                                          server->now()))
                return;
            // The posted handler owns the session until it runs and looks again at closed, which
            // may have changed by then.
            net::post(ws.get_executor(), [self = this->shared_from_this()] {
                if (self->client && !self->closed)
                    hub_drop(self->hub(), *self->client, close_policy,
                             control_rate_reason(self->server->config.limits));
            });
        });
        open = true;
        upgraded = true;
        server->upgrades++;
        // The client must be set before kick, which reads its outbox without a null check. The hub
        // gets a raw pointer to this session, which the destructor ends with hub_disconnect.
        client = hub_connect(hub(), peer, server->now(), &Session::wake, this);
        kick();
        read();
    }

    void read() {
        ws.async_read(buffer, [self = this->shared_from_this()](const beast::error_code& ec,
                                                                size_t) { self->on_read(ec); });
    }

    // Handles one message and starts the next read, so there is one read at a time. Reads begin
    // only after on_accept has set the client, so it is not null here.
    void on_read(const beast::error_code& ec) {
        if (ec) {
            // When the frames hook stopped the read, the error code says nothing useful; metered
            // has the real reason. A close already requested keeps its own reason.
            if (!metered.empty() && !client->outbox.close_requested)
                hub_drop(hub(), *client, close_hard, metered);
            if (ec == websocket::error::message_too_big && !client->outbox.close_requested)
                hub_drop(hub(), *client, close_too_big,
                         fmt::format("sent a message over {} bytes",
                                     server->config.limits.largest_incoming));
            // A write failure may have recorded its cause before this read ended.
            if (end_reason.empty()) end_reason = describe_end(ec);
            return hard_close();
        }
        // While closing, messages are thrown away, but the buffer is still emptied and the reading
        // goes on.
        if (!closing) {
            auto data = buffer.data();
            if (ws.got_text())
                hub_receive_text(
                    hub(), *client,
                    std::string_view(static_cast<const char*>(data.data()), data.size()),
                    server->now());
            else
                hub_receive_binary(hub(), *client, static_cast<const uint8_t*>(data.data()),
                                   data.size(), server->now());
        }
        // data points into the buffer, so this has to wait until the hub has handled the message.
        buffer.consume(buffer.size());
        // Handling the message can lead to a drop with close_hard, which closes the socket at once
        // through kick.
        if (closed) return;
        read(); // also while closing: the client's close frame comes this way
    }

    static void wake(void* user) { static_cast<Session*>(user)->kick(); }

    // What the hub asks for this client: a close, a WebSocket ping, writes.
    void kick() {
        if (!open || closing || closed || server->torn_down) return;
        // A requested close goes before pings and writes, and returning here leaves the queued
        // messages unsent.
        if (client->outbox.close_requested)
            return begin_close(client->outbox.close_code, client->outbox.close_reason);
        // While a ping is in flight the wish stays set, and a kick after its completion sends the
        // next one.
        if (client->liveness.ws_ping_wanted && !pinging) {
            client->liveness.ws_ping_wanted = false;
            pinging = true;
            ws.async_ping({}, [self = this->shared_from_this()](const beast::error_code&) {
                self->pinging = false;
            });
        }
        // Queued whether or not there is a message; take finds that out when the writer flushes.
        queue_flush(*server, this);
    }

    // The stream's hooks.
    static bool take(void* user, SharedFrame& frame) {
        auto* self = static_cast<Session*>(user);
        // Once a close frame went either way, no more data frames.
        if (!self->open || self->closing || self->closed || self->peer_closing) return false;
        std::optional<OutMessage> message = hub_next_message(self->hub(), *self->client);
        if (!message) return false;
        frame = std::move(message->frame);
        return true;
    }
    static void wrote(void* user) {
        auto* self = static_cast<Session*>(user);
        // Goes through queue_flush again, so that follow-up writes are gathered and paced like the
        // first.
        if (!self->closed && !self->server->torn_down) queue_flush(*self->server, self);
    }
    static void blocked(void* user) {
        auto* self = static_cast<Session*>(user);
        // Gives the hub the time at which writing got stuck; drained tells it that the backlog has
        // gone.
        if (self->client) hub_write_blocked(self->hub(), *self->client, self->server->now());
    }
    static void drained(void* user) {
        auto* self = static_cast<Session*>(user);
        if (self->client) hub_write_done(self->hub(), *self->client);
    }
    static void failed(void* user, const beast::error_code& ec) {
        auto* self = static_cast<Session*>(user);
        // While closing, a write error is not noted as the cause. The close that follows is the
        // same either way.
        if (self->end_reason.empty() && !self->closing) self->end_reason = describe_end(ec);
        self->hard_close();
    }
    // Counts incoming frames; false stops the read, and on_read then drops the client with the
    // text left in metered. Too many fragments is checked first, and those frames are not reported
    // to the hub. Before there is a client, nothing is counted.
    static bool frames(void* user, size_t count, bool split) {
        auto* self = static_cast<Session*>(user);
        if (!self->client) return true;
        if (split) {
            self->metered =
                fmt::format("sent a message in more than {} fragments", FrameMeter::most_fragments);
            return false;
        }
        if (hub_receive_frames(self->hub(), *self->client, count, self->server->now())) return true;
        self->metered = frame_rate_reason(self->server->config.limits);
        return false;
    }

    void begin_close(uint16_t code, const std::string& reason) {
        if (closing || closed) return;
        // Set before the close_hard branch, so that a kick from here on returns early.
        closing = true;
        if (code == close_hard) return hard_close();
        timer.expires_after(to_duration(server->config.close_grace_ns));
        // Bounds the wait for the client's answer, and its shared_ptr keeps the session alive
        // meanwhile.
        timer.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
            if (!ec) self->hard_close();
        });
        // A longer text would not fit the frame: of a 200-byte reason the first 123 bytes are
        // sent, while the hub's full text still goes into the disconnect reason.
        websocket::close_reason frame(static_cast<websocket::close_code>(code),
                                      reason.substr(0, close_reason_limit_bytes));
        // On success nothing is done here: the pending read then ends with an error and on_read
        // closes the socket, with the timer as the backstop.
        ws.async_close(frame, [self = this->shared_from_this()](const beast::error_code& ec) {
            if (ec) self->hard_close();
        });
    }

    // The common end of every path, and harmless to repeat. Closing the socket makes the
    // outstanding operations complete with an error and give up their shared_ptrs. The hub keeps
    // the client until the destructor runs, so the handlers still to come may use it.
    void hard_close() {
        if (closed) return;
        closed = true;
        open = false;
        timer.cancel();
        leave_handshakes();
        abandon_tls();
        beast::error_code ignored;
        socket().close(ignored);
    }

    // Reached through the core's function pointer, so the server can flush without knowing the
    // stream type. A session can be closed between queueing and flushing, hence the check.
    static void flush_core(SessionCore* core) {
        auto* self = static_cast<Session*>(core);
        if (!self->closed) self->writer.flush();
    }

    // Logged like any other failed handshake; hard_close then takes the session out of the
    // handshake list.
    static void evict_core(SessionCore* core) {
        static_cast<Session*>(core)->fail_handshake(
            "more handshakes in progress than allowed; this was the oldest", std::string());
    }

    // An open WebSocket gets a close frame and the grace period; a connection still in its
    // handshake has no WebSocket to close and is cut at once. If it is closing already,
    // begin_close returns and the earlier timer runs on.
    static void stop_core(SessionCore* core) {
        auto* self = static_cast<Session*>(core);
        if (self->open && self->client)
            self->begin_close(close_going_away, "the relay is stopping");
        else
            self->hard_close();
    }
};

} // namespace relay_server

/*
 * Drives server-side TLS handshakes on one extra thread with epoll, away from the executor that
 * receives the results. Beginning or abandoning a handshake queues a command under the mutex and
 * wakes the thread through an eventfd; the thread then advances each session whenever its socket
 * is ready. It owns the descriptor it was given and closes it at the end, so a finished session
 * comes back holding a closed number, and tls_use_socket has to point it at a live descriptor
 * before further I/O.
 */
#include "tls_handshakes.h"

#include <openssl/err.h>

#include <cerrno>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace relay_server {
namespace {

// A BIO on a socket that sends with MSG_NOSIGNAL; its data is the descriptor.
int socket_of(BIO* bio) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int bio_write(BIO* bio, const char* data, size_t size, size_t* written) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(socket_of(bio), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        // EINTR counts as "try again" too: the handshake then waits for readiness, which epoll
        // reports at once if the socket is still writable.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
        return 0;
    }
    *written = static_cast<size_t>(n);
    return 1;
}

int bio_read(BIO* bio, char* data, size_t size, size_t* read) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(socket_of(bio), data, size, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
        return 0;
    }
    if (n == 0) errno = 0; // the end: SSL_ERROR_SYSCALL with errno 0, or ZERO_RETURN
    *read = static_cast<size_t>(n);
    return n > 0 ? 1 : 0;
}

// OpenSSL flushes during a handshake and takes a result of 0 as failure. Nothing is buffered here,
// so a flush succeeds without work.
long bio_ctrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write through a BIO that is not marked initialised. There is no
// destroy callback, so freeing the BIO leaves the descriptor open.
int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
        BIO_meth_set_write_ex(m, bio_write);
        BIO_meth_set_read_ex(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

BIO* socket_bio(int fd) {
    BIO* bio = BIO_new(socket_method());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return bio;
}

} // namespace

SslPtr tls_new_session(SSL_CTX* ctx, int fd) {
    SslPtr ssl(SSL_new(ctx));
    if (!ssl) return ssl;
    SSL_set_accept_state(ssl.get());
    // Writes may end part-way and be retried with a buffer that moved.
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* bio = socket_bio(fd);
    // One BIO serves both directions and the session takes over its single reference;
    // tls_use_socket relies on this when it changes just the read side.
    SSL_set_bio(ssl.get(), bio, bio);
    return ssl;
}

void tls_use_socket(SSL* ssl, int fd) {
    BIO_set_data(SSL_get_rbio(ssl), reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined by "; ".
std::string tls_error_text() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "the connection ended" : text;
}

struct TlsHandshakes {
    struct Pending {
        int fd = -1;
        SslPtr ssl;
        TlsFinished finished;
    };
    struct Command {
        uint64_t id = 0;
        Pending pending; // none: abandon
    };

    boost::asio::any_io_executor loop;
    int epoll = -1;
    int wake = -1; // eventfd: commands waiting
    std::mutex mutex;
    std::vector<Command> commands;
    bool stopping = false;
    std::unordered_map<uint64_t, Pending> pending; // the thread's alone
    std::thread thread;

    void run() {
        std::vector<epoll_event> events(64);
        while (true) {
            int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; i++) {
                uint64_t id = events[static_cast<size_t>(i)].data.u64;
                if (id == 0) {
                    uint64_t count;
                    // Resets the eventfd before the commands are taken. A command queued after the
                    // swap makes it readable again; reading afterwards could swallow that wake-up
                    // and leave the command lying.
                    ssize_t got = read(wake, &count, sizeof count);
                    (void)got;
                    if (!take_commands()) return;
                    continue;
                }
                step(id);
            }
        }
    }

    // False when the thread is to end.
    bool take_commands() {
        std::vector<Command> taken;
        {
            std::lock_guard lock(mutex);
            if (stopping) return false; // tls_handshakes_stop closes what is left
            taken.swap(commands);
        }
        for (Command& c : taken) {
            if (!c.pending.ssl) {
                // A handshake that has already finished is no longer in the map, so abandoning it
                // does nothing.
                auto it = pending.find(c.id);
                if (it != pending.end()) forget(it);
                continue;
            }
            int fd = c.pending.fd;
            pending.emplace(c.id, std::move(c.pending));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = c.id;
            // Registration comes before the first step, because step modifies the existing epoll
            // entry.
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
            step(c.id);
        }
        return true;
    }

    void step(uint64_t id) {
        auto it = pending.find(id);
        // An event can outlive its handshake: a command earlier in the same batch may have removed
        // it.
        if (it == pending.end()) return;
        Pending& p = it->second;
        int r = SSL_do_handshake(p.ssl.get());
        if (r == 1) return finish(it, "");
        int e = SSL_get_error(p.ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            epoll_event ev{};
            // Waits for one direction at a time. Asking for EPOLLOUT while the handshake needs
            // input would wake the thread endlessly, as an idle socket is nearly always writable.
            ev.events = e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
            ev.data.u64 = id;
            epoll_ctl(epoll, EPOLL_CTL_MOD, p.fd, &ev);
            return;
        }
        std::string error = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                                ? std::string("the connection ended")
                                : tls_error_text();
        // The error queue is shared by all handshakes on this thread and SSL_get_error consults
        // it, so leftovers would be blamed on the next connection.
        ERR_clear_error();
        finish(it, error);
    }

    void finish(std::unordered_map<uint64_t, Pending>::iterator it, const std::string& error) {
        Pending p = std::move(it->second);
        pending.erase(it);
        // Removed explicitly, since close alone keeps the epoll entry while another descriptor
        // refers to the same socket.
        epoll_ctl(epoll, EPOLL_CTL_DEL, p.fd, nullptr);
        close(p.fd);
        SslPtr ssl = error.empty() ? std::move(p.ssl) : nullptr;
        // The session travels in a shared holder: a handler the loop never
        // runs (it stopped) frees it still.
        auto holder = std::make_shared<SslPtr>(std::move(ssl));
        boost::asio::post(loop, [finished = std::move(p.finished), holder, error] {
            finished(std::move(*holder), error);
        });
    }

    // Drops a handshake without calling `finished`; the callback and session are destroyed on this
    // thread.
    void forget(std::unordered_map<uint64_t, Pending>::iterator it) {
        epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
        close(it->second.fd);
        pending.erase(it);
    }

    void send(Command command) {
        {
            std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
        }
        // Written after the push, so the woken thread finds the command. Several writes may merge
        // into one wake-up, which takes the whole queue.
        uint64_t one = 1;
        ssize_t n = write(wake, &one, sizeof one);
        (void)n;
    }
};

TlsHandshakes* tls_handshakes_start(boost::asio::any_io_executor loop) {
    auto* h = new TlsHandshakes;
    h->loop = std::move(loop);
    h->epoll = epoll_create1(EPOLL_CLOEXEC);
    h->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0; // handshake ids start at 1
    epoll_ctl(h->epoll, EPOLL_CTL_ADD, h->wake, &ev);
    // Started last, as the thread uses the descriptors and executor without locking.
    h->thread = std::thread([h] { h->run(); });
    return h;
}

// No begin or abandon may overlap this call, which deletes the object. Handshakes still unfinished
// never get their callback.
void tls_handshakes_stop(TlsHandshakes* h) {
    if (!h) return;
    {
        std::lock_guard lock(h->mutex);
        h->stopping = true;
    }
    uint64_t one = 1;
    ssize_t n = write(h->wake, &one, sizeof one);
    (void)n;
    h->thread.join();
    // After the join nothing else touches the map, so it needs no lock.
    for (auto& [id, p] : h->pending) close(p.fd);
    for (TlsHandshakes::Command& c : h->commands)
        if (c.pending.ssl) close(c.pending.fd);
    close(h->wake);
    close(h->epoll);
    delete h;
}

// Takes over `fd` and `ssl`. The id must be nonzero and not in use, because 0 marks the eventfd,
// and `ssl` must not be null, because a command without a session means abandon.
void tls_handshake_begin(TlsHandshakes& h, uint64_t id, int fd, SslPtr ssl, TlsFinished finished) {
    TlsHandshakes::Command c;
    c.id = id;
    c.pending.fd = fd;
    c.pending.ssl = std::move(ssl);
    c.pending.finished = std::move(finished);
    h.send(std::move(c));
}

// Takes effect later, on the thread; a result already posted to the loop still arrives, so the
// caller must expect `finished` after this.
void tls_handshake_abandon(TlsHandshakes& h, uint64_t id) {
    TlsHandshakes::Command c;
    c.id = id;
    h.send(std::move(c));
}

} // namespace relay_server

// The WebSocket client on WinHTTP, which checks TLS certificates against the
// system's store itself.
//
// The session runs WinHTTP in asynchronous mode and every call here waits for
// its operation's completion, so that the callers see blocking calls. That is
// what lets websocket_close end a pending receive on every Windows and under
// Wine alike: closing a handle cancels its asynchronous operations, where a
// blocked synchronous receive is not woken everywhere. A close sends no
// WebSocket close frame. Nothing of a pending operation lives on a caller's
// stack: buffers belong to the connection's shared state, which each open
// handle keeps alive until WinHTTP reports the handle closing, so a caller
// may stop waiting for a cancelled operation without anything being written
// to freed memory afterwards.
#include "platform/websocket.h"

#include "platform/websocket_accept.h"
#include "platform/win32/text.h"

#include <winsock2.h>
// After winsock2.h, which they need.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

// How long a call waits for a cancelled operation's completion after a close.
// Windows completes it at once; Wine 8 lets a connect or a request that
// already waits on the network run to its own time-out, and its completion
// then only reaches the connection's shared state.
constexpr auto cancel_grace = std::chrono::milliseconds(100);

// One asynchronous operation of a connection: started by a call, finished by
// the status callback.
struct Operation {
    bool pending = false;
    bool finished = false;
    DWORD error = 0;
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
};

// What a connection's handles and the calls share. Lock order: a call may
// take state_lock while it holds the socket's handle lock (WinHTTP may run
// the callback inside the call that starts an operation), never the reverse.
struct Link {
    std::mutex state_lock;
    std::condition_variable changed;
    bool closed = false;
    Operation request; // sending the upgrade request, then receiving its answer
    Operation receive; // one WebSocket receive
    Operation send;    // one WebSocket send
    // When the upgrade request went out: its answer is awaited from then.
    std::optional<std::chrono::steady_clock::time_point> request_sent;
    std::vector<uint8_t> receive_buffer;
    std::vector<uint8_t> send_buffer;
};

enum class HandleKind { Connection, Request, WebSocket };

// The context WinHTTP hands the callback for one handle; deleted when the
// handle reports closing, its last callback.
struct HandleContext {
    std::shared_ptr<Link> link;
    HandleKind kind;
};

// Handle contexts not yet closed: the callbacks that may still run the
// module's code (websocket_finish_pending waits for them). The process's, not
// a load's: WinHTTP calls back on threads of its own, and a request left
// running at unload outlives the module record (the module stays in memory
// for it), so this bookkeeping stays the platform's own.
std::mutex contexts_lock;
std::condition_variable contexts_done;
int open_contexts = 0; // guarded by contexts_lock

// Contexts of handles whose callback was taken off before they were closed
// (detach): no closing is reported for them. WinHTTP does not hold back a
// callback that a worker thread has already begun, so each is freed only a
// while after it was retired, or once no callback runs at the end.
struct RetiredContext {
    HandleContext* context;
    std::chrono::steady_clock::time_point at;
};
std::vector<RetiredContext> retired_contexts; // guarded by contexts_lock
constexpr auto retired_context_life = std::chrono::seconds(2);

// Callbacks under way, on any thread.
std::atomic<int> callbacks_running{0};

void finish(Link& link, Operation& operation, DWORD error, DWORD bytes,
            WINHTTP_WEB_SOCKET_BUFFER_TYPE type) {
    std::lock_guard hold(link.state_lock);
    operation.finished = true;
    operation.error = error;
    operation.bytes = bytes;
    operation.type = type;
    link.changed.notify_all();
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context_value, DWORD status, void* information,
                        DWORD) {
    callbacks_running += 1;
    struct Leaving {
        ~Leaving() { callbacks_running -= 1; }
    } leaving;
    auto* context = reinterpret_cast<HandleContext*>(context_value);
    if (!context) return; // the session, or a handle before its context was set
    Link& link = *context->link;
    const auto none = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        if (context->kind == HandleKind::Request) {
            std::lock_guard hold(link.state_lock);
            link.request_sent = std::chrono::steady_clock::now();
        }
        break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        finish(link, link.request, 0, 0, none);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
        auto* result = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(information);
        finish(link, link.receive, 0, result->dwBytesTransferred, result->eBufferType);
        break;
    }
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        if (context->kind == HandleKind::WebSocket) finish(link, link.send, 0, 0, none);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        if (context->kind == HandleKind::WebSocket) {
            auto* result = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(information);
            Operation& operation =
                result->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION ? link.send : link.receive;
            finish(link, operation, result->AsyncResult.dwError, 0, none);
        } else {
            auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(information);
            finish(link, link.request, result->dwError, 0, none);
        }
        break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
        delete context;
        std::lock_guard hold(contexts_lock);
        open_contexts -= 1;
        contexts_done.notify_all();
        break;
    }
    default:
        break;
    }
}

// Gives a new handle its context, so that its callbacks find the link; the
// context's value, or 0 when it could not be set.
DWORD_PTR attach(HINTERNET handle, const std::shared_ptr<Link>& link, HandleKind kind) {
    auto* context = new HandleContext{link, kind};
    DWORD_PTR value = reinterpret_cast<DWORD_PTR>(context);
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) {
        delete context;
        return 0;
    }
    std::lock_guard hold(contexts_lock);
    open_contexts += 1;
    return value;
}

// Takes a handle's callback off before it is closed, for a handle whose
// pending request Wine lets run to its own time-out (up to half a minute)
// before it reports the handle closing: the request then never calls into
// the module again, and the module may be unloaded meanwhile. The context is
// retired, to be freed later.
void detach(HINTERNET handle, DWORD_PTR context_value) {
    WinHttpSetStatusCallback(handle, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    // WinHTTP's worker goes on with the request: its library stays loaded
    // for the process's life, or the module's unload, as its only user,
    // would free it under the worker.
    HMODULE winhttp = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"winhttp.dll", &winhttp);
    if (!context_value) return;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard hold(contexts_lock);
    open_contexts -= 1;
    retired_contexts.push_back({reinterpret_cast<HandleContext*>(context_value), now});
    std::erase_if(retired_contexts, [&](const RetiredContext& entry) {
        if (now - entry.at < retired_context_life) return false;
        delete entry.context;
        return true;
    });
    contexts_done.notify_all();
}

DWORD last_error() {
    DWORD error = GetLastError();
    return error != 0 ? error : ERROR_WINHTTP_INTERNAL_ERROR;
}

} // namespace

struct WebSocketSession {
    HINTERNET handle = nullptr;
    WebSocketTimeouts timeouts;
    size_t message_limit = 0; // bytes after reassembly; 0 for no limit

    ~WebSocketSession() {
        if (!handle) return;
        // Every connection made from it is closed by now; the session's own
        // closing is not waited for, so no callback may run for it.
        WinHttpSetStatusCallback(handle, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
        WinHttpCloseHandle(handle);
    }
};

struct WebSocket {
    std::shared_ptr<WebSocketSession> session;
    std::wstring host;
    bool host_valid = false;
    uint16_t port = 0;
    bool secure = false;
    std::shared_ptr<Link> link = std::make_shared<Link>();

    // The handles of the connection, each null when not open, and the
    // contexts of the first two.
    std::mutex handle_lock;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    HINTERNET websocket = nullptr;
    DWORD_PTR connection_context = 0;
    DWORD_PTR request_context = 0; // WinHttpSendRequest sets the request's context again
    size_t message_bytes = 0;      // of the message being received; receiving thread only

    ~WebSocket() { websocket_close(*this); }
};

namespace {

// What WinHTTP said, in its own words.
std::string error_words(DWORD error) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  GetModuleHandleW(L"winhttp.dll"), error, 0,
                                  reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::optional<std::string> words =
        length ? narrow(std::wstring_view(text, length)) : std::nullopt;
    if (text) LocalFree(text);
    std::string result = "WinHTTP error " + std::to_string(error);
    if (words) {
        while (!words->empty() && std::isspace(static_cast<unsigned char>(words->back())))
            words->pop_back();
        if (!words->empty()) result += ": " + *words;
    }
    return result;
}

WebSocketFailure kind_of(DWORD error) {
    switch (error) {
    // Wine's WinHTTP passes some socket errors on as they are.
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return WebSocketFailure::NameNotResolved;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
        return WebSocketFailure::CannotConnect;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
        return WebSocketFailure::TimedOut;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
        return WebSocketFailure::Cancelled;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
        return WebSocketFailure::ConnectionLost;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        return WebSocketFailure::SecureFailure;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_INVALID_HEADER:
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
    case ERROR_WINHTTP_REDIRECT_FAILED:
        return WebSocketFailure::InvalidResponse;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return WebSocketFailure::OutOfResources;
    default:
        return WebSocketFailure::Internal;
    }
}

WebSocketError failure(DWORD error) {
    if (error == 0) return {};
    return {kind_of(error), error_words(error)};
}

bool is_closed(WebSocket& socket) {
    std::lock_guard hold(socket.link->state_lock);
    return socket.link->closed;
}

// Starts an operation (handle lock held, so a close waits until it has
// begun) and waits for its end, at most timeout_ms; then the connection is
// closed and ERROR_WINHTTP_TIMEOUT returned. A close from another thread
// cancels it. start returns false, with the thread's last error set, when the
// operation did not begin.
template <class Start>
DWORD run_operation(WebSocket& socket, Operation Link::*slot, int timeout_ms, Start start) {
    Link& link = *socket.link;
    Operation& operation = link.*slot;
    {
        std::lock_guard handles(socket.handle_lock);
        {
            std::lock_guard hold(link.state_lock);
            if (link.closed) return ERROR_WINHTTP_OPERATION_CANCELLED;
            if (operation.pending) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
            operation = Operation();
            operation.pending = true;
        }
        if (!start()) {
            DWORD error = last_error();
            std::lock_guard hold(link.state_lock);
            operation.pending = false;
            return error;
        }
    }
    std::unique_lock hold(link.state_lock);
    bool in_time = link.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                         [&] { return operation.finished || link.closed; });
    DWORD result = 0;
    if (!in_time) {
        hold.unlock();
        websocket_close(socket);
        hold.lock();
        result = ERROR_WINHTTP_TIMEOUT;
    }
    // After a close, the cancelled operation's end normally follows at once.
    link.changed.wait_for(hold, cancel_grace, [&] { return operation.finished; });
    if (!operation.finished) return result ? result : ERROR_WINHTTP_OPERATION_CANCELLED;
    operation.pending = false;
    if (result) return result;
    return operation.error;
}

// A header of the request (request true) or of its answer, or nothing.
std::optional<std::wstring> header(HINTERNET request, const wchar_t* name, bool of_request) {
    wchar_t value[256];
    DWORD size = sizeof value;
    DWORD flags = WINHTTP_QUERY_CUSTOM | (of_request ? WINHTTP_QUERY_FLAG_REQUEST_HEADERS : 0);
    if (!WinHttpQueryHeaders(request, flags, name, value, &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    return std::wstring(value, size / sizeof(wchar_t));
}

bool same_ascii_text(const std::wstring& a, const wchar_t* b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b, -1, TRUE) == CSTR_EQUAL;
}

// What is wrong with a 101 answer as the upgrade that was asked for, or
// nothing. Windows' WinHTTP checks this itself; Wine's takes any 101, so the
// check is made here too.
std::string upgrade_fault(HINTERNET request) {
    std::optional<std::wstring> upgrade = header(request, L"Upgrade", false);
    if (!upgrade || !same_ascii_text(*upgrade, L"websocket"))
        return "the answer does not upgrade to a WebSocket";
    if (header(request, L"Sec-WebSocket-Protocol", false))
        return "the answer names a subprotocol that was not asked for";
    std::optional<std::wstring> key = header(request, L"Sec-WebSocket-Key", true);
    std::optional<std::wstring> accept = header(request, L"Sec-WebSocket-Accept", false);
    std::optional<std::string> narrow_key = key ? narrow(*key) : std::nullopt;
    std::optional<std::string> narrow_accept = accept ? narrow(*accept) : std::nullopt;
    if (!narrow_accept || (narrow_key && *narrow_accept != websocket_accept_for(*narrow_key)))
        return "the answer's Sec-WebSocket-Accept does not answer the request's key";
    return {};
}

// TLS 1.2 and 1.3 only, as on every system; a Windows that knows no TLS 1.3
// gets TLS 1.2 alone.
bool set_secure_protocols(HINTERNET session) {
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols))
        return true;
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    return WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
}

} // namespace

std::shared_ptr<WebSocketSession> websocket_session_open(const std::string& user_agent,
                                                         const WebSocketTimeouts& timeouts,
                                                         size_t message_limit,
                                                         WebSocketError* error) {
    *error = {};
    std::optional<std::wstring> agent = widen(user_agent);
    if (!agent) {
        *error = failure(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto session = std::make_shared<WebSocketSession>();
    session->timeouts = timeouts;
    session->message_limit = message_limit;
    session->handle =
        WinHttpOpen(agent->c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session->handle) {
        *error = failure(last_error());
        return nullptr;
    }
    if (!WinHttpSetTimeouts(session->handle, timeouts.resolve_ms, timeouts.connect_ms,
                            timeouts.send_ms, timeouts.receive_ms) ||
        !set_secure_protocols(session->handle) ||
        WinHttpSetStatusCallback(session->handle, on_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                     WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        *error = failure(last_error());
        return nullptr;
    }
    return session;
}

std::shared_ptr<WebSocket> websocket_create(const std::shared_ptr<WebSocketSession>& session,
                                            const std::string& host, uint16_t port, bool secure) {
    auto socket = std::make_shared<WebSocket>();
    socket->session = session;
    std::optional<std::wstring> wide = widen(host);
    socket->host_valid = wide && !wide->empty();
    if (wide) socket->host = *wide;
    socket->port = port;
    socket->secure = secure;
    return socket;
}

WebSocketError websocket_connect(WebSocket& socket) {
    if (!socket.host_valid) return failure(ERROR_WINHTTP_INVALID_URL);
    std::lock_guard handles(socket.handle_lock);
    if (is_closed(socket)) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);
    // No I/O yet: WinHTTP opens the TCP connection with the request.
    socket.connection = WinHttpConnect(socket.session->handle, socket.host.c_str(), socket.port, 0);
    if (!socket.connection) return failure(last_error());
    socket.connection_context = attach(socket.connection, socket.link, HandleKind::Connection);
    if (!socket.connection_context) {
        DWORD error = last_error();
        WinHttpCloseHandle(socket.connection);
        socket.connection = nullptr;
        return failure(error);
    }
    return {};
}

WebSocketError websocket_open_request(WebSocket& socket) {
    std::lock_guard handles(socket.handle_lock);
    if (is_closed(socket)) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);
    if (!socket.connection) return failure(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return {};
}

WebSocketError websocket_handshake(WebSocket& socket, const std::string& path, int* status) {
    *status = 0;
    std::optional<std::wstring> object = widen(path);
    if (!object) return failure(ERROR_WINHTTP_INVALID_URL);
    {
        std::lock_guard handles(socket.handle_lock);
        if (is_closed(socket)) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);
        if (!socket.connection) return failure(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        socket.request = WinHttpOpenRequest(socket.connection, L"GET", object->c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            socket.secure ? WINHTTP_FLAG_SECURE : 0);
        if (!socket.request) return failure(last_error());
        socket.request_context = attach(socket.request, socket.link, HandleKind::Request);
        if (!socket.request_context) {
            DWORD error = last_error();
            WinHttpCloseHandle(socket.request);
            socket.request = nullptr;
            return failure(error);
        }
        // The answer's header is awaited as long as any receive (Windows'
        // own default for it is 90 s).
        DWORD answer_ms = static_cast<DWORD>(socket.session->timeouts.receive_ms);
        if (!WinHttpSetOption(socket.request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0) ||
            !WinHttpSetOption(socket.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answer_ms,
                              sizeof answer_ms))
            return failure(last_error());
    }
    // Windows' WinHTTP awaits the answer in the receive; Wine's already in
    // the send, and then once more in the receive: the answer's wait is
    // bounded from when the request went out, so that it is one receive
    // time-out on both. WinHTTP's own time-outs end the steps before these
    // bounds, but for that second wait.
    const WebSocketTimeouts& timeouts = socket.session->timeouts;
    DWORD error = run_operation(
        socket, &Link::request,
        timeouts.resolve_ms + timeouts.connect_ms + timeouts.send_ms + timeouts.receive_ms, [&] {
            return WinHttpSendRequest(socket.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      WINHTTP_NO_REQUEST_DATA, 0, 0,
                                      socket.request_context) != FALSE;
        });
    if (!error) {
        auto answer_wait = std::chrono::milliseconds(timeouts.receive_ms);
        {
            std::lock_guard hold(socket.link->state_lock);
            if (socket.link->request_sent)
                answer_wait -= std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - *socket.link->request_sent);
        }
        // An answer that has come is taken within moments.
        answer_wait = std::max(answer_wait, std::chrono::milliseconds(cancel_grace));
        error = run_operation(socket, &Link::request, static_cast<int>(answer_wait.count()), [&] {
            return WinHttpReceiveResponse(socket.request, nullptr) != FALSE;
        });
    }
    if (error) return failure(error);

    std::lock_guard handles(socket.handle_lock);
    if (is_closed(socket) || !socket.request) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);
    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(socket.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
        return failure(last_error());
    *status = static_cast<int>(code);
    // Completing the upgrade of any other answer is not safe everywhere.
    if (code != 101) return failure(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    if (std::string fault = upgrade_fault(socket.request); !fault.empty())
        return {WebSocketFailure::InvalidResponse, fault};
    auto* context = new HandleContext{socket.link, HandleKind::WebSocket};
    socket.websocket =
        WinHttpWebSocketCompleteUpgrade(socket.request, reinterpret_cast<DWORD_PTR>(context));
    if (!socket.websocket) {
        DWORD upgrade_error = last_error();
        delete context;
        return failure(upgrade_error);
    }
    {
        std::lock_guard hold(contexts_lock);
        open_contexts += 1;
    }
    WinHttpCloseHandle(socket.request);
    socket.request = nullptr;
    socket.request_context = 0;
    return {};
}

WebSocketError websocket_receive(WebSocket& socket, uint8_t* buffer, size_t size, size_t* count,
                                 WebSocketBufferType* type) {
    *count = 0;
    *type = WebSocketBufferType::Close;
    Link& link = *socket.link;
    DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
    {
        std::lock_guard hold(link.state_lock);
        if (!link.receive.pending) link.receive_buffer.resize(piece);
    }
    DWORD error = run_operation(socket, &Link::receive, socket.session->timeouts.receive_ms, [&] {
        if (!socket.websocket) {
            SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
            return false;
        }
        DWORD result = WinHttpWebSocketReceive(socket.websocket, link.receive_buffer.data(), piece,
                                               nullptr, nullptr);
        SetLastError(result);
        return result == NO_ERROR;
    });
    if (error) return failure(error);
    size_t received = 0;
    {
        std::lock_guard hold(link.state_lock);
        switch (link.receive.type) {
        case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
            *type = WebSocketBufferType::BinaryMessage;
            break;
        case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
            *type = WebSocketBufferType::BinaryFragment;
            break;
        case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
            *type = WebSocketBufferType::Utf8Message;
            break;
        case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
            *type = WebSocketBufferType::Utf8Fragment;
            break;
        default:
            return {}; // the relay closed the WebSocket
        }
        received = std::min<size_t>(link.receive.bytes, piece);
        std::memcpy(buffer, link.receive_buffer.data(), received);
    }
    // WinHTTP hands a message on in pieces, without the length its frames
    // announce, so the limit is known to be passed once the pieces add up
    // past it; the rest of that message is not waited for.
    socket.message_bytes += received;
    const size_t limit = socket.session->message_limit;
    if (limit != 0 && socket.message_bytes > limit) {
        websocket_close(socket);
        *type = WebSocketBufferType::Close;
        return {WebSocketFailure::MessageTooLong,
                "a message of more than " + std::to_string(limit) + " bytes"};
    }
    if (*type == WebSocketBufferType::BinaryMessage || *type == WebSocketBufferType::Utf8Message)
        socket.message_bytes = 0;
    *count = received;
    return {};
}

WebSocketError websocket_send(WebSocket& socket, const uint8_t* bytes, size_t count, bool text) {
    if (count > 0xFFFFFFFFu) return failure(ERROR_INVALID_PARAMETER);
    Link& link = *socket.link;
    {
        std::lock_guard hold(link.state_lock);
        if (!link.send.pending) link.send_buffer.assign(bytes, bytes + count);
    }
    DWORD error = run_operation(socket, &Link::send, socket.session->timeouts.send_ms, [&] {
        if (!socket.websocket) {
            SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
            return false;
        }
        DWORD result =
            WinHttpWebSocketSend(socket.websocket,
                                 text ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                                      : WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE,
                                 link.send_buffer.empty() ? nullptr : link.send_buffer.data(),
                                 static_cast<DWORD>(count));
        SetLastError(result);
        return result == NO_ERROR;
    });
    return failure(error);
}

void websocket_close(WebSocket& socket) {
    Link& link = *socket.link;
    bool request_pending = false;
    {
        std::lock_guard hold(link.state_lock);
        link.closed = true;
        request_pending = link.request.pending && !link.request.finished;
        link.changed.notify_all();
    }
    // Closing cancels the handle's pending operations; their ends arrive
    // through the callback, possibly inside these calls. Windows and Wine
    // both end a WebSocket's receive and send at once; a request that is
    // connecting, sending or awaiting its answer only Windows ends, so its
    // handle and the connection's, which it holds, are detached first.
    std::lock_guard handles(socket.handle_lock);
    if (socket.websocket) WinHttpCloseHandle(socket.websocket);
    socket.websocket = nullptr;
    if (request_pending && socket.request) detach(socket.request, socket.request_context);
    if (request_pending && socket.connection) detach(socket.connection, socket.connection_context);
    for (HINTERNET* handle : {&socket.request, &socket.connection}) {
        if (*handle) WinHttpCloseHandle(*handle);
        *handle = nullptr;
    }
    socket.request_context = socket.connection_context = 0;
    // A detached request reports no end: it is over for the caller.
    if (request_pending)
        finish(link, link.request, ERROR_WINHTTP_OPERATION_CANCELLED, 0,
               WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
}

std::string websocket_finish_pending(int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock hold(contexts_lock);
    if (!contexts_done.wait_until(hold, deadline, [] { return open_contexts == 0; }))
        return "a WinHTTP request";
    // A callback that began before its handle was detached ends within moments.
    while (callbacks_running > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return "a WinHTTP callback";
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hold.lock();
    }
    for (const RetiredContext& entry : retired_contexts) delete entry.context;
    retired_contexts.clear();
    return {};
}

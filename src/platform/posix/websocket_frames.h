// The WebSocket frames of a client (RFC 6455, section 5), without a socket:
// writing its own frames, and reading the server's in steps over whatever
// bytes have come, so that the transport only moves bytes and does what each
// step says. Nothing here blocks; reading copies no payload and keeps no
// pointer past the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class FrameOpcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// A frame from the client: final, its payload masked with mask, as a client
// must send every frame.
std::string encode_client_frame(FrameOpcode opcode, const uint8_t* payload, size_t count,
                                const uint8_t mask[4]);

// Where the reading of the server's frames stands between two steps. Starts
// as {}; touched only by read_frame_step.
struct FrameReader {
    bool in_frame = false;   // a data frame's payload is being delivered
    uint64_t remaining = 0;  // of that payload
    bool final = false;      // that frame ends its message
    bool in_message = false; // a message is under way: continuations may follow
    bool text = false;       // the message under way is text
    uint64_t message_size = 0;
    bool peer_closed = false;
};

enum class FrameEvent {
    NeedMore, // the bytes end inside a header or a control frame: read more
    Data,     // a piece of a message's payload
    Ping,     // a ping, to be answered with a pong of the same payload
    Close,    // the server closed the WebSocket; every later step says so too
    Fault,    // the frames break the protocol; the connection is over
    TooLong,  // a message announced itself past the limit; the connection is over
};

struct FrameStep {
    FrameEvent event = FrameEvent::NeedMore;
    // How many of the bytes this step used up, headers and pongs passed over
    // on the way included; the caller drops them before the next step.
    size_t consumed = 0;
    // Data: the piece, at most piece_limit bytes; Ping: its payload. Both
    // point into the bytes the step was given.
    const uint8_t* bytes = nullptr;
    size_t count = 0;
    bool last = false; // Data: the piece ends its message
    bool text = false; // Data: the message is text
    std::string fault; // Fault, TooLong: what is wrong, for a log
};

// Reads the server's frames from bytes (count of them, the first not yet
// used) up to the next thing the caller must act on. piece_limit (at least 1)
// bounds a Data piece; message_limit (0 for none) bounds a message, checked
// against the lengths its frames announce, before their payload comes.
FrameStep read_frame_step(FrameReader& reader, const uint8_t* bytes, size_t count,
                          size_t piece_limit, size_t message_limit);

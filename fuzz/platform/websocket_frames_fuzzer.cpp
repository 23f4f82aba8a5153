// Any bytes as the server's side of a WebSocket, read in steps as the
// transport reads them. Cut into pieces in two ways and read with two piece
// limits, the bytes must give the same messages, pings and end; no step may
// use more bytes than it was given, hand on more than its piece limit, stand
// still, or let a message past the limit through. Then the same bytes as a
// client frame's payload must come back from its frame unmasked.
#include "platform/posix/websocket_frames.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

std::vector<std::string> read_all(const uint8_t* stream, size_t size, size_t chunk,
                                  size_t piece_limit, size_t limit) {
    FrameReader reader;
    std::vector<std::string> events;
    std::string pending, message;
    size_t fed = 0;
    for (;;) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(pending.data());
        FrameStep step = read_frame_step(reader, bytes, pending.size(), piece_limit, limit);
        check(step.consumed <= pending.size());
        switch (step.event) {
        case FrameEvent::NeedMore:
            pending.erase(0, step.consumed);
            if (fed == size) return events;
            pending.append(reinterpret_cast<const char*>(stream + fed),
                           std::min(chunk, size - fed));
            fed += std::min(chunk, size - fed);
            continue;
        case FrameEvent::Data:
            check(step.count <= piece_limit && step.consumed > 0);
            check(step.bytes >= bytes && step.bytes + step.count <= bytes + step.consumed);
            message.append(reinterpret_cast<const char*>(step.bytes), step.count);
            check(limit == 0 || message.size() <= limit);
            if (step.last) {
                events.push_back((step.text ? "text " : "binary ") + message);
                message.clear();
            }
            break;
        case FrameEvent::Ping:
            check(step.count <= 125 && step.consumed > 0);
            check(step.bytes >= bytes && step.bytes + step.count <= bytes + step.consumed);
            events.push_back("ping " +
                             std::string(reinterpret_cast<const char*>(step.bytes), step.count));
            break;
        case FrameEvent::Close:
            events.push_back("close");
            return events;
        case FrameEvent::Fault:
        case FrameEvent::TooLong:
            check(!step.fault.empty());
            events.push_back(step.fault);
            return events;
        }
        pending.erase(0, step.consumed);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t chunk = 1 + data[0] % 37;
    const size_t piece_limit = 1 + data[1] % 200;
    // A small limit, so that messages past it are found; or none at all.
    const size_t limit = (data[0] & 0x80) ? 0 : 1 + data[1];
    const uint8_t* stream = data + 2;
    const size_t stream_size = size - 2;
    check(read_all(stream, stream_size, stream_size, 4096, limit) ==
          read_all(stream, stream_size, chunk, piece_limit, limit));

    const uint8_t mask[4] = {data[0], data[1], static_cast<uint8_t>(size), 0x5A};
    std::string frame = encode_client_frame(FrameOpcode::Binary, stream, stream_size, mask);
    check(static_cast<uint8_t>(frame[0]) == 0x82 && (static_cast<uint8_t>(frame[1]) & 0x80));
    const size_t announced = static_cast<uint8_t>(frame[1]) & 0x7F;
    const size_t header = announced < 126 ? 2 : announced == 126 ? 4 : 10;
    check(frame.size() == header + 4 + stream_size);
    for (size_t i = 0; i < stream_size; ++i)
        check((static_cast<uint8_t>(frame[header + 4 + i]) ^ mask[i % 4]) == stream[i]);
    return 0;
}

/*
 * Builds the counted blocks behind SharedFrame, each a single allocation with the Block first and
 * the wire bytes right after it, freed when the last holder lets go.
 */
#include "shared_frame.h"

#include <cstring>
#include <new>

namespace relay_server {

SharedFrame SharedFrame::make(bool binary, size_t payload_bytes) {
    // Lengths up to 125 fit in the second byte; 126 or 127 there announces 2 or 8 length bytes, so
    // a 200-byte payload takes a 4-byte header.
    uint32_t header = payload_bytes < 126 ? 2 : payload_bytes < 65536 ? 4 : 10;
    SharedFrame frame;
    void* memory = ::operator new(sizeof(Block) + header + payload_bytes);
    frame.block_ = new (memory) Block{1, static_cast<uint32_t>(payload_bytes), header};
    auto* h = reinterpret_cast<uint8_t*>(frame.block_ + 1);
    h[0] = static_cast<uint8_t>(0x80 | (binary ? 0x2 : 0x1)); // FIN, binary or text
    if (header == 2) {
        h[1] = static_cast<uint8_t>(payload_bytes);
    } else if (header == 4) {
        h[1] = 126;
        // High byte first, as WebSocket requires: 300 gives 1, then 44.
        h[2] = static_cast<uint8_t>(payload_bytes >> 8);
        h[3] = static_cast<uint8_t>(payload_bytes);
    } else {
        h[1] = 127;
        for (int i = 0; i < 8; i++)
            h[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(payload_bytes) >> (56 - 8 * i));
    }
    return frame;
}

SharedFrame SharedFrame::text(std::string_view payload) {
    SharedFrame frame = make(false, payload.size());
    std::memcpy(frame.payload_data(), payload.data(), payload.size());
    return frame;
}

SharedFrame SharedFrame::raw(size_t bytes) {
    SharedFrame frame;
    void* memory = ::operator new(sizeof(Block) + bytes);
    // With header 0, payload_data() and data() start at the same byte.
    frame.block_ = new (memory) Block{1, static_cast<uint32_t>(bytes), 0};
    return frame;
}

void SharedFrame::release() {
    // Block is trivially destructible, so releasing its memory is enough.
    if (block_ && --block_->holders == 0) ::operator delete(block_);
    block_ = nullptr;
}

} // namespace relay_server

// One message the relay sends, encoded once as a WebSocket frame (header and
// payload; server frames are unmasked) and shared by every client it goes
// to. The count of holders is not atomic: the hub and the network layer run
// on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace relay_server {

class SharedFrame {
public:
    SharedFrame() = default;
    // A frame with room for `payload_bytes`, to be filled through
    // payload_data() before it is shared.
    static SharedFrame make(bool binary, size_t payload_bytes);
    static SharedFrame text(std::string_view payload);
    // Bytes that are not a frame of their own (the network layer's copies of
    // what Beast writes), to be filled through payload_data().
    static SharedFrame raw(size_t bytes);
    SharedFrame(const SharedFrame& other) : block_(other.block_) {
        if (block_) block_->holders++;
    }
    SharedFrame(SharedFrame&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    SharedFrame& operator=(SharedFrame other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~SharedFrame() { release(); }
    explicit operator bool() const { return block_ != nullptr; }
    // The whole frame, as it goes on the wire.
    const char* data() const { return reinterpret_cast<const char*>(block_ + 1); }
    size_t size() const { return block_->header + block_->payload; }
    std::string_view payload() const { return {data() + block_->header, block_->payload}; }
    char* payload_data() { return reinterpret_cast<char*>(block_ + 1) + block_->header; }

private:
    struct Block {
        uint32_t holders;
        uint32_t payload;
        uint32_t header;
    };
    void release();
    Block* block_ = nullptr;
};

} // namespace relay_server

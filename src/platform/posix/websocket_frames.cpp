/*
 * Builds the masked frames a client sends and splits the server's byte stream into steps for the
 * caller. Reading is a loop over one buffer: it parses a header, handles a control frame whole or
 * opens a data frame, then hands out that frame's payload in pieces. What must outlast a call sits
 * in the FrameReader, so a payload can span many buffers. The caller has to drop the consumed
 * bytes before each next call, because the saved state already accounts for them.
 */
#include "platform/posix/websocket_frames.h"

#include <algorithm>

namespace {

struct FrameHeader {
    bool final = false;
    uint8_t opcode = 0;
    uint64_t length = 0;
    size_t size = 0; // bytes of the header itself
};

enum class Parse { NeedMore, Done, Fault };

// A frame header from the server; fault says what is wrong with it.
Parse parse_header(const uint8_t* bytes, size_t count, FrameHeader& header, std::string& fault) {
    if (count < 2) return Parse::NeedMore;
    header.final = (bytes[0] & 0x80) != 0;
    header.opcode = bytes[0] & 0x0F;
    if ((bytes[0] & 0x70) != 0) {
        fault = "a frame with reserved bits set";
        return Parse::Fault;
    }
    if ((bytes[1] & 0x80) != 0) {
        fault = "a masked frame from the server";
        return Parse::Fault;
    }
    uint64_t length = bytes[1] & 0x7F;
    size_t size = 2;
    if (length >= 126) {
        const size_t extra = length == 126 ? 2 : 8;
        if (count < 2 + extra) return Parse::NeedMore;
        length = 0;
        // Big-endian: a length field of 126 followed by 0x01 0x00 gives 256, with a header of 4
        // bytes.
        for (size_t i = 0; i < extra; ++i) length = length << 8 | bytes[2 + i];
        size += extra;
        if (length >> 63) {
            fault = "a frame longer than 2^63 bytes";
            return Parse::Fault;
        }
    }
    header.length = length;
    header.size = size;
    return Parse::Done;
}

FrameStep fault_step(std::string fault) {
    FrameStep step;
    step.event = FrameEvent::Fault;
    step.fault = std::move(fault);
    return step;
}

bool is_opcode(uint8_t value, FrameOpcode opcode) {
    return value == static_cast<uint8_t>(opcode);
}

} // namespace

std::string encode_client_frame(FrameOpcode opcode, const uint8_t* payload, size_t count,
                                const uint8_t mask[4]) {
    std::string frame;
    // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    frame.reserve(count + 14);
    frame.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
    if (count < 126) {
        frame.push_back(static_cast<char>(0x80 | count));
    } else if (count <= 0xFFFF) {
        frame.push_back(static_cast<char>(0x80 | 126));
        for (int shift = 8; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((count >> shift) & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        // The count is widened first because shifting a 32-bit size_t by 56 would be undefined.
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((uint64_t{count} >> shift) & 0xFF));
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const size_t start = frame.size();
    frame.append(reinterpret_cast<const char*>(payload), count);
    // The mask index restarts at the payload's first byte, not the frame's, hence the offset by
    // start.
    for (size_t i = 0; i < count; ++i) frame[start + i] ^= static_cast<char>(mask[i % 4]);
    return frame;
}

FrameStep read_frame_step(FrameReader& reader, const uint8_t* bytes, size_t count,
                          size_t piece_limit, size_t message_limit) {
    size_t at = 0; // headers and control frames passed over so far
    for (;;) {
        FrameStep step;
        step.consumed = at;
        if (reader.peer_closed) {
            step.event = FrameEvent::Close;
            return step;
        }
        const uint8_t* here = bytes + at;
        const size_t available = count - at;
        if (reader.in_frame) {
            // With 10 bytes remaining, a piece_limit of 4 and 20 available, successive steps give
            // 4, 4 and 2.
            const size_t piece = static_cast<size_t>(
                std::min<uint64_t>({reader.remaining, piece_limit, uint64_t{available}}));
            // An empty frame does not stop here: it yields a Data step of zero bytes, so that an
            // empty final frame still reports last.
            if (piece == 0 && reader.remaining > 0) return step; // NeedMore
            reader.remaining -= piece;
            step.event = FrameEvent::Data;
            step.consumed = at + piece;
            step.bytes = here;
            step.count = piece;
            step.text = reader.text;
            step.last = reader.remaining == 0 && reader.final;
            // in_message stays set after a frame that is not final, which is what lets a
            // continuation follow.
            if (reader.remaining == 0) reader.in_frame = false;
            if (step.last) reader.in_message = false;
            return step;
        }

        FrameHeader header;
        std::string fault;
        Parse parsed = parse_header(here, available, header, fault);
        // Nothing of a partial header is kept; consumed stops before it, and the next call parses
        // it again from its first byte.
        if (parsed == Parse::NeedMore) return step;
        if (parsed == Parse::Fault) return fault_step(std::move(fault));

        // Handled before the message checks and without touching in_message, since control frames
        // may arrive between the fragments of a message.
        if (header.opcode >= static_cast<uint8_t>(FrameOpcode::Close)) {
            if (!is_opcode(header.opcode, FrameOpcode::Ping) &&
                !is_opcode(header.opcode, FrameOpcode::Pong) &&
                !is_opcode(header.opcode, FrameOpcode::Close))
                return fault_step("a frame of an unknown kind");
            if (!header.final || header.length > 125)
                return fault_step("a control frame in pieces or over 125 bytes");
            if (available < header.size + header.length) return step; // NeedMore
            const size_t whole = header.size + static_cast<size_t>(header.length);
            if (is_opcode(header.opcode, FrameOpcode::Ping)) {
                step.event = FrameEvent::Ping;
                step.consumed = at + whole;
                step.bytes = here + header.size;
                step.count = static_cast<size_t>(header.length);
                return step;
            }
            // The loop's next turn returns the Close event, with this frame counted in consumed.
            if (is_opcode(header.opcode, FrameOpcode::Close)) reader.peer_closed = true;
            at += whole; // a pong answers nothing here
            continue;
        }

        if (is_opcode(header.opcode, FrameOpcode::Continuation)) {
            if (!reader.in_message) return fault_step("a continuation without a message");
        } else if (is_opcode(header.opcode, FrameOpcode::Text) ||
                   is_opcode(header.opcode, FrameOpcode::Binary)) {
            if (reader.in_message) return fault_step("a new message inside another");
            reader.in_message = true;
            reader.text = is_opcode(header.opcode, FrameOpcode::Text);
            reader.message_size = 0;
        } else {
            return fault_step("a frame of an unknown kind");
        }
        // Tested before the frame is opened, so no piece of the frame that crosses the limit is
        // delivered; earlier frames of the message may already have been.
        if (message_limit != 0 && reader.message_size + header.length > message_limit) {
            step.event = FrameEvent::TooLong;
            step.fault = "a message over " + std::to_string(message_limit) + " bytes";
            return step;
        }
        reader.message_size += header.length;
        reader.in_frame = true;
        reader.remaining = header.length;
        reader.final = header.final;
        // Only the header is passed over; the next turn delivers whatever payload is already in
        // the buffer, or returns NeedMore with the header consumed.
        at += header.size;
    }
}

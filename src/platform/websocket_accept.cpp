/*
 * Computes the value that proves a peer understood a WebSocket upgrade request. The key text flows
 * through a local SHA-1 into raw digest bytes, which the Base64 encoder turns into header text. No
 * state is shared, so calls may run on any thread in any order.
 */
#include "platform/websocket_accept.h"

#include <array>

namespace {

// SHA-1 (FIPS 180-4). Weak as a hash, but it is what the handshake names,
// and it guards nothing here: the answer only shows that the peer speaks
// WebSocket.
std::array<uint8_t, 20> sha1(std::string_view message) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string data(message);
    // Taken from the unpadded message, since data grows below.
    const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
    data.push_back(static_cast<char>(0x80));
    while (data.size() % 64 != 56) data.push_back(0);
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>(bits >> shift));
    auto rotate = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t block = 0; block < data.size(); block += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            // Read as unsigned bytes, because a signed char of 0x80 or more would sign-extend and
            // spoil the word.
            const auto* b = reinterpret_cast<const uint8_t*>(data.data() + block + 4 * i);
            w[i] = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
        }
        for (int i = 16; i < 80; ++i) w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // Computed before the shifts below overwrite the values it needs.
            uint32_t next = rotate(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotate(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<uint8_t, 20> digest{};
    // Most significant byte first on any host: byte 5 is h[1] >> 16.
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

} // namespace

std::string websocket_base64(const uint8_t* bytes, size_t count) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve(4 * ((count + 2) / 3));
    for (size_t i = 0; i < count; i += 3) {
        // Bytes past the end stay zero bits and are never read.
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (i + 1 < count) group |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < count) group |= bytes[i + 2];
        text.push_back(alphabet[group >> 18 & 63]);
        text.push_back(alphabet[group >> 12 & 63]);
        // Twenty bytes leave two in the last group, giving 28 characters with one '='.
        text.push_back(i + 1 < count ? alphabet[group >> 6 & 63] : '=');
        text.push_back(i + 2 < count ? alphabet[group & 63] : '=');
    }
    return text;
}

std::string websocket_accept_for(std::string_view key) {
    std::string joined(key);
    joined += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::array<uint8_t, 20> digest = sha1(joined);
    // The raw 20 bytes are encoded, not their hex text.
    return websocket_base64(digest.data(), digest.size());
}

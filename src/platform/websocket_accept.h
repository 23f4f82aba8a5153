// The WebSocket opening handshake's key and the answer a server must give it
// (RFC 6455, 4.1 and 4.2.2), with nothing of a system's: every system's
// transport writes the key and checks the answer with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Base64 with padding, as the handshake writes its key and its answer.
std::string websocket_base64(const uint8_t* bytes, size_t count);

// The Sec-WebSocket-Accept that answers key: the base64 of the SHA-1 of the
// key and the protocol's constant.
std::string websocket_accept_for(std::string_view key);

// SHA-256 through the system's own provider: OpenSSL's EVP here, BCrypt on
// Windows. posix/ and win32/ each implement it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

using Sha256Digest = std::array<uint8_t, 32>;

// The digest of the bytes; nothing when the provider cannot be opened or fails.
std::optional<Sha256Digest> platform_sha256(std::span<const uint8_t> bytes);

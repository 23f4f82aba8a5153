// SHA-256 with BCrypt: the provider opened, one BCryptHash, and closed again.
#include "platform/sha256.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

std::optional<Sha256Digest> platform_sha256(std::span<const uint8_t> bytes) {
    if (bytes.size() > 0xFFFFFFFFu) return std::nullopt;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return std::nullopt;
    Sha256Digest digest{};
    NTSTATUS status = BCryptHash(algorithm, nullptr, 0, const_cast<PUCHAR>(bytes.data()),
                                 static_cast<ULONG>(bytes.size()), digest.data(),
                                 static_cast<ULONG>(digest.size()));
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (status != 0) return std::nullopt;
    return digest;
}

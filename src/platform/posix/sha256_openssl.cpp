// SHA-256 with OpenSSL's EVP interface, one call per digest.
#include "platform/sha256.h"

#include <openssl/evp.h>

std::optional<Sha256Digest> platform_sha256(std::span<const uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size())
        return std::nullopt;
    return digest;
}

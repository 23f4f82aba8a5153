// The account id: SHA-256 over "hollow-lantern:" and the 16 identifier bytes,
// the first half of the digest in lower-case hex. Hashed only when the
// identifier changes; every other call compares 16 bytes and copies the text.
#include "relay/account.h"

#include "relay/relay_internal.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char prefix[] = "hollow-lantern:";
constexpr size_t prefix_size = sizeof prefix - 1;

std::string hex_of_first_half(const Sha256Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (size_t i = 0; i < 16; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

} // namespace

std::string account_id_for(AccountIdCache& cache,
                           const std::optional<AccountIdentifier>& identifier,
                           Sha256Function sha256) {
    if (cache.input == identifier) return cache.result;
    cache.input = identifier;
    cache.result.clear();
    if (identifier) {
        std::array<uint8_t, prefix_size + 16> message;
        std::memcpy(message.data(), prefix, prefix_size);
        std::copy(identifier->begin(), identifier->end(), message.begin() + prefix_size);
        // A failed hash stays empty until the identifier changes.
        if (std::optional<Sha256Digest> digest = sha256(message))
            cache.result = hex_of_first_half(*digest);
    }
    return cache.result;
}

std::string account_id(const std::optional<AccountIdentifier>& identifier) {
    return account_id_for(relay_client().account_cache, identifier, platform_sha256);
}

// The pseudonymous account id announced to the relay: a hash of the game's
// account identifier behind a fixed prefix, so that other players recognise
// the same person across characters and runs without learning the identifier.
#pragma once

#include "base/account_identifier.h"
#include "platform/sha256.h"

#include <optional>
#include <string>

// 32 lower-case hex digits derived from the game's account identifier, or empty
// while the game offers none (nothing given) or hashing failed. Render thread only.
std::string account_id(const std::optional<AccountIdentifier>& identifier);

// ---- The computation, with its cache and hash passed in (tests) ----

using Sha256Function = std::optional<Sha256Digest> (*)(std::span<const uint8_t> bytes);

// The last identifier seen (or none) and the id made from it.
struct AccountIdCache {
    std::optional<AccountIdentifier> input;
    std::string result;
};

// The id for the identifier: the cached one while the identifier is what it
// was, else hashed anew (empty when it is absent or the hash fails).
std::string account_id_for(AccountIdCache& cache,
                           const std::optional<AccountIdentifier>& identifier,
                           Sha256Function sha256);

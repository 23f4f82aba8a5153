// The pseudonymous account id announced to the relay: a hash of the game's
// account identifier behind a fixed prefix, so that other players recognise
// the same person across characters and runs without learning the identifier.
#pragma once

#include "base/account_identifier.h"

#include <optional>
#include <string>

// 32 lower-case hex digits derived from the game's account identifier, or empty
// while the game offers none (nothing given) or hashing failed. Render thread only.
std::string account_id(const std::optional<AccountIdentifier>& identifier);

// The pseudonymous account id announced to the relay.
#pragma once

#include <string>

// 32 lower-case hex digits derived from the game's account identifier, or empty.
// Render thread only.
std::string account_id();

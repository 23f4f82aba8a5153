// A hold on the Linux transport's name lookups, for tests that play a name
// server which never answers. The platform layer defines it
// (posix/name_lookup.cpp), but it is no part of the module's platform
// interface: WinHTTP looks names up itself, and only the tests call it.
#pragma once

#include <string>

// Called with the host name on the lookup's own thread before each name
// lookup, so that a test can hold a lookup as a silent name server would.
// Null removes it.
void websocket_set_lookup_hook(void (*hook)(const std::string& host));

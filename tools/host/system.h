// What the host stand-in needs of the operating system, one implementation
// per system (system_posix.cpp, system_win32.cpp), chosen by CMake.
#pragma once

#include <ctime>
#include <string>

namespace standin {

// A loaded library: the system's handle, or null with a reason.
void* library_open(const std::string& path, std::string* error);
// The address of an exported function, or null.
void* library_symbol(void* library, const char* name);
// Drops this host's reference to the library.
void library_close(void* library);

// The process id, as the game writes it into the Mumble link.
unsigned long process_id();
// The local time of a wall-clock second, from any thread.
std::tm local_time(std::time_t seconds);

} // namespace standin

// What the host stand-in needs of the operating system, one implementation
// per system (system_posix.cpp, system_win32.cpp), chosen by CMake.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace standin {

// How this system's build names a module's file and the call that frees it,
// for the help text: "MODULE.so" and "dlclose", "MODULE.dll" and "FreeLibrary".
extern const char* const module_file_example;
extern const char* const library_close_call;

// The program's arguments as UTF-8 texts. Windows hands main its arguments in
// the ANSI code page, which loses every character it cannot spell; there
// they come from the wide command line.
std::vector<std::string> program_arguments(int argc, char** argv);

// Paths are UTF-8 texts in the host as in the module. These convert them to
// and from the library's paths, whose narrow texts are not UTF-8 on Windows.
inline std::filesystem::path path_of(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string text_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
// fopen of a UTF-8 path.
std::FILE* file_open(const std::string& path, const char* mode);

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

// The host stand-in on Windows: LoadLibraryW and FreeLibrary, the process's
// threads from a Toolhelp snapshot, whether a module is still loaded, and the
// wide command line and file names as UTF-8.
#include "host/addon_module.h"
#include "host/system.h"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace standin {
namespace {

// The first call only measures, the second converts. The length is passed explicitly, so no
// terminator is counted and the result has exactly the text's units; empty text or a failed
// conversion gives an empty string.
std::wstring widen(const std::string& text) {
    int units =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            units);
    return wide;
}

// The reverse of widen, with the same measure-then-convert steps and the same empty result on
// failure.
std::string narrow(const std::wstring& units) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()),
                                    nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()), text.data(),
                            bytes, nullptr, nullptr);
    return text;
}

// Gives the number and, where Windows has one, its text: 126 becomes "error 126 (The specified
// module could not be found)" on an English system. FormatMessageW allocates the buffer itself,
// hence the LocalFree. The line break and full stop that end system texts are trimmed so that the
// closing bracket follows directly.
std::string system_message(DWORD error) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length ? narrow(std::wstring(text, length)) : std::string();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return "error " + std::to_string(error) + (message.empty() ? "" : " (" + message + ")");
}

std::wstring module_path(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut off and the returned length equals the buffer size. Only
        // a smaller length proves the path is whole; otherwise the buffer doubles, from 260 to 520
        // units and so on, and the call is repeated.
        DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) return path.substr(0, length);
        path.resize(path.size() * 2);
    }
}

// Compares by code unit without regard to case (the TRUE argument) and independent of the locale,
// close to how Windows matches file names.
bool same_file_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring base_name(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Where a thread began: the start routine handed to CreateThread.
void* thread_start(DWORD id) {
    // Null from this function means the start is unknown: the thread has already ended, could not
    // be opened, or the query failed. addon_thread counts such a thread instead of dropping it.
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    if (!thread) return nullptr;
    void* start = nullptr;
    constexpr auto thread_query_set_win32_start_address = static_cast<THREADINFOCLASS>(9);
    if (NtQueryInformationThread(thread, thread_query_set_win32_start_address, &start, sizeof start,
                                 nullptr) != 0)
        start = nullptr;
    CloseHandle(thread);
    return start;
}

// Whether the file lies in the Windows folder: a library of the system.
bool in_windows_folder(const std::wstring& path) {
    wchar_t folder[MAX_PATH];
    UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    // The size check also keeps path[length] below within the text.
    if (length == 0 || length >= MAX_PATH || path.size() <= length) return false;
    // The separator test stops a mere common prefix from matching. With the folder C:\Windows,
    // length is 10; C:\WindowsApps\a.dll agrees in those 10 units but has an A at index 10, so it
    // is not a system file.
    return same_file_name(path.substr(0, length), std::wstring(folder, length)) &&
           (path[length] == L'\\' || path[length] == L'/');
}

// Whether a thread may be one the addon started, and its description. A
// system library's own worker (the thread pool, a sound driver) begins in
// that library and does not count; a thread that begins in the C runtime
// (std::thread starts there), in the addon or the program, or in code that
// is no longer loaded (the freed addon) does.
bool addon_thread(DWORD id, std::string& description) {
    void* start = thread_start(id);
    HMODULE module = nullptr;
    // Looks up the module that contains the start address; the address travels in the name
    // parameter. The lookup must not add a reference, or asking about a thread would keep the
    // addon loaded after it is freed. It fails when no loaded module covers the address.
    if (!start || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                      static_cast<LPCWSTR>(start), &module)) {
        description = start ? "begun in code no longer loaded" : "start unknown";
        return true;
    }
    std::wstring path = module_path(module);
    std::wstring name = base_name(path);
    char offset[32];
    // The offset is taken from the module's base, since an HMODULE is its load address. Unlike the
    // raw address, it stays the same wherever the library is loaded. Sixteen hex digits, the
    // prefix and the terminator need 20 characters of the 32.
    std::snprintf(offset, sizeof offset, "+0x%llx",
                  static_cast<unsigned long long>(static_cast<char*>(start) -
                                                  reinterpret_cast<char*>(module)));
    description = "begun in " + narrow(name) + offset;
    // The two C runtimes are tested by name first, because they normally lie in the Windows folder
    // and the folder test alone would drop every std::thread begun there.
    return same_file_name(name, L"msvcrt.dll") || same_file_name(name, L"ucrtbase.dll") ||
           !in_windows_folder(path);
}

} // namespace

const char* const module_file_example = "MODULE.dll";
const char* const library_close_call = "FreeLibrary";

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    // The result is one block holding the pointers and the texts, so a single LocalFree after
    // copying releases it all. If splitting fails, the ANSI arguments from main are used.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide[i]));
    LocalFree(wide);
    return arguments;
}

std::FILE* file_open(const std::string& path, const char* mode) {
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

void* library_open(const std::string& path, std::string* error) {
    std::wstring wide = widen(path);
    // The flag makes the search for the library's own dependencies start in the library's folder
    // instead of the program's.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // The error code is per thread and later system calls may overwrite it, so it is read right
    // after the load.
    if (!module && error) *error = system_message(GetLastError());
    return module;
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void library_close(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

unsigned long process_id() {
    return GetCurrentProcessId();
}

std::tm local_time(std::time_t seconds) {
    std::tm local{};
    // The Windows function takes the result first and the time second, the reverse of localtime_r.
    localtime_s(&local, &seconds);
    return local;
}

bool addon_resident(const std::string& path) {
    std::wstring wide = widen(path);
    HMODULE module = nullptr;
    // Asks without taking a reference, so there is nothing to release and the answer does not
    // change what it measures.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, wide.c_str(), &module))
        return true;
    // The loader matches names; the same file loaded under another spelling
    // of its path still counts as resident.
    wchar_t full[MAX_PATH * 4];
    DWORD length = GetFullPathNameW(wide.c_str(), MAX_PATH * 4, full, nullptr);
    // For a buffer that is too small, GetFullPathNameW returns the size it needs, so a length at
    // or above the capacity means full was not filled.
    if (length == 0 || length >= MAX_PATH * 4) return false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    MODULEENTRY32W entry{};
    // Toolhelp rejects an entry whose dwSize is not set beforehand; the same holds for the thread
    // entries below.
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Module32FirstW(snapshot, &entry); more && !found;
         more = Module32NextW(snapshot, &entry))
        found = same_file_name(entry.szExePath, std::wstring(full, length));
    CloseHandle(snapshot);
    return found;
}

std::set<int> process_threads() {
    std::set<int> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    // A thread snapshot covers the whole system whatever process id is passed, so the owner is
    // compared here.
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ids.insert(static_cast<int>(entry.th32ThreadID));
    CloseHandle(snapshot);
    return ids;
}

// Only new threads that addon_thread accepts keep the wait going; system workers are passed over.
// Each round asks for the start addresses afresh, so a thread described by its module in one round
// may be reported as begun in unloaded code in the next, once that module is gone.
std::set<std::string> threads_left(const std::set<int>& before, int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        std::set<std::string> left;
        for (int id : process_threads()) {
            std::string description;
            if (!before.count(id) && addon_thread(static_cast<DWORD>(id), description))
                left.insert(std::to_string(id) + " (" + description + ")");
        }
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace standin

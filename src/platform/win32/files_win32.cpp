// Files, folders, text, the environment and time on Windows. Paths arrive as
// UTF-8 and go to the wide-character calls; a path that is not valid UTF-8
// fails rather than opening another file.
#include "platform/files.h"

#include "platform/win32/text.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 units are wide characters");

namespace {

// Closes a file handle when it goes out of scope.
struct FileHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~FileHandle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Where the levels that can be made start: after "C:\" or "\\server\share\".
size_t first_level(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':')
        return path.size() > 2 && is_separator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        size_t i = 2;
        for (int part = 0; part < 2 && i < path.size(); ++part) {
            while (i < path.size() && !is_separator(path[i])) ++i;
            if (i < path.size()) ++i;
        }
        return i;
    }
    return is_separator(path[0]) ? 1 : 0;
}

bool write_all(HANDLE file, std::string_view contents) {
    while (!contents.empty()) {
        DWORD piece = contents.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(contents.size());
        DWORD written = 0;
        if (!WriteFile(file, contents.data(), piece, &written, nullptr) || written == 0)
            return false;
        contents.remove_prefix(written);
    }
    return true;
}

// A temporary name beside the file that no other save uses: the process id
// and a count, and the file is made only if it does not exist yet.
HANDLE create_temporary(const std::wstring& path, std::wstring& temporary) {
    static std::atomic<uint32_t> count{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        wchar_t suffix[40];
        swprintf(suffix, sizeof suffix / sizeof suffix[0], L".%lx-%x.tmp", GetCurrentProcessId(),
                 count.fetch_add(1));
        temporary = path + suffix;
        HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
}

} // namespace

void platform_sleep_ms(int milliseconds) {
    Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
}

uint32_t platform_random_seed() {
    uint32_t seed = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&seed), sizeof seed,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return seed;
    // Without the system's generator, at least differ between runs.
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    return static_cast<uint32_t>(counter.QuadPart) ^ (GetCurrentProcessId() << 16);
}

bool platform_create_directories(const std::string& path) {
    std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return false;
    // Each level is tried; a level that exists or may not be made (a drive,
    // a folder of another user) is no failure as long as the whole path is
    // a folder in the end.
    for (size_t i = first_level(*wide); i <= wide->size(); ++i) {
        if (i != wide->size() && !is_separator((*wide)[i])) continue;
        if (i == 0 || is_separator((*wide)[i - 1])) continue;
        CreateDirectoryW(wide->substr(0, i).c_str(), nullptr);
    }
    DWORD attributes = GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::string> platform_read_file(const std::string& path) {
    std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return std::nullopt;
    FileHandle file;
    file.handle = CreateFileW(wide->c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.handle, buffer, sizeof buffer, &read, nullptr)) return std::nullopt;
        if (read == 0) break;
        text.append(buffer, read);
    }
    return text;
}

bool platform_replace_file(const std::string& path, std::string_view contents) {
    std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return false;
    std::wstring temporary;
    HANDLE file = create_temporary(*wide, temporary);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool written = write_all(file, contents) && FlushFileBuffers(file);
    if (!CloseHandle(file)) written = false;
    // The rename replaces the old file in one step, or leaves it as it was.
    if (!written || !MoveFileExW(temporary.c_str(), wide->c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

std::string platform_join_path(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += name;
    return path;
}

std::optional<size_t> platform_utf16_to_utf8(const char16_t* units, size_t count, char* out,
                                             size_t out_size) {
    std::optional<std::string> text =
        narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(units), count));
    if (!text || text->size() > out_size) return std::nullopt;
    std::memcpy(out, text->data(), text->size());
    return text->size();
}

std::optional<std::string> platform_environment(const char* name) {
    std::optional<std::wstring> wide_name = widen(name);
    if (!wide_name || wide_name->empty()) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                               static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string(); // set, and empty
        }
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length); // the size needed, terminating zero included
    }
}

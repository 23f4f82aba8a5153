// Files, folders, text, the environment and time on Windows. Paths arrive as
// UTF-8 and go to the wide-character calls; a path that is not valid UTF-8
// fails rather than opening another file.
#include "platform/files.h"

#include "platform/win32/text.h"

#include <climits>
#include <cstring>
#include <vector>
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

constexpr std::wstring_view temporary_suffix = L".tmp";
constexpr size_t temporary_digits = 16;

// Where the file's name starts in a path: after its last separator.
size_t name_start(const std::wstring& path) {
    size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? 0 : separator + 1;
}

// "{name}.{16 hex digits}.tmp" for path's name, and nothing else.
bool is_temporary_of(std::wstring_view candidate, std::wstring_view name) {
    if (candidate.size() != name.size() + 1 + temporary_digits + temporary_suffix.size())
        return false;
    if (candidate.substr(0, name.size()) != name || candidate[name.size()] != L'.') return false;
    for (wchar_t c : candidate.substr(name.size() + 1, temporary_digits))
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
    return candidate.substr(candidate.size() - temporary_suffix.size()) == temporary_suffix;
}

// A new temporary file beside path, created exclusively (CREATE_NEW): a name
// that exists is never opened, another is drawn.
HANDLE create_temporary(const std::wstring& path, std::wstring& temporary) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t draw = 0;
        if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&draw), sizeof draw,
                            BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            draw = (uint64_t{platform_random_seed()} << 32) ^ GetTickCount64() ^ attempt;
        wchar_t digits[temporary_digits + 1];
        swprintf(digits, temporary_digits + 1, L"%016llx", static_cast<unsigned long long>(draw));
        temporary = path + L"." + digits + std::wstring(temporary_suffix);
        HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
}

// Renames from over to in one step. Windows 10's POSIX rename also replaces a
// target that a reader holds open with delete sharing; where it is missing,
// MoveFileExW. A target held a moment by another writer's rename or a
// scanner is tried again for a short while; one held for longer fails.
bool rename_over(const std::wstring& from, const std::wstring& to) {
    // FileRenameInfoEx, which the toolchain's headers declare only for newer targets.
    constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (!info) return false;
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
    for (int attempt = 0; attempt < 20; ++attempt) {
        HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        bool renamed = file != INVALID_HANDLE_VALUE &&
                       SetFileInformationByHandle(file, file_rename_info_ex, info,
                                                  static_cast<DWORD>(buffer.size()));
        DWORD error = renamed ? 0 : GetLastError();
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        if (!renamed && error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
            renamed = MoveFileExW(from.c_str(), to.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            error = renamed ? 0 : GetLastError();
        }
        if (renamed) return true;
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
        Sleep(static_cast<DWORD>(1 + attempt / 4));
    }
    return false;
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

std::optional<std::string> platform_read_file(const std::string& path, ReadFailure* failure) {
    auto fail = [&](ReadFailure why) -> std::optional<std::string> {
        if (failure) *failure = why;
        return std::nullopt;
    };
    // A path that is not valid UTF-8 names no file.
    std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return fail(ReadFailure::Missing);
    FileHandle file;
    file.handle = CreateFileW(wide->c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                       error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY;
        // A folder by that name answers "access denied": there, but unreadable.
        return fail(missing ? ReadFailure::Missing : ReadFailure::Unreadable);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.handle, buffer, sizeof buffer, &read, nullptr))
            return fail(ReadFailure::Unreadable);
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
    if (!written || !rename_over(temporary, *wide)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

bool platform_file_read_only(const std::string& path) {
    std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return false;
    DWORD attributes = GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

int platform_remove_stale_temporaries(const std::string& path, int min_age_seconds) {
    std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return 0;
    const std::wstring folder = wide->substr(0, name_start(*wide));
    const std::wstring name = wide->substr(name_start(*wide));
    FILETIME now_time;
    GetSystemTimeAsFileTime(&now_time);
    const uint64_t now = uint64_t{now_time.dwHighDateTime} << 32 | now_time.dwLowDateTime;
    const uint64_t min_age = uint64_t(min_age_seconds > 0 ? min_age_seconds : 0) * 10'000'000;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((*wide + L".*.tmp").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return 0;
    int removed = 0;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            !is_temporary_of(entry.cFileName, name))
            continue;
        const uint64_t changed = uint64_t{entry.ftLastWriteTime.dwHighDateTime} << 32 |
                                 entry.ftLastWriteTime.dwLowDateTime;
        if (now < changed || now - changed < min_age) continue; // may be a save running now
        if (DeleteFileW((folder + entry.cFileName).c_str())) ++removed;
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return removed;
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

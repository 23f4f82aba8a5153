// Files, folders, text, the environment and time on Linux and other POSIX systems.
#include "platform/files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Wraps POSIX calls for files, folders, text, the environment and time, reporting trouble through
// return values. Most functions stand alone and keep no state between calls. Saving is the
// exception: a save writes a temporary file beside the target, flushes it and renames it over the
// target. The clean-up of leftovers recognises such files by name alone, so the name built in
// create_temporary and the pattern in is_temporary_of must change together.
void platform_sleep_ms(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint32_t platform_random_seed() {
    std::random_device device;
    return device();
}

bool platform_create_directories(const std::string& path) {
    // Starting at 1 keeps the leading '/' of an absolute path from becoming an empty level: "/a/b"
    // makes "/a", then "/a/b".
    if (path.empty()) return false;
    // Walk the path and make each missing level; an existing one is fine.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string level = path.substr(0, i);
        if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // EEXIST also comes back for a plain file, so the last level is checked to be a folder.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> platform_read_file(const std::string& path, ReadFailure* failure) {
    // Writes failure only when the read fails; after a success the caller's variable keeps its old
    // value.
    auto fail = [&](ReadFailure why) -> std::optional<std::string> {
        if (failure) *failure = why;
        return std::nullopt;
    };
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno == ENOENT || errno == ENOTDIR ? ReadFailure::Missing
                                                        : ReadFailure::Unreadable);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal interrupted the call before any byte came, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { // EISDIR for a folder, EIO, ...
            close(fd);
            return fail(ReadFailure::Unreadable);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

static bool write_all(int fd, std::string_view contents) {
    // write may take only part of the bytes; what it took is cut from the front and the rest is
    // tried again.
    while (!contents.empty()) {
        ssize_t n = write(fd, contents.data(), contents.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        contents.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {
constexpr std::string_view temporary_suffix = ".tmp";
constexpr size_t temporary_digits = 16;

// The folder part with its final separator, "./" for a bare name.
std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "{name}.{16 hex digits}.tmp" for path's name, and nothing else.
bool is_temporary_of(std::string_view candidate, std::string_view name) {
    // The exact length comes first because the index and substr calls below rely on it. For
    // "a.json" it is 6 + 1 + 16 + 4 = 27.
    if (candidate.size() != name.size() + 1 + temporary_digits + temporary_suffix.size())
        return false;
    if (candidate.substr(0, name.size()) != name || candidate[name.size()] != '.') return false;
    std::string_view digits = candidate.substr(name.size() + 1, temporary_digits);
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return candidate.substr(candidate.size() - temporary_suffix.size()) == temporary_suffix;
}

// A new temporary file beside path, created exclusively: no other writer has it open.
int create_temporary(const std::string& path, std::string& temporary) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t draw = (static_cast<uint64_t>(random()) << 32) | random();
        char digits[temporary_digits + 1];
        // Zero padding keeps small draws at 16 digits, the length is_temporary_of demands.
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(draw));
        temporary = path + "." + digits + std::string(temporary_suffix);
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a taken name is worth another draw; other errors, such as a missing folder, end the
        // attempt at once with -1.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}
} // namespace

bool platform_replace_file(const std::string& path, std::string_view contents) {
    std::string temporary;
    int fd = create_temporary(path, temporary);
    if (fd < 0) return false;
    // The flush must precede the rename, or a crash could leave path naming a file whose contents
    // never reached the disk.
    bool written = write_all(fd, contents) && fsync(fd) == 0;
    // close can report a late write error, so its result counts too.
    if (close(fd) != 0) written = false;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    // Make the rename itself durable: flush the folder's entry too.
    int folder_fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        fsync(folder_fd);
        close(folder_fd);
    }
    return true;
}

bool platform_file_read_only(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0;
}

int platform_remove_stale_temporaries(const std::string& path, int min_age_seconds) {
    std::string folder = folder_of(path), name = name_of(path);
    DIR* listing = opendir(folder.c_str());
    if (!listing) return 0;
    int removed = 0;
    time_t now = time(nullptr);
    while (dirent* entry = readdir(listing)) {
        if (!is_temporary_of(entry->d_name, name)) continue;
        std::string candidate = folder + entry->d_name;
        struct stat info {};
        // lstat judges a symbolic link itself, not its target, so a link with a matching name is
        // left alone.
        if (lstat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // A file changed after now was taken gives a negative age and stays, for a minimum of zero
        // or more.
        if (now - info.st_mtime < min_age_seconds) continue;
        if (unlink(candidate.c_str()) == 0) ++removed;
    }
    closedir(listing);
    return removed;
}

std::string platform_join_path(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

std::optional<size_t> platform_utf16_to_utf8(const char16_t* units, size_t count, char* out,
                                             size_t out_size) {
    size_t used = 0;
    auto put = [&](uint32_t byte) {
        // Checked before each byte, so out may already hold earlier characters, or part of one,
        // when the conversion gives up.
        if (used == out_size) return false;
        out[used++] = static_cast<char>(byte);
        return true;
    };
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The end test comes first, so the unit after the last is never read.
            if (i + 1 == count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return std::nullopt;
            // Each half carries 10 bits, and ++i consumes the second: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        bool fits = true;
        if (c < 0x80) {
            fits = put(c);
        } else if (c < 0x800) {
            fits = put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Splits the value into 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            fits = put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
        } else {
            fits = put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) &&
                   put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
        }
        if (!fits) return std::nullopt;
    }
    return used;
}

std::optional<std::string> platform_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied because a later change to the environment may invalidate getenv's pointer. A variable
    // set to nothing gives an empty text.
    return std::string(value);
}

// The own process on Windows: the module in memory, and the game, which is
// the process's main module.
#include "platform/process.h"

#include "platform/win32/text.h"

#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>
#include <winternl.h>

bool platform_pin_module() {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&platform_pin_module), &module) != 0;
}

std::optional<PlatformGameModule> platform_game_module() {
    // The buffer doubles for as long as the name fills it (it was cut).
    std::wstring path(260, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::nullopt;
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) return std::nullopt; // longer than any Windows path
        path.resize(path.size() * 2);
    }
    std::optional<std::string> utf8 = narrow(path);
    if (!utf8) return std::nullopt;
    return PlatformGameModule{*utf8, reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr))};
}

// Declared on the game stand-in's side, tools/game/published_game.h.
void platform_publish_game_image(const std::string&, uint64_t) {
    // The main module is the game itself here.
}

std::optional<PlatformFileView> platform_map_file_read_only(const std::string& path) {
    std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return std::nullopt;
    HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        CloseHandle(file);
        return std::nullopt;
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* data = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    // The view keeps the file mapped; neither handle is needed any more.
    if (mapping) CloseHandle(mapping);
    CloseHandle(file);
    if (!data) return std::nullopt;
    return PlatformFileView{static_cast<const uint8_t*>(data),
                            static_cast<uint64_t>(size.QuadPart)};
}

void platform_unmap_file(PlatformFileView view) {
    if (view.data != nullptr) UnmapViewOfFile(view.data);
}

uint32_t platform_current_thread_id() {
    return GetCurrentThreadId();
}

std::vector<uint32_t> platform_thread_ids() {
    std::vector<uint32_t> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry; // 28 bytes
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ids.push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

uint64_t platform_thread_block(uint32_t thread_id) {
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread_id);
    if (!thread) return 0;
    // THREAD_BASIC_INFORMATION: 48 bytes, TebBaseAddress at offset 8.
    struct {
        LONG exit_status;
        PVOID teb_base_address;
        uint8_t rest[32];
    } information{};
    static_assert(sizeof information == 48);
    NTSTATUS status = NtQueryInformationThread(thread, static_cast<THREADINFOCLASS>(0),
                                               &information, sizeof information, nullptr);
    CloseHandle(thread);
    if (status != 0) return 0;
    return reinterpret_cast<uint64_t>(information.teb_base_address);
}

// Declared on the game stand-in's side, tools/game/published_game.h.
void platform_publish_thread_blocks(uint64_t (*)(uint32_t thread_id)) {
    // Windows threads have their environment blocks.
}

namespace {
// Whether every byte of the range is committed and may be read. Windows'
// ReadProcessMemory refuses other pages itself; Wine's copies from them too,
// so the layer looks first.
bool readable(uint64_t address, size_t size) {
    const uint64_t end = address + size;
    if (end < address) return false;
    for (uint64_t at = address; at < end;) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(reinterpret_cast<LPCVOID>(at), &region, sizeof region) == 0) return false;
        const DWORD protect = region.Protect;
        if (region.State != MEM_COMMIT || (protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0 ||
            protect == 0)
            return false;
        at = reinterpret_cast<uint64_t>(region.BaseAddress) + region.RegionSize;
    }
    return true;
}
} // namespace

bool platform_read_own_memory(uint64_t address, void* buffer, size_t size) {
    if (address == 0) return false;
    if (size == 0) return true;
    if (!readable(address, size)) return false;
    SIZE_T copied = 0;
    // The system copies, so an unreadable address is an error, not a fault.
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), buffer, size,
                             &copied) &&
           copied == size;
}

// The own process on Windows: the module in memory, and the game, which is
// the process's main module.
#include "platform/process.h"

#include "platform/win32/text.h"

#include <windows.h>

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

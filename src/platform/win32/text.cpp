/*
 * Converts strings between UTF-8 and UTF-16, calling the system twice each way: once to measure
 * the output, once to fill a string of that size.
 */
#include "platform/win32/text.h"

#include <climits>
#include <windows.h>

std::optional<std::wstring> widen(std::string_view text) {
    // The system call fails on a length of 0, so empty text is answered here.
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) return std::nullopt;
    int size = static_cast<int>(text.size());
    // The length is explicit, so text needs no terminator and none is counted.
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (units <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), units) !=
        units)
        return std::nullopt;
    return wide;
}

std::optional<std::string> narrow(std::wstring_view units) {
    if (units.empty()) return std::string();
    if (units.size() > INT_MAX) return std::nullopt;
    int count = static_cast<int>(units.size());
    // An unpaired surrogate makes this 0; the euro sign, one unit, gives 3.
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units.data(), count, nullptr, 0,
                                    nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string text(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units.data(), count, text.data(), bytes,
                            nullptr, nullptr) != bytes)
        return std::nullopt;
    return text;
}

// UTF-8 and UTF-16 at the Windows calls of the platform layer. Both refuse
// invalid input rather than replace it, so that a path or a name is never
// quietly changed into another one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Nothing when the text is not valid UTF-8.
std::optional<std::wstring> widen(std::string_view text);
// Nothing when the units are not valid UTF-16.
std::optional<std::string> narrow(std::wstring_view units);

// settings.json under Wine where Windows and Wine differ from Linux: a file
// marked read-only, which Windows refuses to replace and Wine replaces,
// dropping the mark.
#include "fake_host.h"
#include "platform/files.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

// A UTF-8 text never needs more UTF-16 units than it has bytes, so its byte count is room enough:
// "é" takes 2 bytes and the result is cut to 1 unit.
std::wstring wide(const std::string& text) {
    std::wstring units(text.size(), L'\0');
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     units.data(), static_cast<int>(units.size()));
    // The call returns 0 on failure and for an empty text; both give an empty string.
    units.resize(static_cast<size_t>(length > 0 ? length : 0));
    return units;
}

TEST(Win32Settings, AReadOnlyFileIsReadAndKeptAsItIs) {
    FakeHost& host = attach_fake_host();
    const std::string file = platform_join_path(host.folder, "settings.json");
    const std::string theirs = R"({"muted": true})";
    ASSERT_TRUE(platform_create_directories(host.folder));
    ASSERT_TRUE(platform_replace_file(file, theirs));
    // Marked only after the write above, since replacing a marked file is refused on Windows and
    // drops the mark under Wine.
    ASSERT_TRUE(SetFileAttributesW(wide(file).c_str(), FILE_ATTRIBUTE_READONLY));

    Settings s = load_settings(host.folder);
    EXPECT_TRUE(s.muted);
    s.deafened = true;
    // Saved twice with a changed setting: the list of texts below holds one message, so the second
    // save must not repeat it.
    save_settings(s);
    save_settings(s);
    EXPECT_EQ(platform_read_file(file), theirs);
    EXPECT_NE(GetFileAttributesW(wide(file).c_str()) & FILE_ATTRIBUTE_READONLY, 0u)
        << "the mark stays";
    EXPECT_EQ(host.texts(), std::vector<std::string>{"settings: settings.json is read-only, so "
                                                     "changes are kept in memory and not saved "
                                                     "while it stays so"});

    // Setting the normal attribute clears the read-only mark; the same settings, with deafened
    // still true, then reach the file.
    ASSERT_TRUE(SetFileAttributesW(wide(file).c_str(), FILE_ATTRIBUTE_NORMAL));
    save_settings(s);
    EXPECT_EQ(platform_read_file(file), settings_json_text(s)) << "saved once the mark is gone";
    detach_fake_host();
}

} // namespace

// Replacing a file whole: old or new contents, never a part, also with
// several writers at once; failures keep what was there; temporary files
// never stay behind, and only abandoned ones are cleared away.
#include "platform/files.h"
#include "platform_test_util.h"

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using FilesReplace = PlatformFolder;

TEST_F(FilesReplace, WritesANewFileAndReplacesAnOldOne) {
    const std::string path = at("settings.json");
    ASSERT_TRUE(platform_replace_file(path, "first"));
    EXPECT_EQ(platform_read_file(path), "first");
    ASSERT_TRUE(platform_replace_file(path, "second, longer than the first"));
    EXPECT_EQ(platform_read_file(path), "second, longer than the first");
    ASSERT_TRUE(platform_replace_file(path, ""));
    EXPECT_EQ(platform_read_file(path), "");
    EXPECT_EQ(listing(), std::vector<std::string>{"settings.json"}) << "no temporary file stays";
}

TEST_F(FilesReplace, AFailureLeavesWhatWasThereAndNoTemporaryFile) {
    // A folder where the file should be cannot be replaced by a file.
    std::filesystem::create_directory(root / "settings.json");
    std::ofstream(root / "settings.json" / "inside") << "kept";
    EXPECT_FALSE(platform_replace_file(at("settings.json"), "new"));
    EXPECT_EQ(platform_read_file(at("settings.json/inside")), "kept");
    EXPECT_EQ(listing(), std::vector<std::string>{"settings.json"});

    // No folder: nothing is made.
    EXPECT_FALSE(platform_replace_file(at("missing/settings.json"), "new"));
    EXPECT_FALSE(std::filesystem::exists(root / "missing"));
}

// Writers that each put whole files of their own in place while a reader
// reads along: every read is one writer's whole file.
TEST_F(FilesReplace, ConcurrentWritersNeverLeaveAPartOfAFile) {
    const std::string path = at("settings.json");
    constexpr int writer_count = 3, round_count = 100;
    constexpr size_t base_bytes = 48 * 1024; // large enough that a write takes a while
    auto contents = [](int writer, int round) {
        return std::string(base_bytes + static_cast<size_t>(writer * round_count + round),
                           static_cast<char>('A' + writer));
    };
    // One writer's whole file: one letter, of a length that writer wrote.
    auto whole = [&](const std::string& text) {
        if (text.size() < base_bytes || text[0] < 'A' || text[0] >= 'A' + writer_count)
            return false;
        int writer = text[0] - 'A';
        size_t round = text.size() - base_bytes - static_cast<size_t>(writer * round_count);
        return round < round_count && text.find_first_not_of(text[0]) == std::string::npos;
    };
    ASSERT_TRUE(platform_replace_file(path, contents(0, 0)));

    std::atomic<int> running{writer_count};
    std::atomic<int> failed_writes{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < writer_count; ++w)
        writers.emplace_back([&, w] {
            for (int r = 0; r < round_count; ++r)
                if (!platform_replace_file(path, contents(w, r))) ++failed_writes;
            --running;
        });
    int reads = 0, broken = 0;
    while (running > 0) {
        std::optional<std::string> text = platform_read_file(path);
        ++reads;
        if (text && !whole(*text)) ++broken;
    }
    for (std::thread& writer : writers) writer.join();

    EXPECT_EQ(broken, 0) << "of " << reads << " reads";
    EXPECT_EQ(failed_writes, 0);
    std::optional<std::string> last = platform_read_file(path);
    ASSERT_TRUE(last);
    EXPECT_TRUE(whole(*last));
    EXPECT_EQ(listing(), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesReplace, ClearsOnlyAbandonedTemporaryFilesOfThatFile) {
    using std::chrono::hours;
    const auto old = std::filesystem::file_time_type::clock::now() - hours(1);
    struct Case {
        const char* name;
        bool old;
        bool removed;
    } cases[] = {
        {"settings.json.0123456789abcdef.tmp", true, true},
        {"settings.json.fedcba9876543210.tmp", false, false}, // a save may be running
        {"settings.json.tmp", true, false},
        {"settings.json.0123456789ABCDEF.tmp", true, false},
        {"settings.json.0123456789abcde.tmp", true, false},
        {"settings.json.0123456789abcdef.tmp.x", true, false},
        {"other.json.0123456789abcdef.tmp", true, false},
        {"settings.json", true, false},
    };
    // Where the file system folds case (Windows), the upper-case name is the
    // lower-case one's file: that case says nothing there.
    std::ofstream(root / cases[0].name) << "probe";
    const bool folds_case = std::filesystem::exists(root / cases[3].name);
    std::filesystem::remove(root / cases[0].name);
    for (const Case& c : cases) {
        if (folds_case && &c == &cases[3]) continue;
        std::ofstream(root / c.name) << "half a file";
        if (c.old) std::filesystem::last_write_time(root / c.name, old);
    }
    EXPECT_EQ(platform_remove_stale_temporaries(at("settings.json"), 600), 1);
    for (const Case& c : cases) {
        if (folds_case && &c == &cases[3]) continue;
        EXPECT_EQ(std::filesystem::exists(root / c.name), !c.removed) << c.name;
    }
    EXPECT_EQ(platform_remove_stale_temporaries(at("missing/settings.json"), 600), 0);
}

} // namespace

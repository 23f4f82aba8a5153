// Telling a file the user marked read-only, by the mark alone: the suite
// runs as root too, whom the mark does not stop.
#include "platform/files.h"
#include "platform_test_util.h"

#include <fstream>

namespace {

using FilesReadOnly = PlatformFolder;
using std::filesystem::perm_options;
using std::filesystem::perms;

TEST_F(FilesReadOnly, TellsAMarkedFileFromEverythingElse) {
    std::ofstream(root / "writable") << "{}";
    std::ofstream(root / "marked") << "{}";
    std::filesystem::create_directory(root / "folder");
    // What the system's own tools do: chmod a-w, or the attribute on Windows.
    std::filesystem::permissions(root / "marked",
                                 perms::owner_write | perms::group_write | perms::others_write,
                                 perm_options::remove);
    struct Case {
        const char* name;
        bool read_only;
    } cases[] = {
        {"writable", false}, {"marked", true},         {"folder", false},
        {"nothing", false},  {"nothing/below", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform_file_read_only(at(c.name)), c.read_only) << c.name;

    std::filesystem::permissions(root / "marked", perms::owner_write, perm_options::add);
    EXPECT_FALSE(platform_file_read_only(at("marked"))) << "the mark taken off again";
}

TEST_F(FilesReadOnly, TheOwnersWriteBitIsWhatCounts) {
    // chmod u-w of a file that its group may write (as a umask of 002 makes
    // it) marks it for its owner. Windows keeps no such bits, only the one
    // attribute, and answers any mode as all or nothing.
    const perms group_writable =
        perms::owner_read | perms::group_read | perms::group_write | perms::others_read;
    std::ofstream(root / "group") << "{}";
    std::filesystem::permissions(root / "group", group_writable);
    if (std::filesystem::status(root / "group").permissions() != group_writable)
        GTEST_SKIP() << "this system keeps no permissions per class";
    EXPECT_TRUE(platform_file_read_only(at("group")));
}

} // namespace

// Reading a whole file, and telling a file that is not there from one that
// cannot be read.
#include "platform/files.h"
#include "platform_test_util.h"

#include <fstream>

namespace {

using FilesRead = PlatformFolder;

// Writes files byte for byte, reads them back through the layer and compares contents or the
// reported failure. write_bytes closes its stream on return, so a read that follows sees the
// finished file. Binary mode matters: on Windows a text stream would turn "\n" into "\r\n" and the
// comparison would fail on a file that was read correctly.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(FilesRead, ReadsEveryByteOfAFile) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string large(1'000'003, '\0'); // more than one read's buffer, odd size
    // Because 7 is odd, the pattern takes on all 256 byte values before it repeats, so zeros, line
    // ends and high bytes occur throughout the large file.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    const Case cases[] = {
        {"empty", ""},
        {"text", "{\"muted\": true}"},
        {"zeros and high bytes", std::string("a\0b\xFF\r\n", 6)},
        {"large", large},
    };
    for (const Case& c : cases) {
        write_bytes(root / c.name, c.bytes);
        ReadFailure failure = ReadFailure::Unreadable;
        std::optional<std::string> text = platform_read_file(at(c.name), &failure);
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(*text, c.bytes) << c.name;
    }
}

TEST_F(FilesRead, ReadsAFileWhoseNameIsBeyondAscii) {
    write_bytes(root / native("Grüße.json"), "{}");
    EXPECT_EQ(platform_read_file(at("Grüße.json")), "{}");
}

TEST_F(FilesRead, TellsMissingFromUnreadable) {
    write_bytes(root / "file", "a file");
    std::filesystem::create_directory(root / "folder");
    struct Case {
        const char* name;
        ReadFailure failure;
    } cases[] = {
        {"nothing", ReadFailure::Missing},
        {"no-folder/nothing", ReadFailure::Missing},
        {"file/below", ReadFailure::Missing}, // a file where a folder would be
        {"folder", ReadFailure::Unreadable},  // it is there, but no file
    };
    for (const Case& c : cases) {
        // Starts with the opposite of the expected value, so a call that fails without setting the
        // reason cannot pass by luck.
        ReadFailure failure =
            c.failure == ReadFailure::Missing ? ReadFailure::Unreadable : ReadFailure::Missing;
        EXPECT_FALSE(platform_read_file(at(c.name), &failure)) << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_FALSE(platform_read_file(at(c.name))) << c.name << ", without asking why";
    }
}

} // namespace

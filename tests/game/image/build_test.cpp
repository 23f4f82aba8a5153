// Building the game image: what it takes from a good file, how it checks the
// running image, and that no damaged file gets past the checks or makes it
// read outside the file.
#include "built_image.h"

#include "game/integration.h"
#include "platform/process.h"
#include "published_game.h"
#include "test_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

// A file in a heap block of exactly its size, so that AddressSanitizer sees a
// read past its end; it stands for its own running image.
struct ExactFile {
    // Owns the block that the image's sections point into, so an image must not be used after its
    // ExactFile is gone.
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    GameImage image;
    bool ok = false;

    // The length may be shorter than the file, which gives a truncated one. For length 0 one byte
    // is still allocated, so there is a pointer to pass, while size stays 0 and no byte may be
    // read.
    explicit ExactFile(const std::vector<uint8_t>& file, size_t length)
        : bytes(new uint8_t[length == 0 ? 1 : length]), size(length) {
        std::memcpy(bytes.get(), file.data(), std::min(length, file.size()));
        // The same block is passed as the file and as the running image, so the comparison of the
        // two always agrees and only the checks of the file itself can refuse it.
        ok = game_image_build(image, bytes.get(), size, bytes.get(), 0x140000000);
    }
};

// Adds to the basic layout one function, from 0x10 to 0x80 in the code section, and a TLS index at
// 0x20 in the data section. This makes the builder write an exception directory with one entry and
// a TLS directory.
struct TestLayout : BasicLayout {
    TestLayout() {
        layout.functions = {{pe_rva(layout, code, 0x10), pe_rva(layout, code, 0x80)}};
        layout.tls_index_rva = pe_rva(layout, data, 0x20);
    }
};

TEST(BuildImage, SectionListUnwindTableAndTlsIndex) {
    TestLayout t;
    auto built = build_image(t.layout);
    ASSERT_TRUE(built->ok);
    const GameImage& image = built->image;
    EXPECT_TRUE(image.valid);
    EXPECT_TRUE(image.pe32_plus);
    EXPECT_EQ(image.machine, 0x8664);
    EXPECT_EQ(image.loaded_base, built->running.base());
    EXPECT_EQ(image.image_size, 0x5000u); // headers, three sections, the directories
    // Entry 0 is the headers, so the section at index n of the file's table is entry n + 1 here:
    // the three sections are 1 to 3 and the directories are 4.
    ASSERT_EQ(image.sections.size(), 5u);
    const ImageSection& header = image.sections[0];
    EXPECT_EQ(header.offset, 0u);
    EXPECT_EQ(header.virtual_size, 0x400u);
    EXPECT_EQ(header.available, 0x400u);
    // The section's bytes come from the file, while loaded_base comes from the running image.
    // Reads therefore go to the file, and addresses are those of the running game.
    EXPECT_EQ(header.data, built->file.data());
    EXPECT_FALSE(header.executable);
    const ImageSection& code = image.sections[1];
    EXPECT_EQ(code.offset, 0x1000u);
    EXPECT_EQ(code.virtual_size, 0x1000u);
    EXPECT_TRUE(code.executable);
    EXPECT_FALSE(code.writable);
    EXPECT_TRUE(image.sections[3].writable);
    EXPECT_FALSE(image.sections[3].executable);
    EXPECT_EQ(image.unwind_count, 1u);
    EXPECT_EQ(image.tls_index_offset, pe_rva(t.layout, t.data, 0x20));
}

TEST(BuildImage, WithoutDirectoriesThereIsNoUnwindTableOrTlsIndex) {
    BasicLayout b;
    auto built = build_image(b.layout);
    ASSERT_TRUE(built->ok);
    EXPECT_EQ(built->image.unwind_table, nullptr);
    // Zero is how the image says that there is no table and no index; neither makes the build
    // fail.
    EXPECT_EQ(built->image.unwind_count, 0u);
    EXPECT_EQ(built->image.tls_index_offset, 0u);
}

TEST(BuildImage, RawDataShorterThanVirtualSizeIsReadOnlyWithinIt) {
    PeLayout layout;
    // 0x1000 bytes in memory but only 0x200 in the file, filled with 0xCC. The file has nothing to
    // read for the remaining 0xE00.
    size_t code = pe_add_section(layout, ".text", pe_code, 0x1000, 0xCC, 0x200);
    auto built = build_image(layout);
    ASSERT_TRUE(built->ok);
    const ImageSection& section = built->image.sections[1];
    EXPECT_EQ(section.virtual_size, 0x1000u);
    EXPECT_EQ(section.available, 0x200u);
    int64_t start = pe_rva(layout, code, 0);
    EXPECT_NE(read_image(built->image, start, 0x200), nullptr);
    // 0x1FC + 4 is 0x200, exactly the end of the raw data. One byte further on the read would end
    // at 0x201 and is refused.
    EXPECT_NE(read_image(built->image, start + 0x1FC, 4), nullptr);
    EXPECT_EQ(read_image(built->image, start + 0x1FD, 4), nullptr);
    EXPECT_EQ(read_image(built->image, start + 0x200, 1), nullptr);
    EXPECT_EQ(read_image(built->image, -1, 1), nullptr);
    // Signature steps keep to the same bound: four bytes of 0xCC match at 0x1FC, but at 0x1FE they
    // would end at 0x202, so the step fails without comparing.
    SignatureStep step = Val4(0xCCCCCCCC);
    EXPECT_TRUE(run_steps(built->image, PatternSignature{}, &step, 1, start + 0x1FC).ok);
    EXPECT_FALSE(run_steps(built->image, PatternSignature{}, &step, 1, start + 0x1FE).ok);
    // The code is still code where the file holds nothing.
    EXPECT_TRUE(is_game_code_address(built->image, built->image.loaded_base + start + 0xF00));
}

TEST(BuildImage, TlsIndexMustLieInsideTheImage) {
    struct Case {
        uint64_t address_of_index; // from ImageBase
        bool kept;
    };
    // The index takes 4 bytes and the image is 0x5000 long, so 0x4FFC is the last place that fits
    // and 0x4FFD would end at 0x5001. Adding -8 wraps to an address just below ImageBase, which
    // must not turn into a huge offset.
    for (Case c : {Case{0x3000, true}, Case{0x5000 - 4, true}, Case{0x5000 - 3, false},
                   Case{0, false}, Case{uint64_t(-8), false}}) {
        SCOPED_TRACE(c.address_of_index);
        TestLayout t;
        std::vector<uint8_t> file = pe_build(t.layout);
        // The TLS directory is the last thing in the last section.
        uint32_t directory = pe_get_u32(file, pe_optional_header_at + 112 + 9 * 8);
        // Header 3 of the table belongs to the section with the directories. Its fields at 20 and
        // 12 are the raw data's place in the file and the section's RVA, and their difference
        // turns the directory's RVA into a file offset.
        uint32_t raw = pe_get_u32(file, pe_section_table_at + 3 * pe_section_header_size + 20);
        uint32_t rva = pe_get_u32(file, pe_section_table_at + 3 * pe_section_header_size + 12);
        // The TLS directory holds full addresses and not RVAs, so ImageBase is added. In the
        // 64-bit form the address of the index is the third 8-byte field, at 16.
        uint64_t value = t.layout.image_base + c.address_of_index;
        std::memcpy(file.data() + raw + (directory - rva) + 16, &value, 8);
        ExactFile f(file, file.size());
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.image.tls_index_offset, c.kept ? c.address_of_index : 0u);
    }
}

// ---- Damaged files ----

void expect_no_image(const std::vector<uint8_t>& file, const char* what) {
    SCOPED_TRACE(what);
    ExactFile f(file, file.size());
    // A failed build must also leave the image empty, so that nothing taken from the damaged file
    // before the failure can be used.
    EXPECT_FALSE(f.ok);
    EXPECT_FALSE(f.image.valid);
    EXPECT_TRUE(f.image.sections.empty());
}

TEST(BuildImage, EveryTruncationFails) {
    TestLayout t;
    std::vector<uint8_t> file = pe_build(t.layout);
    // The file ends in padding after the last section's raw data.
    size_t needed = 0;
    // Finds the highest end of raw data, place plus size, over the four sections: the shortest
    // length at which the file is still complete.
    for (size_t i = 0; i < 4; ++i) {
        size_t h = pe_section_table_at + pe_section_header_size * i;
        needed = std::max<size_t>(needed, pe_get_u32(file, h + 20) + pe_get_u32(file, h + 16));
    }
    // Makes sure that there is padding, so that the next check really builds from a shortened
    // file.
    ASSERT_LT(needed, file.size());
    EXPECT_TRUE(ExactFile(file, needed).ok);
    // Tries each shorter length down to nothing, so the file ends once at each byte of the headers
    // and the raw data. Each try has its own block of that size, and a read past the cut is
    // reported by AddressSanitizer.
    for (size_t length = 0; length < needed; ++length) {
        ExactFile f(file, length);
        EXPECT_FALSE(f.ok) << "length " << length;
    }
}

TEST(BuildImage, DamagedHeadersGiveNoImage) {
    TestLayout t;
    const std::vector<uint8_t> good = pe_build(t.layout);
    // The header of the second section. In it 8 is the virtual size, 12 the RVA, 16 the size of
    // the raw data and 20 its place in the file.
    const size_t section1 = pe_section_table_at + pe_section_header_size;
    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    // Many values lie close to 4 GB because sums in 32 bits would wrap there and look small:
    // 0xFFFFF000 + 0x1000 gives 0. The optional header size of 239 is one less than the 240 bytes
    // that the 64-bit header takes with its 16 directories, 112 + 16 * 8.
    const Damage damages[] = {
        {"no MZ", [](auto& f) { f[0] = 'X'; }},
        {"e_lfanew past the end", [](auto& f) { pe_set_u32(f, 0x3C, 0xFFFFFFFF); }},
        {"e_lfanew at the file's end", [](auto& f) { pe_set_u32(f, 0x3C, uint32_t(f.size())); }},
        {"e_lfanew 25 before the end",
         [](auto& f) { pe_set_u32(f, 0x3C, uint32_t(f.size() - 25)); }},
        {"e_lfanew 100 before the end",
         [](auto& f) { pe_set_u32(f, 0x3C, uint32_t(f.size() - 100)); }},
        {"e_lfanew on the DOS header", [](auto& f) { pe_set_u32(f, 0x3C, 0x3C); }},
        {"no PE signature", [](auto& f) { f[pe_signature_at] = 'X'; }},
        {"unknown magic", [](auto& f) { pe_set_u16(f, pe_optional_header_at, 0x107); }},
        {"optional header too small", [](auto& f) { pe_set_u16(f, pe_file_header_at + 16, 239); }},
        {"section table moved past the end",
         [](auto& f) { pe_set_u16(f, pe_file_header_at + 16, 0xFFFF); }},
        {"section table past the end",
         [](auto& f) { pe_set_u16(f, pe_file_header_at + 2, 0xFFFF); }},
        {"section past SizeOfImage",
         [](auto& f) { pe_set_u32(f, pe_optional_header_at + 56, 0x2000); }},
        {"section at the top of the address space",
         [=](auto& f) { pe_set_u32(f, section1 + 12, 0xFFFFF000); }},
        {"section claiming 4 GB", [=](auto& f) { pe_set_u32(f, section1 + 8, 0xFFFFFFFF); }},
        {"raw data claiming 4 GB",
         [=](auto& f) {
             // Both sizes are changed, so that no smaller virtual size stands beside the claimed
             // raw size.
             pe_set_u32(f, section1 + 8, 0);
             pe_set_u32(f, section1 + 16, 0xFFFFFFFF);
         }},
        {"raw data past the end", [=](auto& f) { pe_set_u32(f, section1 + 20, 0xFFFFFF00); }},
        {"raw data running over the end",
         [=](auto& f) { pe_set_u32(f, section1 + 20, uint32_t(f.size() - 0x100)); }},
    };
    for (const Damage& d : damages) {
        // Each case starts from a fresh copy, so the damages do not add up.
        std::vector<uint8_t> file = good;
        d.apply(file);
        expect_no_image(file, d.what);
    }
}

TEST(BuildImage, DamageThatLeavesAnImageReadsNothingOutsideTheFile) {
    TestLayout t;
    const std::vector<uint8_t> good = pe_build(t.layout);
    // The data directories of a 64-bit image begin at 112 in the optional header and take 8 bytes
    // each, the RVA and then the size. Number 3 is the exception directory.
    const uint32_t exception_directory = pe_optional_header_at + 112 + 3 * 8;
    const size_t section1 = pe_section_table_at + pe_section_header_size;
    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
        // Whether the unwind table should survive. Damage to a directory costs only what that
        // directory describes, and the rest of the image stays usable.
        bool unwind_table;
    };
    // A count of 3 directories leaves numbers 0 to 2, so the exception directory at 3 is gone
    // although its bytes are still there. Machine 0x14C is 32-bit x86, for which the x64 unwind
    // table is not taken.
    const Damage damages[] = {
        {"exception directory past its section",
         [=](auto& f) { pe_set_u32(f, exception_directory + 4, 0x2000); }, false},
        {"exception directory claiming 4 GB",
         [=](auto& f) { pe_set_u32(f, exception_directory + 4, 0xFFFFFFFF); }, false},
        {"exception directory outside the image",
         [=](auto& f) { pe_set_u32(f, exception_directory, 0xFFFFFFF0); }, false},
        {"fewer data directories", [](auto& f) { pe_set_u32(f, pe_optional_header_at + 108, 3); },
         false},
        {"another machine", [](auto& f) { pe_set_u16(f, pe_file_header_at, 0x14C); }, false},
        {"TLS directory outside the image",
         [](auto& f) { pe_set_u32(f, pe_optional_header_at + 112 + 9 * 8, 0xFFFFFFF0); }, true},
        {"SizeOfHeaders claiming 4 GB",
         [](auto& f) { pe_set_u32(f, pe_optional_header_at + 60, 0xFFFFFFFF); }, true},
        {"zero-length section",
         [=](auto& f) {
             pe_set_u32(f, section1 + 8, 0);
             pe_set_u32(f, section1 + 16, 0);
         },
         true},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> file = good;
        d.apply(file);
        ExactFile f(file, file.size());
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.image.unwind_count != 0, d.unwind_table);
        // Reads at and past the end of every entry stay inside the file.
        for (const ImageSection& section : f.image.sections) {
            // Holds for the header entry too, so the claimed SizeOfHeaders of 4 GB must have been
            // cut down to what the file has.
            EXPECT_LE(section.data + section.available, f.bytes.get() + f.size);
            // Starts where the section's bytes end and asks for 256 MB. The sum is made in 64
            // bits, so that it cannot wrap to a small offset that would be readable.
            EXPECT_EQ(read_image(f.image, int64_t{section.offset} + section.available, 0x10000000),
                      nullptr);
        }
        // The result does not matter here. The step looks up the function around 0x1020, which
        // lies inside the one from 0x1010 to 0x1080, so that the sanitizer sees what it reads with
        // each damaged directory.
        SignatureStep func = FuncStart();
        run_steps(f.image, PatternSignature{}, &func, 1, 0x1020);
    }
    // The zero-length section is kept but holds nothing to read.
    std::vector<uint8_t> file = good;
    pe_set_u32(file, section1 + 8, 0);
    pe_set_u32(file, section1 + 16, 0);
    ExactFile f(file, file.size());
    // Entry 2 is the damaged section, the second in the file's table, because the headers come
    // first.
    EXPECT_EQ(f.image.sections[2].available, 0u);
    EXPECT_EQ(read_image(f.image, f.image.sections[2].offset, 1), nullptr);
}

// ---- The running image ----

TEST(BuildImage, RunningImageOfAnotherBuildGivesNoImage) {
    struct Field {
        const char* what;
        size_t at;
    };
    // Each of these fields on its own must be enough to tell two builds apart, so they are changed
    // one at a time.
    const Field fields[] = {
        {"TimeDateStamp", pe_file_header_at + 4},
        {"NumberOfSections", pe_file_header_at + 2},
        {"SizeOfImage", pe_optional_header_at + 56},
        {"CheckSum", pe_optional_header_at + 64},
        {"AddressOfEntryPoint", pe_optional_header_at + 16},
    };
    TestLayout t;
    for (const Field& field : fields) {
        SCOPED_TRACE(field.what);
        auto built = build_image(t.layout);
        // The untouched pair builds, so the refusal below can only come from the flipped bit.
        ASSERT_TRUE(built->ok);
        // The headers lie at the start of the file and of the running image alike, so the same
        // offset finds the field in both. The file stays as it was.
        built->running.memory[field.at] ^= 1; // the field's low bit, in the running image
        GameImage image;
        EXPECT_FALSE(game_image_build(image, built->file.data(), built->file.size(),
                                      built->running.memory.data(), built->running.base()));
        EXPECT_FALSE(image.valid);
    }
    // Other header fields may differ (the loader changes some).
    auto built = build_image(t.layout);
    built->running.memory[pe_optional_header_at + 2] ^= 1; // linker version
    GameImage image;
    EXPECT_TRUE(game_image_build(image, built->file.data(), built->file.size(),
                                 built->running.memory.data(), built->running.base()));
    // A running image that is no PE image at all.
    std::vector<uint8_t> zeros(0x1000, 0);
    EXPECT_FALSE(game_image_build(image, built->file.data(), built->file.size(), zeros.data(), 1));
    // Without a running image there is nothing to compare with, and the build must refuse without
    // reading through the null pointer.
    EXPECT_FALSE(game_image_build(image, built->file.data(), built->file.size(), nullptr, 0));
}

// An empty file under a name of its own, removed at the end of the test. mkstemp creates it and
// fills in the name; the descriptor is closed at once because the tests write and open it by path.
struct TempFile {
    std::string path;
    TempFile() {
        char name[] = "/tmp/game_image_test.XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
    }
    ~TempFile() { std::remove(path.c_str()); }
};

TEST(GameImageOpen, FileReplacedByAnotherBuildGivesNoImage) {
    TestLayout t;
    std::vector<uint8_t> file = pe_build(t.layout);
    RunningImage running = pe_lay_out(file);
    TempFile temp;
    ASSERT_TRUE(pe_write_file(temp.path, file));
    // File and running image come from the same bytes here, so the header comparison passes.
    std::unique_ptr<GameImage> image = game_image_open(temp.path, running.base());
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->valid);
    EXPECT_TRUE(image->owns_view);
    EXPECT_NE(image->file_view, file.data()); // the mapping, not the test's copy

    // Only the file on disk changes while the running image stays at the first build, as when the
    // game is updated while it runs. One step in the time stamp is enough to refuse it.
    t.layout.time_date_stamp += 1; // the next build of the game
    ASSERT_TRUE(pe_write_file(temp.path, pe_build(t.layout)));
    EXPECT_EQ(game_image_open(temp.path, running.base()), nullptr);
    EXPECT_TRUE(image->valid); // the view mapped before still reads the old file
}

TEST(GameImageOpen, FilesThatCannotBeMapped) {
    TempFile empty;
    // A file of length 0, a path that does not exist and a directory: each gives no mapping, and
    // opening an image from the first two gives null.
    EXPECT_FALSE(platform_map_file_read_only(empty.path));
    EXPECT_FALSE(platform_map_file_read_only("/nonexistent/game.exe"));
    EXPECT_FALSE(platform_map_file_read_only("/tmp"));
    EXPECT_EQ(game_image_open(empty.path, 0x140000000), nullptr);
    EXPECT_EQ(game_image_open_file("/nonexistent/game.exe"), nullptr);
}

TEST(GameImageOpen, FileAloneStandsForItsRunningImage) {
    TestLayout t;
    TempFile temp;
    ASSERT_TRUE(pe_write_file(temp.path, pe_build(t.layout)));
    std::unique_ptr<GameImage> image = game_image_open_file(temp.path);
    ASSERT_NE(image, nullptr);
    // With no running image the base is taken from the file's own ImageBase, so addresses come out
    // as the file states them.
    EXPECT_EQ(image->loaded_base, t.layout.image_base);
}

// ---- The process-wide image ----

TEST(ProcessGameImage, BuiltOnceFromWhatIsPublished) {
    TestLayout t;
    std::vector<uint8_t> file = pe_build(t.layout);
    RunningImage running = pe_lay_out(file);
    TempFile temp;
    ASSERT_TRUE(pe_write_file(temp.path, file));

    // What is published belongs to the whole process, so anything an earlier test left is taken
    // back first.
    platform_publish_game_image("", 0);
    {
        // Each load builds its own.
        TestModule load;
        // The first call settles the answer for this load, and a null is kept as well. Publishing
        // afterwards helps only the next load, which is the second TestModule below.
        EXPECT_EQ(game_image(*load->game), nullptr); // nothing published: the reduced state
        platform_publish_game_image(temp.path, running.base());
        EXPECT_EQ(game_image(*load->game), nullptr); // no retry
    }

    TestModule load;
    GameIntegration& game = *load->game;
    // Eight threads make the first call of this load at about the same time, each storing its
    // pointer in its own slot. All must hold the same pointer as the later call, so one image is
    // shared and no thread sees null while it is being built.
    std::atomic<const GameImage*> seen[8];
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s, &game] { s = game_image(game); });
    for (auto& thread : threads) thread.join();
    const GameImage* image = game_image(game);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->loaded_base, running.base());
    for (auto& s : seen) EXPECT_EQ(s.load(), image);

    // The file and the running image end with this test, so later tests in the process must not
    // find their path and address still published.
    platform_publish_game_image("", 0);
}

} // namespace

// The process's threads and memory as the platform layer shows them: thread
// ids, thread blocks and reads of the own memory that cannot fault.
#include "platform/process.h"
#include "published_game.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#ifdef PLATFORM_PROBE_PATH
#include <dlfcn.h>
#endif

namespace {

bool listed(uint32_t id) {
    std::vector<uint32_t> ids = platform_thread_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A thread that runs until told to end, and tells its id.
struct RunningThread {
    std::atomic<uint32_t> id{0};
    std::atomic<bool> end{false};
    std::thread thread{[this] {
        id = platform_current_thread_id();
        while (!end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }};
    uint32_t wait_id() {
        while (id == 0) std::this_thread::yield();
        return id;
    }
    void join() {
        end = true;
        thread.join();
    }
    ~RunningThread() {
        if (thread.joinable()) join();
    }
};

TEST(PlatformThreads, ListsTheProcessThreadsWhileTheyRun) {
    const uint32_t self = platform_current_thread_id();
    EXPECT_NE(self, 0u);
    EXPECT_TRUE(listed(self));

    RunningThread other;
    const uint32_t id = other.wait_id();
    EXPECT_NE(id, self);
    EXPECT_TRUE(listed(id));
    other.join();
    // The system lets a joined thread's entry go a moment after the join.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (listed(id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(listed(id));
}

// Pages for the reads: the first readable, the second not mapped at all, the
// third mapped but not readable.
#ifdef _WIN32
struct Pages {
    size_t page = 4096;
    uint8_t* base =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * page, MEM_RESERVE, PAGE_NOACCESS));
    Pages() {
        VirtualAlloc(base, page, MEM_COMMIT, PAGE_READWRITE);
        VirtualAlloc(base + 2 * page, page, MEM_COMMIT, PAGE_NOACCESS);
    }
    ~Pages() { VirtualFree(base, 0, MEM_RELEASE); }
    bool made() const { return base != nullptr; }
    uint64_t at(size_t offset) const { return reinterpret_cast<uintptr_t>(base) + offset; }
};
#else
struct Pages {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uint8_t* base = static_cast<uint8_t*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    Pages() {
        munmap(base + page, page);
        mprotect(base + 2 * page, page, PROT_NONE);
    }
    ~Pages() {
        munmap(base, page);
        munmap(base + 2 * page, page);
    }
    bool made() const { return base != MAP_FAILED; }
    uint64_t at(size_t offset) const { return reinterpret_cast<uintptr_t>(base) + offset; }
};
#endif

TEST(PlatformMemory, ReadsExactlyWhatIsThereAndNeverFaults) {
    Pages pages;
    ASSERT_TRUE(pages.made());
    for (size_t i = 0; i < 16; ++i) pages.base[pages.page - 16 + i] = static_cast<uint8_t>(i + 1);
    struct Case {
        const char* what;
        uint64_t address;
        size_t size;
        bool ok;
    };
    const Case cases[] = {
        {"the last bytes of a readable page", pages.at(pages.page - 16), 16, true},
        {"no bytes at a readable address", pages.at(0), 0, true},
        {"address 0", 0, 8, false},
        {"no bytes at address 0", 0, 0, false},
        {"an unmapped page", pages.at(pages.page + 8), 8, false},
        {"a range that runs into an unmapped page", pages.at(pages.page - 4), 8, false},
        {"a page that may not be read", pages.at(2 * pages.page), 8, false},
        {"the highest address", UINT64_MAX - 7, 8, false},
    };
    for (const Case& c : cases) {
        uint8_t buffer[16] = {};
        EXPECT_EQ(platform_read_own_memory(c.address, buffer, c.size), c.ok) << c.what;
        if (c.ok && c.size == 16) {
            EXPECT_EQ(std::memcmp(buffer, pages.base + pages.page - 16, 16), 0) << c.what;
        }
    }
}

uint32_t asked = 0;
uint64_t answer_for_one_thread(uint32_t id) {
    asked = id;
    return id == 42 ? 0x7000 : 0;
}

#ifdef _WIN32
// The thread id a thread environment block holds (ClientId.UniqueThread, at
// 0x48 on x64), read through the layer; 0 when it cannot be read.
uint64_t block_thread_id(uint64_t block) {
    uint64_t id = 0;
    return block && platform_read_own_memory(block + 0x48, &id, sizeof id) ? id : 0;
}

// Windows threads have their environment blocks; nothing published changes that.
TEST(PlatformThreadBlocks, AreTheThreadsOwnEnvironmentBlocks) {
    platform_publish_thread_blocks(answer_for_one_thread);
    const uint32_t self = platform_current_thread_id();
    EXPECT_EQ(block_thread_id(platform_thread_block(self)), self);
    RunningThread other;
    const uint32_t id = other.wait_id();
    EXPECT_EQ(block_thread_id(platform_thread_block(id)), id);
    other.join();
    EXPECT_EQ(platform_thread_block(0), 0u) << "no thread has id 0";
    platform_publish_thread_blocks(nullptr);
}
#else
TEST(PlatformThreadBlocks, AnswerWhatThePublishedQuerySays) {
    platform_publish_thread_blocks(nullptr);
    EXPECT_EQ(platform_thread_block(platform_current_thread_id()), 0u);

    platform_publish_thread_blocks(answer_for_one_thread);
    EXPECT_EQ(platform_thread_block(42), 0x7000u);
    EXPECT_EQ(platform_thread_block(43), 0u);
    EXPECT_EQ(asked, 43u);

    platform_publish_thread_blocks(nullptr);
    EXPECT_EQ(platform_thread_block(42), 0u);
}
#endif

#ifdef PLATFORM_PROBE_PATH
// A loaded module has its own copy of the platform layer, to which nobody
// publishes; it must see what the program published.
TEST(PlatformThreadBlocks, ALoadedModuleSeesWhatTheProgramPublished) {
    void* probe = dlopen(PLATFORM_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto thread_block =
        reinterpret_cast<uint64_t (*)(uint32_t)>(dlsym(probe, "probe_thread_block"));
    auto game_module =
        reinterpret_cast<uint64_t (*)(char*, size_t)>(dlsym(probe, "probe_game_module"));
    ASSERT_TRUE(thread_block && game_module);

    char path[64] = {};
    EXPECT_EQ(game_module(path, sizeof path), 0u);
    platform_publish_game_image("/tmp/game.exe", 0x140000000);
    platform_publish_thread_blocks(answer_for_one_thread);
    EXPECT_EQ(game_module(path, sizeof path), 0x140000000u);
    EXPECT_STREQ(path, "/tmp/game.exe");
    EXPECT_EQ(thread_block(42), 0x7000u);

    platform_publish_game_image("", 0);
    platform_publish_thread_blocks(nullptr);
    EXPECT_EQ(game_module(path, sizeof path), 0u);
    EXPECT_EQ(thread_block(42), 0u);
    dlclose(probe);
}
#endif

} // namespace

// The murmelo_host program as the main job and the tests run it.
#include "host_fixture.h"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

namespace {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { folder = make_temp_folder(); }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Runs the program with the arguments; its exit status, output in output.
    int run(const std::string& arguments, const std::string& environment = "") {
        std::string command = environment + " '" + MURMELO_HOST_PROGRAM + "' " + arguments + " >'" +
                              folder + "/out.txt' 2>&1";
        int status = std::system(command.c_str());
        output = read_text(folder + "/out.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder + "/" + name) << text;
    }
    std::string folder, output;
};

} // namespace

TEST_F(ProgramTest, RunsTheModuleWithAScriptAndFreesIt) {
    write("mute.script", "0.1 map 22\n0.2 tap KB_MURMELO_MUTE\n0.4 loading 0.2 23\n");
    int status =
        run(std::string(MURMELO_CHECK_FREED ? "" : "--allow-resident ") + "--data '" + folder +
            "/data' --fps 0 --step 0.02 --frames 40 --cycles 2 "
            "--script '" +
            folder + "/mute.script' '" MURMELO_MODULE_PATH "'");
    EXPECT_EQ(status, 0) << output;
    const std::string log = read_text(folder + "/data/host.log");
    EXPECT_EQ(log, output) << "stdout carries the same lines as the log file";
    for (const char* line :
         {"[INFO] [host] Murmelo loaded; render callbacks of kinds [0, 3]",
          "[INFO] [host] player: press KB_MURMELO_MUTE",
          "[INFO] [host] player: loading screen over, map 23", "[INFO] [host] 40 frames in",
          "[INFO] [host] cycle 2", "[INFO] [host] stopped after 80 frames"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    if (MURMELO_CHECK_FREED) {
        EXPECT_NE(log.find("[INFO] [host] the module was freed"), std::string::npos) << log;
    }
    // One press per cycle: muted, then unmuted again by the second load.
    std::string settings = read_text(folder + "/data/addons/Murmelo/settings.json");
    EXPECT_EQ(nlohmann::json::parse(settings, nullptr, false).value("muted", true), false)
        << settings;
}

TEST_F(ProgramTest, RefusesBadModulesAndBadCommandLines) {
    EXPECT_EQ(run("--data '" + folder + "' --frames 1 '" FAKE_ADDON_API5_PATH "'"), 2);
    EXPECT_NE(output.find("API version 5; this host speaks API version 6 only"), std::string::npos)
        << output;
    EXPECT_EQ(run("--data '" + folder + "' --frames 1 '" + folder + "/none.so'"), 2);
    EXPECT_EQ(run("--frames many x.so"), 1);
    EXPECT_EQ(run("--screenshot a.png x.so"), 1);
    EXPECT_EQ(run("--bind KB_MURMELO_TALK=CTRL+NOPE x.so"), 1);
    EXPECT_NE(output.find("'CTRL+NOPE' names no key"), std::string::npos) << output;
    write("bad.script", "1 fly\n");
    EXPECT_EQ(run("--script '" + folder + "/bad.script' x.so"), 1);
    EXPECT_NE(output.find("bad.script:1: unknown command 'fly'"), std::string::npos) << output;
}

TEST_F(ProgramTest, DrawsTheOptionsWindowInAWindowAndSavesAScreenshot) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY (scripts/test.sh starts Xvfb)";
    const std::string png = folder + "/shot.png";
    // The system's OpenGL driver keeps a few blocks to the end, which the leak
    // checker of the sanitized builds would count against the host. Under
    // ThreadSanitizer the driver's threads now and then keep the module mapped
    // a little past dlclose; freeing is tested without a window.
    int status =
        run("--quiet --allow-resident --window --size 640x480 --data '" + folder +
                "' --screenshot '" + png + "' --screenshot-frame 3 '" MURMELO_MODULE_PATH "'",
            "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0");
    ASSERT_EQ(status, 0) << output << read_text(folder + "/host.log");
    std::string image = read_text(png);
    ASSERT_GT(image.size(), 1000u);
    EXPECT_EQ(image.substr(1, 3), "PNG");
    // The PNG header holds the size of the window.
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(image[at])) << 24) | (uint32_t(uint8_t(image[at + 1])) << 16) |
               (uint32_t(uint8_t(image[at + 2])) << 8) | uint32_t(uint8_t(image[at + 3]));
    };
    EXPECT_EQ(be32(16), 640u);
    EXPECT_EQ(be32(20), 480u);
}

// A running host stand-in with a private data folder, for one test.
#pragma once

#include "host/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string make_temp_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/murmelo-it.XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer.
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

inline std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = make_temp_folder();
        ASSERT_FALSE(data.empty());
        standin::HostConfig config;
        config.data_folder = data;
        config.echo_log = false;
        std::string error;
        ASSERT_TRUE(standin::host_start(config, &error)) << error;
    }
    void TearDown() override {
        standin::host_stop();
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
    }
    std::string data;
};

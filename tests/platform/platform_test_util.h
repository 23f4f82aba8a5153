// Fixtures for the platform suite, built on std::filesystem alone: a fresh
// folder per test, and paths as the layer takes them (UTF-8 texts).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// A UTF-8 path text of a filesystem path.
inline std::string utf8(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A filesystem path of a UTF-8 path text.
inline std::filesystem::path native(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A new empty folder under the system's temporary folder, removed afterwards.
class PlatformFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        std::filesystem::path base = std::filesystem::temp_directory_path();
        do {
            root = base / ("murmelo-platform-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(root));
        folder = utf8(root);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // The UTF-8 path of a name inside the folder (names use '/').
    std::string at(const std::string& name) const { return utf8(root / native(name)); }
    // The names in the folder, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root))
            names.push_back(utf8(entry.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path root;
    std::string folder; // UTF-8
};

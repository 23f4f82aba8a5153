// The game stand-in's executable: a PE32+ file that holds every signature the
// module searches for, as the game's own executable would, built with the PE
// builder. The code at the functions' addresses is filler here; once the file
// is laid out in memory, the stand-in writes a jump to its own function over
// each (game_standin.cpp). The Windows build's program carries the same bytes
// (game_code_asm.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PeLayout;

struct GameExecutableOptions {
    bool tls_directory = true;                  // false: no TLS directory, so no TLS index
    std::vector<std::string> broken_signatures; // left out, so that they do not resolve
    // Placed, but the value their first check compares is another, so that the
    // anchor matches and the steps fail.
    std::vector<std::string> differing_signatures;
    uint32_t filler_megabytes = 0; // the file grown to about this size with filler (0: small)
    uint32_t context_offset = 0;   // the context's offset in the TLS block
};

struct GameExecutable {
    std::string path; // the file the game runs from
    std::vector<uint8_t> file;
    uint32_t tls_index_rva = 0; // the TLS index variable; 0 without a TLS directory
    // Room in the code section for the stand-in's functions that no signature
    // finds (the objects' virtual functions), 16 bytes each.
    uint32_t own_code_rva = 0;
    uint32_t own_code_size = 0;
};

// Builds the file, and gives the layout it was built from when asked. False,
// with the reason, when a broken signature names none of the module's or a
// signature cannot be placed.
bool build_game_executable(const GameExecutableOptions& options, GameExecutable& executable,
                           std::string* error, PeLayout* layout = nullptr);

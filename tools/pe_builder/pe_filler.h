// Filler for large synthetic executables: bytes in roughly the proportions of
// x64 code, with RIP-relative LEAs as often as real code has them, and words
// of text like a string table. The same seed gives the same bytes.
#pragma once

#include <cstdint>
#include <vector>

struct PeFillerRandom {
    uint64_t state = 0x9E3779B97F4A7C15;
    uint64_t next();
};

// Code-like bytes; the LEAs' displacements reach up to half of address_range
// either way.
void pe_fill_code(std::vector<uint8_t>& bytes, PeFillerRandom& random, uint32_t address_range);
void pe_fill_text(std::vector<uint8_t>& bytes, PeFillerRandom& random);

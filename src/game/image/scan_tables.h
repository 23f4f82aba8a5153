// The multi-needle scan's prefilter tables and the kernels that run them over
// a buffer. The AVX2 kernel's file is built for AVX2 and includes this header
// alone: it has no inline function of its own that another file could share
// (the linker would be free to keep the AVX2 copy for every caller), only
// plain data and static helpers.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int scan_window = 2;      // prefilter bytes per needle
inline constexpr int scan_buckets = 8;     // one bit of a bucket mask each
inline constexpr size_t scan_batch = 4096; // candidates handed over at a time

// Bucket bits per prefilter byte k (0 or 1): bit i is set where a needle of
// bucket i lets that byte through at window + k. The address load has a
// bucket of its own, whose bit the target tables clear unless the low byte of
// the loaded address is a target's.
struct ScanTables {
    alignas(16) uint8_t low[scan_window][16];  // by the byte's low nibble
    alignas(16) uint8_t high[scan_window][16]; // by its high nibble
    uint8_t exact[scan_window][256];
    uint8_t beyond[scan_window]; // buckets whose needles may end before byte k
    alignas(16) uint8_t target_low[16];
    alignas(16) uint8_t target_high[16];
    uint8_t target_exact[256];
    uint8_t target_beyond;     // where the address load does not fit
    uint32_t target_field = 0; // the address load's field; its window is at 0
};

// A position the prefilter let through, with the buckets that let it through.
struct ScanCandidate {
    uint32_t position;
    uint8_t buckets;
};

// What the kernels read beyond a position: the window's second byte and, for
// the address load, the displacement's low byte.
static inline uint32_t scan_reach(const ScanTables& t) {
    return t.target_field > scan_window - 1 ? t.target_field : uint32_t{scan_window - 1};
}

// The low byte of the address that an address load at position p loads.
static inline uint8_t scan_target_low_byte(const ScanTables& t, const uint8_t* data, uint32_t base,
                                           uint32_t p) {
    return static_cast<uint8_t>(data[p + t.target_field] + base + p + t.target_field + 4);
}

// The AVX2 kernel takes 32 positions a block.
inline constexpr uint32_t scan_avx2_block = 32;

// Whether blocks of 32 positions from p on lie before until, with every byte
// they read inside the buffer.
static inline bool scan_avx2_blocks_fit(const ScanTables& t, uint32_t blocks, uint32_t p,
                                        uint32_t until, uint32_t size) {
    uint64_t end = uint64_t{p} + blocks * scan_avx2_block;
    return end <= until && end + scan_reach(t) <= size;
}

// Whether this processor runs the AVX2 kernel (false where the build has none).
bool scan_avx2_available();
// The AVX2 kernel: the candidates of whole blocks from from on, as
// find_scan_candidates hands them; from moves past the last block looked at.
// The caller finishes what does not fill a block.
size_t scan_avx2_candidates(const ScanTables& t, bool with_address, const uint8_t* data,
                            uint32_t size, uint32_t base, uint32_t& from, uint32_t until,
                            ScanCandidate* out);

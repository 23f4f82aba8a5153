// Finding many needles in one pass over a buffer. A needle is a row of
// (mask, value) bytes; byte b matches when (b & mask) == value, so mask 0 is a
// wildcard and 0xFF a fixed byte. A prefilter looks at two consecutive bytes
// of each needle, chosen where the scanned bytes seldom hold them, sorts the
// needles into eight buckets and tests 32 positions at a time for all
// buckets at once: two nibble lookups per byte, as in Hyperscan's Teddy.
// Only the positions it lets through are compared in full, so the prefilter
// decides the speed and never the result.
//
// One needle may be an address load, such as a RIP-relative LEA: it matches
// only where its 32-bit displacement leads to one of a few target offsets.
// Code is full of such loads, so the prefilter also checks the low byte of
// the address each one loads.
#pragma once

#include "game/image/scan_tables.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct NeedleByte {
    uint8_t mask = 0;
    uint8_t value = 0;
};

enum class ScanKernel : uint8_t {
    portable, // one position at a time through byte tables
    avx2,     // 32 positions at a time; only where the processor has it
};

// The fastest kernel this processor runs.
ScanKernel best_scan_kernel();

// Candidates are compared after at most this many positions, while their
// bytes are still in the cache.
inline constexpr uint32_t scan_stretch = 64 * 1024;

// An address load: the little-endian 32-bit displacement at field leads from
// the field's end to one of targets. Offsets count from where the buffer's
// base (given to multi_scan) counts, usually the image start.
struct ScanAddress {
    uint32_t needle = 0; // its index among the needles
    uint32_t field = 0;  // from the needle's start; the needle holds all four bytes
    std::vector<uint32_t> targets;
};

struct ScanNeedle {
    std::vector<NeedleByte> bytes;     // at least one byte with a nonzero mask
    uint32_t window = 0;               // where its prefilter bytes start
    std::vector<uint16_t> check_order; // its bytes with a nonzero mask, rarest first
    bool live = true;                  // false once the caller is done with it
};

struct MultiScan {
    std::vector<ScanNeedle> needles;
    std::array<std::vector<uint32_t>, scan_buckets> buckets; // needle indices
    ScanTables tables{};
    ScanKernel kernel = ScanKernel::portable;
    std::optional<ScanAddress> address; // targets ascending
};

// How often each byte value occurs, from evenly spread samples of the buffers
// (all of them when they are small).
struct ScanBuffer {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};
std::array<uint32_t, 256> sample_byte_counts(const std::vector<ScanBuffer>& buffers);

// Prepares the needles, choosing each one's window and bucket by counts.
MultiScan prepare_multi_scan(std::vector<std::vector<NeedleByte>> needles,
                             const std::array<uint32_t, 256>& counts, ScanKernel kernel,
                             std::optional<ScanAddress> address = std::nullopt);

// Fills out with the candidates among the positions from to until (not
// included) of the buffer, whose first byte lies at offset base, in ascending
// order, until out is full (scan_batch entries); from moves past the last
// position looked at. Returns how many it wrote.
size_t find_scan_candidates(const MultiScan& scan, const uint8_t* data, uint32_t size,
                            uint32_t base, uint32_t& from, uint32_t until, ScanCandidate* out);

// Whether the whole needle matches at position (which the caller has checked
// leaves room for it) and, for the address load, leads to a target.
bool needle_matches(const MultiScan& scan, uint32_t index, const uint8_t* data, uint32_t base,
                    uint32_t position);

// Calls found(needle index, position) for every position of data[0, size),
// whose first byte lies at offset base, where a live needle matches whole, in
// ascending position for each needle. found returns false when it wants no
// more matches of that needle.
template <class Found>
void multi_scan(MultiScan& scan, const uint8_t* data, uint32_t size, uint32_t base, Found found) {
    std::vector<ScanCandidate> candidates(scan_batch);
    for (uint32_t from = 0; from < size;) {
        uint32_t until = from + std::min(scan_stretch, size - from);
        size_t count = find_scan_candidates(scan, data, size, base, from, until, candidates.data());
        for (size_t c = 0; c < count; ++c) {
            const ScanCandidate candidate = candidates[c];
            for (unsigned bits = candidate.buckets; bits != 0; bits &= bits - 1) {
                for (uint32_t index : scan.buckets[static_cast<size_t>(__builtin_ctz(bits))]) {
                    ScanNeedle& needle = scan.needles[index];
                    if (!needle.live || candidate.position < needle.window) continue;
                    uint32_t position = candidate.position - needle.window;
                    if (needle.bytes.size() > size - position ||
                        !needle_matches(scan, index, data, base, position))
                        continue;
                    needle.live = found(index, position);
                }
            }
        }
    }
}

// The multi-needle scan's AVX2 kernel: 32 positions a step, two nibble
// lookups per byte. This file is built for AVX2 and runs only where
// scan_avx2_available says the processor has it.
#include "game/image/scan_tables.h"

#include <immintrin.h>

namespace {

// The helpers are inlined into the kernel, where every table stays in a
// register of its own: mingw-w64 cannot align the stack for a vector, so no
// vector may be stored there.
[[gnu::always_inline]] inline __m256i avx2_table(const uint8_t* sixteen) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(sixteen)));
}

// The buckets whose nibble tables let each of the 32 bytes through.
[[gnu::always_inline]] inline __m256i avx2_lookup(__m256i bytes, __m256i low, __m256i high) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i lo = _mm256_and_si256(bytes, nibble);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
}

[[gnu::always_inline]] inline __m256i avx2_load(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Adds the positions of the block at p that pass to out[n...]; the new n.
[[gnu::always_inline]] inline size_t avx2_take(const ScanTables& t, const uint8_t* data,
                                               uint32_t base, uint32_t p, __m256i pass,
                                               ScanCandidate* out, size_t n) {
    auto empty = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(pass, _mm256_setzero_si256())));
    for (uint32_t hits = ~empty; hits != 0; hits &= hits - 1) {
        // The nibbles pass more than the needles do: look the bytes up exactly.
        uint32_t q = p + static_cast<uint32_t>(__builtin_ctz(hits));
        auto bits = static_cast<uint8_t>(t.exact[0][data[q]] & t.exact[1][data[q + 1]] &
                                         t.target_exact[scan_target_low_byte(t, data, base, q)]);
        if (bits != 0) out[n++] = {q, bits};
    }
    return n;
}

// The buckets that let each of the 32 positions at through; with an address
// load, each position's loaded low byte (its displacement's low byte plus
// its own end, whose low byte for the first position is end) too.
template <bool with_address>
[[gnu::always_inline]] inline __m256i
avx2_pass(const uint8_t* at, uint32_t end, uint32_t field, __m256i low0, __m256i high0,
          __m256i low1, __m256i high1, __m256i target_low, __m256i target_high, __m256i lanes) {
    __m256i bits = _mm256_and_si256(avx2_lookup(avx2_load(at), low0, high0),
                                    avx2_lookup(avx2_load(at + 1), low1, high1));
    if (with_address) {
        __m256i ends = _mm256_add_epi8(_mm256_set1_epi8(static_cast<char>(end)), lanes);
        __m256i loaded = _mm256_add_epi8(avx2_load(at + field), ends);
        bits = _mm256_and_si256(bits, avx2_lookup(loaded, target_low, target_high));
    }
    return bits;
}

// Two blocks a round, as long as two fit; the portable kernel takes the rest.
template <bool with_address>
size_t avx2_candidates(const ScanTables& t, const uint8_t* data, uint32_t size, uint32_t base,
                       uint32_t& from, uint32_t until, ScanCandidate* out) {
    const __m256i low0 = avx2_table(t.low[0]), high0 = avx2_table(t.high[0]);
    const __m256i low1 = avx2_table(t.low[1]), high1 = avx2_table(t.high[1]);
    const __m256i target_low = avx2_table(t.target_low), target_high = avx2_table(t.target_high);
    const __m256i lanes =
        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const uint32_t field = t.target_field;
    size_t n = 0;
    uint32_t p = from;
    for (; scan_avx2_blocks_fit(t, 1, p, until, size); p += scan_avx2_block) {
        bool two = scan_avx2_blocks_fit(t, 2, p, until, size);
        if (n + (two ? 2 : 1) * scan_avx2_block > scan_batch) break;
        __m256i first = avx2_pass<with_address>(data + p, base + p + field + 4, field, low0, high0,
                                                low1, high1, target_low, target_high, lanes);
        if (!two) {
            n = avx2_take(t, data, base, p, first, out, n);
            continue;
        }
        uint32_t next = p + scan_avx2_block;
        __m256i second =
            avx2_pass<with_address>(data + next, base + next + field + 4, field, low0, high0, low1,
                                    high1, target_low, target_high, lanes);
        __m256i either = _mm256_or_si256(first, second);
        if (!_mm256_testz_si256(either, either)) {
            n = avx2_take(t, data, base, p, first, out, n);
            n = avx2_take(t, data, base, p + scan_avx2_block, second, out, n);
        }
        p += scan_avx2_block;
    }
    from = p;
    return n;
}
} // namespace

bool scan_avx2_available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

size_t scan_avx2_candidates(const ScanTables& t, bool with_address, const uint8_t* data,
                            uint32_t size, uint32_t base, uint32_t& from, uint32_t until,
                            ScanCandidate* out) {
    return with_address ? avx2_candidates<true>(t, data, size, base, from, until, out)
                        : avx2_candidates<false>(t, data, size, base, from, until, out);
}

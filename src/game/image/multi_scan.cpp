// The multi-needle scan: choosing windows and buckets, and the two kernels
// that find the candidate positions.
#include "game/image/multi_scan.h"

#include "game/image/little_endian.h"

#include <algorithm>
#include <numeric>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define MURMELO_SCAN_AVX2 1
#endif

namespace {

constexpr size_t sample_chunks = 128;
constexpr uint32_t sample_chunk_size = 256;

// The nibbles of the bytes one window byte lets through. The nibble lookups
// pass every byte whose low and whose high nibble both occur.
struct NibbleSet {
    uint16_t low = 0, high = 0;
    NibbleSet& operator|=(NibbleSet other) {
        low |= other.low, high |= other.high;
        return *this;
    }
};
using WindowNibbles = std::array<NibbleSet, scan_window>;
constexpr NibbleSet every_nibble{0xFFFF, 0xFFFF};

bool accepts(NeedleByte entry, unsigned b) {
    return (b & entry.mask) == entry.value;
}

NibbleSet nibbles_of(NeedleByte entry) {
    if (entry.mask == 0xFF)
        return {static_cast<uint16_t>(1u << (entry.value & 15)),
                static_cast<uint16_t>(1u << (entry.value >> 4))};
    NibbleSet set;
    for (unsigned b = 0; b < 256; ++b)
        if (accepts(entry, b))
            set |= {static_cast<uint16_t>(1u << (b & 15)), static_cast<uint16_t>(1u << (b >> 4))};
    return set;
}

// Window byte k of the needle, or none when the needle ends before it.
const NeedleByte* window_byte(const ScanNeedle& needle, int k) {
    size_t i = needle.window + static_cast<size_t>(k);
    return i < needle.bytes.size() ? &needle.bytes[i] : nullptr;
}

WindowNibbles window_nibbles(const ScanNeedle& needle) {
    WindowNibbles sets;
    for (int k = 0; k < scan_window; ++k) {
        const NeedleByte* entry = window_byte(needle, k);
        sets[static_cast<size_t>(k)] = entry != nullptr ? nibbles_of(*entry) : every_nibble;
    }
    return sets;
}

struct Odds {
    std::array<double, 256> of{}; // how likely a scanned byte has each value

    double of_entry(NeedleByte entry) const {
        if (entry.mask == 0xFF) return of[entry.value];
        double sum = 0;
        for (unsigned b = 0; b < 256; ++b)
            if (accepts(entry, b)) sum += of[b];
        return sum;
    }
    // How often the prefilter lets a position through for these window sets.
    double pass(const WindowNibbles& sets) const {
        double p = 1;
        for (NibbleSet set : sets) {
            double sum = 0;
            for (unsigned highs = set.high; highs != 0; highs &= highs - 1)
                for (unsigned lows = set.low; lows != 0; lows &= lows - 1)
                    sum += of[16 * unsigned(__builtin_ctz(highs)) + unsigned(__builtin_ctz(lows))];
            p *= sum;
        }
        return p;
    }
};

Odds odds_from(const std::array<uint32_t, 256>& counts) {
    double total = std::accumulate(counts.begin(), counts.end(), 0.0) + 256;
    Odds odds;
    for (size_t b = 0; b < 256; ++b) odds.of[b] = (counts[b] + 1) / total; // never 0
    return odds;
}

// The window of two bytes the scanned bytes hold least often; the start for
// the address load, whose kernel check counts from there.
void choose_window(ScanNeedle& needle, const Odds& odds, bool at_start) {
    std::vector<double> single(needle.bytes.size());
    for (size_t i = 0; i < needle.bytes.size(); ++i) single[i] = odds.of_entry(needle.bytes[i]);
    needle.window = 0;
    if (!at_start && needle.bytes.size() > scan_window) {
        double best = 2;
        for (size_t s = 0; s + scan_window <= needle.bytes.size(); ++s) {
            double p = single[s] * single[s + 1];
            if (p < best) best = p, needle.window = static_cast<uint32_t>(s);
        }
    }
    needle.check_order.clear();
    for (size_t i = 0; i < needle.bytes.size(); ++i)
        if (needle.bytes[i].mask != 0) needle.check_order.push_back(static_cast<uint16_t>(i));
    std::stable_sort(needle.check_order.begin(), needle.check_order.end(),
                     [&](uint16_t a, uint16_t b) { return single[a] < single[b]; });
}

// Puts every needle in the bucket where it adds the fewest expected full
// comparisons: a bucket's needles are each compared wherever it passes. The
// address load takes the last bucket alone.
void fill_buckets(MultiScan& scan, const Odds& odds) {
    size_t count = scan.needles.size();
    const std::optional<uint32_t> address =
        scan.address ? std::optional<uint32_t>(scan.address->needle) : std::nullopt;
    const size_t shared = address ? scan_buckets - 1 : scan_buckets;
    if (address) scan.buckets[shared].push_back(*address);

    std::vector<WindowNibbles> sets(count);
    std::vector<double> alone(count);
    for (size_t i = 0; i < count; ++i) {
        sets[i] = window_nibbles(scan.needles[i]);
        alone[i] = odds.pass(sets[i]);
    }
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return alone[a] > alone[b]; });
    std::array<WindowNibbles, scan_buckets> bucket_sets{};
    if (address) bucket_sets[shared] = sets[*address];
    std::array<double, scan_buckets> cost{};
    for (size_t i : order) {
        if (i == address) continue;
        size_t best = 0;
        double best_added = 0, best_cost = 0;
        for (size_t b = 0; b < shared; ++b) {
            WindowNibbles joined = bucket_sets[b];
            for (int k = 0; k < scan_window; ++k) joined[k] |= sets[i][k];
            double joined_cost = odds.pass(joined) * double(scan.buckets[b].size() + 1);
            double added = joined_cost - cost[b];
            if (b == 0 || added < best_added) best = b, best_added = added, best_cost = joined_cost;
        }
        for (int k = 0; k < scan_window; ++k) bucket_sets[best][k] |= sets[i][k];
        cost[best] = best_cost;
        scan.buckets[best].push_back(static_cast<uint32_t>(i));
    }

    ScanTables& t = scan.tables;
    for (size_t b = 0; b < scan_buckets; ++b) {
        auto bit = static_cast<uint8_t>(1u << b);
        for (int k = 0; k < scan_window; ++k)
            for (unsigned nibble = 0; nibble < 16; ++nibble) {
                if ((bucket_sets[b][k].low >> nibble & 1) != 0) t.low[k][nibble] |= bit;
                if ((bucket_sets[b][k].high >> nibble & 1) != 0) t.high[k][nibble] |= bit;
            }
        for (uint32_t i : scan.buckets[b]) {
            for (int k = 0; k < scan_window; ++k) {
                const NeedleByte* entry = window_byte(scan.needles[i], k);
                if (entry == nullptr) t.beyond[k] |= bit;
                if (entry != nullptr && entry->mask == 0xFF) {
                    t.exact[k][entry->value] |= bit;
                    continue;
                }
                for (unsigned v = 0; v < 256; ++v)
                    if (entry == nullptr || accepts(*entry, v)) t.exact[k][v] |= bit;
            }
        }
    }
}

// The target tables pass every bucket but the address load's, which they
// pass only for the low bytes of its targets.
void fill_target_tables(MultiScan& scan) {
    ScanTables& t = scan.tables;
    const uint8_t address_bit = scan.address ? uint8_t(1u << (scan_buckets - 1)) : 0;
    const auto others = static_cast<uint8_t>(0xFF & ~address_bit);
    std::fill(std::begin(t.target_low), std::end(t.target_low), others);
    std::fill(std::begin(t.target_high), std::end(t.target_high), others);
    std::fill(std::begin(t.target_exact), std::end(t.target_exact), others);
    t.target_beyond = others;
    if (!scan.address) return;
    t.target_field = scan.address->field;
    for (uint32_t target : scan.address->targets) {
        auto low = static_cast<uint8_t>(target);
        t.target_low[low & 15] |= address_bit;
        t.target_high[low >> 4] |= address_bit;
        t.target_exact[low] |= address_bit;
    }
}

// What the kernels read beyond a position: the window's second byte and, for
// the address load, the displacement's low byte.
uint32_t reach(const ScanTables& t) {
    return std::max<uint32_t>(scan_window - 1, t.target_field);
}

// The low byte of the address that an address load at position p loads.
uint8_t target_low_byte(const ScanTables& t, const uint8_t* data, uint32_t base, uint32_t p) {
    return static_cast<uint8_t>(data[p + t.target_field] + base + p + t.target_field + 4);
}

size_t portable_candidates(const ScanTables& t, const uint8_t* data, uint32_t size, uint32_t base,
                           uint32_t& from, uint32_t until, ScanCandidate* out, size_t room) {
    size_t n = 0;
    uint32_t p = from;
    for (; p < until && n < room; ++p) {
        uint8_t second = uint64_t{p} + 1 < size ? t.exact[1][data[p + 1]] : t.beyond[1];
        auto bits = static_cast<uint8_t>(t.exact[0][data[p]] & second);
        if (bits == 0) continue;
        // Near the end the address load does not fit; the others pass.
        bits &= uint64_t{p} + reach(t) < size ? t.target_exact[target_low_byte(t, data, base, p)]
                                              : t.target_beyond;
        if (bits != 0) out[n++] = {p, bits};
    }
    from = p;
    return n;
}

#ifdef MURMELO_SCAN_AVX2
constexpr uint32_t avx2_block = 32;

// Whether blocks of 32 positions from p on lie before until, with every byte
// they read inside the buffer.
bool avx2_blocks_fit(const ScanTables& t, uint32_t blocks, uint32_t p, uint32_t until,
                     uint32_t size) {
    uint64_t end = uint64_t{p} + blocks * avx2_block;
    return end <= until && end + reach(t) <= size;
}

// The helpers are inlined into the kernel, where every table stays in a
// register of its own: mingw-w64 cannot align the stack for a vector, so no
// vector may be stored there.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i avx2_table(const uint8_t* sixteen) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(sixteen)));
}

// The buckets whose nibble tables let each of the 32 bytes through.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i avx2_lookup(__m256i bytes, __m256i low,
                                                                       __m256i high) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i lo = _mm256_and_si256(bytes, nibble);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i avx2_load(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Adds the positions of the block at p that pass to out[n...]; the new n.
[[gnu::target("avx2"), gnu::always_inline]] inline size_t
avx2_take(const ScanTables& t, const uint8_t* data, uint32_t base, uint32_t p, __m256i pass,
          ScanCandidate* out, size_t n) {
    auto empty = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(pass, _mm256_setzero_si256())));
    for (uint32_t hits = ~empty; hits != 0; hits &= hits - 1) {
        // The nibbles pass more than the needles do: look the bytes up exactly.
        uint32_t q = p + static_cast<uint32_t>(__builtin_ctz(hits));
        auto bits = static_cast<uint8_t>(t.exact[0][data[q]] & t.exact[1][data[q + 1]] &
                                         t.target_exact[target_low_byte(t, data, base, q)]);
        if (bits != 0) out[n++] = {q, bits};
    }
    return n;
}

// The buckets that let each of the 32 positions at through; with an address
// load, each position's loaded low byte (its displacement's low byte plus
// its own end, whose low byte for the first position is end) too.
template <bool with_address>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i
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
[[gnu::target("avx2")]] size_t avx2_candidates(const ScanTables& t, const uint8_t* data,
                                               uint32_t size, uint32_t base, uint32_t& from,
                                               uint32_t until, ScanCandidate* out) {
    const __m256i low0 = avx2_table(t.low[0]), high0 = avx2_table(t.high[0]);
    const __m256i low1 = avx2_table(t.low[1]), high1 = avx2_table(t.high[1]);
    const __m256i target_low = avx2_table(t.target_low), target_high = avx2_table(t.target_high);
    const __m256i lanes =
        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const uint32_t field = t.target_field;
    size_t n = 0;
    uint32_t p = from;
    for (; avx2_blocks_fit(t, 1, p, until, size); p += avx2_block) {
        bool two = avx2_blocks_fit(t, 2, p, until, size);
        if (n + (two ? 2 : 1) * avx2_block > scan_batch) break;
        __m256i first = avx2_pass<with_address>(data + p, base + p + field + 4, field, low0, high0,
                                                low1, high1, target_low, target_high, lanes);
        if (!two) {
            n = avx2_take(t, data, base, p, first, out, n);
            continue;
        }
        uint32_t next = p + avx2_block;
        __m256i second =
            avx2_pass<with_address>(data + next, base + next + field + 4, field, low0, high0, low1,
                                    high1, target_low, target_high, lanes);
        __m256i either = _mm256_or_si256(first, second);
        if (!_mm256_testz_si256(either, either)) {
            n = avx2_take(t, data, base, p, first, out, n);
            n = avx2_take(t, data, base, p + avx2_block, second, out, n);
        }
        p += avx2_block;
    }
    from = p;
    return n;
}
#endif

} // namespace

ScanKernel best_scan_kernel() {
#ifdef MURMELO_SCAN_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return ScanKernel::avx2;
#endif
    return ScanKernel::portable;
}

std::array<uint32_t, 256> sample_byte_counts(const std::vector<ScanBuffer>& buffers) {
    std::array<uint32_t, 256> counts{};
    uint64_t total = 0;
    for (const ScanBuffer& buffer : buffers) total += buffer.size;
    auto count = [&](const ScanBuffer& buffer, uint64_t at, uint64_t length) {
        for (uint64_t i = at; i < at + length; ++i) ++counts[buffer.data[i]];
    };
    if (total <= sample_chunks * sample_chunk_size) {
        for (const ScanBuffer& buffer : buffers) count(buffer, 0, buffer.size);
        return counts;
    }
    // A chunk starts every total / chunks bytes, cut at the end of its buffer.
    uint64_t stride = total / sample_chunks, start = 0, next = 0;
    for (const ScanBuffer& buffer : buffers) {
        for (; next < start + buffer.size; next += stride) {
            uint64_t at = next - start;
            count(buffer, at, std::min<uint64_t>(sample_chunk_size, buffer.size - at));
        }
        start += buffer.size;
    }
    return counts;
}

MultiScan prepare_multi_scan(std::vector<std::vector<NeedleByte>> needles,
                             const std::array<uint32_t, 256>& counts, ScanKernel kernel,
                             std::optional<ScanAddress> address) {
    MultiScan scan;
    scan.kernel = kernel;
    // A load whose displacement lies outside it is never found.
    std::optional<uint32_t> unusable;
    if (address && (address->needle >= needles.size() ||
                    needles[address->needle].size() < uint64_t{address->field} + 4)) {
        if (address->needle < needles.size()) unusable = address->needle;
        address.reset();
    }
    scan.address = std::move(address);
    if (scan.address) std::sort(scan.address->targets.begin(), scan.address->targets.end());
    Odds odds = odds_from(counts);
    for (size_t i = 0; i < needles.size(); ++i) {
        ScanNeedle needle;
        needle.bytes = std::move(needles[i]);
        choose_window(needle, odds, scan.address && scan.address->needle == i);
        needle.live = unusable != i;
        scan.needles.push_back(std::move(needle));
    }
    fill_buckets(scan, odds);
    fill_target_tables(scan);
    return scan;
}

bool needle_matches(const MultiScan& scan, uint32_t index, const uint8_t* data, uint32_t base,
                    uint32_t position) {
    const ScanNeedle& needle = scan.needles[index];
    const uint8_t* at = data + position;
    for (uint16_t i : needle.check_order)
        if ((at[i] & needle.bytes[i].mask) != needle.bytes[i].value) return false;
    if (!scan.address || scan.address->needle != index) return true;
    int64_t target = int64_t{base} + position + scan.address->field + 4 +
                     load_le<int32_t>(at + scan.address->field);
    return target >= 0 && target <= int64_t{UINT32_MAX} &&
           std::binary_search(scan.address->targets.begin(), scan.address->targets.end(),
                              static_cast<uint32_t>(target));
}

size_t find_scan_candidates(const MultiScan& scan, const uint8_t* data, uint32_t size,
                            uint32_t base, uint32_t& from, uint32_t until, ScanCandidate* out) {
    const ScanTables& t = scan.tables;
    size_t n = 0;
#ifdef MURMELO_SCAN_AVX2
    if (scan.kernel == ScanKernel::avx2) {
        n = scan.address ? avx2_candidates<true>(t, data, size, base, from, until, out)
                         : avx2_candidates<false>(t, data, size, base, from, until, out);
        if (avx2_blocks_fit(t, 1, from, until, size)) return n; // out is full
    }
#endif
    return n + portable_candidates(t, data, size, base, from, until, out + n, scan_batch - n);
}

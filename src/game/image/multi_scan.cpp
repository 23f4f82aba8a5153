// The multi-needle scan: choosing windows and buckets, and the portable
// kernel that finds the candidate positions (the AVX2 one has a file of its
// own, built for AVX2).
#include "game/image/multi_scan.h"

#include "game/image/little_endian.h"

#include <algorithm>
#include <numeric>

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

size_t portable_candidates(const ScanTables& t, const uint8_t* data, uint32_t size, uint32_t base,
                           uint32_t& from, uint32_t until, ScanCandidate* out, size_t room) {
    size_t n = 0;
    uint32_t p = from;
    for (; p < until && n < room; ++p) {
        uint8_t second = uint64_t{p} + 1 < size ? t.exact[1][data[p + 1]] : t.beyond[1];
        auto bits = static_cast<uint8_t>(t.exact[0][data[p]] & second);
        if (bits == 0) continue;
        // Near the end the address load does not fit; the others pass.
        bits &= uint64_t{p} + scan_reach(t) < size
                    ? t.target_exact[scan_target_low_byte(t, data, base, p)]
                    : t.target_beyond;
        if (bits != 0) out[n++] = {p, bits};
    }
    from = p;
    return n;
}

} // namespace

ScanKernel best_scan_kernel() {
    return scan_avx2_available() ? ScanKernel::avx2 : ScanKernel::portable;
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
    if (scan.kernel == ScanKernel::avx2) {
        n = scan_avx2_candidates(t, scan.address.has_value(), data, size, base, from, until, out);
        if (scan_avx2_blocks_fit(t, 1, from, until, size)) return n; // out is full
    }
    return n + portable_candidates(t, data, size, base, from, until, out + n, scan_batch - n);
}

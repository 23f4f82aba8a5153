// Resolving many signatures in one pass over the image. The executable
// sections are scanned once for every pattern and for the LEAs that may load
// one of the texts, the data sections once for every text. Each signature
// sees its anchors in the order its one-at-a-time resolver sees them and
// judges them with the same Outcome, so results and reports are the same.
#include "game/image/little_endian.h"
#include "game/image/multi_scan.h"
#include "game/image/resolve_internal.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace {

// lea reg, [rip + disp32]: 8D, a ModRM with mod 00 and r/m 101, then the
// displacement; any prefix and any destination register.
const std::vector<NeedleByte> lea_needle = {{0xFF, 0x8D}, {0xC7, 0x05}, {0, 0},
                                            {0, 0},       {0, 0},       {0, 0}};
// Added to a match's position it gives the displacement field, the same anchor that
// find_lea_references records.
constexpr uint32_t lea_displacement_at = 2;

struct PatternWork {
    size_t entry = 0;
    const PatternSignature* signature = nullptr;
    Outcome outcome;
};

// A text searched for once however many signatures name it.
struct TextWork {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> found;   // offsets of its occurrences, with repeats
    std::vector<uint32_t> anchors; // displacement fields of the LEAs that load one
};

// Wildcard entries keep the default NeedleByte; has_fixed_entry relies on its mask being zero to
// tell them from fixed ones.
std::vector<NeedleByte> pattern_needle(const PatternSignature& signature) {
    const uint64_t n = std::min<uint64_t>(signature.pattern_length, max_pattern_length);
    std::vector<NeedleByte> needle(n);
    for (uint64_t i = 0; i < n; ++i)
        if (signature.pattern[i].wildcard == 0) needle[i] = {0xFF, signature.pattern[i].value};
    return needle;
}

bool has_fixed_entry(const std::vector<NeedleByte>& needle) {
    return std::any_of(needle.begin(), needle.end(), [](NeedleByte b) { return b.mask != 0; });
}

// Picks from the same sections, 1 onward, that the scan loops visit, so the byte counts sampled
// from these buffers describe the data that will be scanned.
template <class Keep>
std::vector<ScanBuffer> section_buffers(const GameImage& image, Keep keep) {
    std::vector<ScanBuffer> buffers;
    for (size_t s = 1; s < image.sections.size(); ++s)
        if (keep(image.sections[s]))
            buffers.push_back({image.sections[s].data, image.sections[s].available});
    return buffers;
}

bool is_code(const ImageSection& section) {
    return section.executable;
}
bool is_data(const ImageSection& section) {
    return !section.executable;
}

// Every occurrence of every text in the data sections but the header block.
void find_texts(const GameImage& image, std::vector<TextWork>& texts, ScanKernel kernel) {
    if (texts.empty()) return;
    std::vector<std::vector<NeedleByte>> needles;
    for (const TextWork& text : texts) {
        std::vector<NeedleByte>& needle = needles.emplace_back();
        for (uint8_t b : text.bytes) needle.push_back({0xFF, b});
    }
    // Needles are added in the order of texts, so the needle index passed to the callback is also
    // the index of the text.
    MultiScan scan = prepare_multi_scan(
        std::move(needles), sample_byte_counts(section_buffers(image, is_data)), kernel);
    for (size_t s = 1; s < image.sections.size(); ++s) {
        const ImageSection& section = image.sections[s];
        if (!is_data(section)) continue;
        multi_scan(scan, section.data, section.available, section.offset,
                   [&](uint32_t text, uint32_t position) {
                       texts[text].found.push_back(section.offset + position);
                       return true;
                   });
    }
}

// The patterns' matches, each judged as it is found, and the LEAs that load
// a found text, in one scan of every executable section.
void scan_code(const GameImage& image, std::vector<PatternWork>& patterns,
               std::vector<TextWork>& texts, ScanKernel kernel) {
    // Every text offset with the text found there, once per occurrence.
    std::vector<std::pair<uint32_t, uint32_t>> targets;
    for (size_t t = 0; t < texts.size(); ++t)
        for (uint32_t offset : texts[t].found) targets.emplace_back(offset, uint32_t(t));
    // Sorted by offset for the binary search below. One offset can carry two texts: where the
    // image holds 41 00 00 00, both the narrow and the wide "A" are found.
    std::sort(targets.begin(), targets.end());

    std::vector<std::vector<NeedleByte>> needles;
    for (const PatternWork& work : patterns) needles.push_back(pattern_needle(*work.signature));
    // Pattern needles take the indices 0 to lea - 1, matching patterns, and the LEA needle comes
    // right after them. Without targets it is not added, and every needle index is below lea.
    const auto lea = static_cast<uint32_t>(needles.size());
    std::optional<ScanAddress> loads;
    if (!targets.empty()) {
        needles.push_back(lea_needle);
        loads = ScanAddress{lea, lea_displacement_at, {}};
        for (auto [offset, text] : targets) loads->targets.push_back(offset);
    }
    if (needles.empty()) return;
    MultiScan scan =
        prepare_multi_scan(std::move(needles), sample_byte_counts(section_buffers(image, is_code)),
                           kernel, std::move(loads));

    for (size_t s = 1; s < image.sections.size(); ++s) {
        const ImageSection& section = image.sections[s];
        if (!is_code(section)) continue;
        multi_scan(scan, section.data, section.available, section.offset,
                   [&](uint32_t needle, uint32_t position) {
                       uint32_t anchor = section.offset + position;
                       if (needle != lea) {
                           PatternWork& work = patterns[needle];
                           StepResult result =
                               run_steps(image, *work.signature, work.signature->steps.data(),
                                         steps_in_use(work.signature->step_count), anchor);
                           // The verdict goes back to the scan because an outcome must not be
                           // offered another anchor after a conflict.
                           return work.outcome.take(anchor, result);
                       }
                       // The scan has checked that the LEA loads a text.
                       uint32_t field = anchor + lea_displacement_at;
                       // The displacement counts from the end of its field: a field at 0x1003
                       // holding 0x2000 loads offset 0x3007.
                       auto target = static_cast<uint32_t>(
                           field + 4 +
                           load_le<int32_t>(section.data + position + lea_displacement_at));
                       // Text index 0 is the smallest partner an offset can have, so the search
                       // lands on the first pair for this target. The loop then gives the anchor
                       // to every text found there.
                       for (auto at = std::lower_bound(targets.begin(), targets.end(),
                                                       std::make_pair(target, uint32_t{0}));
                            at != targets.end() && at->first == target; ++at)
                           texts[at->second].anchors.push_back(field);
                       return true;
                   });
    }
}

} // namespace

// Sorts the entries into pattern and text work, scans, then writes each address back at its
// entry's index. Entries skipped on the way keep the address 0.
std::vector<uintptr_t> resolve_signatures_with(ScanKernel kernel, const GameImage& image,
                                               std::span<const SignatureEntry> entries,
                                               std::vector<ResolveReport>* reports) {
    std::vector<uintptr_t> addresses(entries.size(), 0);
    // Sized before report_of hands out pointers into it; growing the vector later would leave the
    // outcomes with dangling pointers.
    if (reports != nullptr) reports->assign(entries.size(), ResolveReport{});
    auto report_of = [&](size_t i) { return reports != nullptr ? &(*reports)[i] : nullptr; };

    std::vector<PatternWork> patterns;
    std::vector<TextWork> texts;
    std::vector<std::pair<size_t, size_t>> text_entries; // entry, its text
    for (size_t i = 0; i < entries.size(); ++i) {
        const SignatureEntry& entry = entries[i];
        if (entry.pattern != nullptr) {
            const PatternSignature& signature = *entry.pattern;
            if (signature.rejected || signature.pattern_length == 0) continue;
            // Without a fixed byte every position is a candidate: no prefilter helps.
            if (!has_fixed_entry(pattern_needle(signature))) {
                addresses[i] = resolve_pattern(image, signature, report_of(i));
                continue;
            }
            patterns.push_back({i, &signature, Outcome{report_of(i)}});
        } else if (entry.text != nullptr) {
            std::vector<uint8_t> bytes = anchor_text_bytes(*entry.text);
            if (bytes.empty()) continue;
            // Compares the bytes to search for, not the signature pointers, so separate signatures
            // with the same text share one search and its anchors.
            auto known = std::find_if(texts.begin(), texts.end(),
                                      [&](const TextWork& text) { return text.bytes == bytes; });
            if (known == texts.end()) {
                texts.emplace_back().bytes = std::move(bytes);
                // The append may have moved the vector's storage, so the iterator from the search
                // is replaced before it is used for the index.
                known = texts.end() - 1;
            }
            text_entries.emplace_back(i, static_cast<size_t>(known - texts.begin()));
        }
    }

    // Must run before scan_code, which builds the LEA targets from the offsets found here.
    find_texts(image, texts, kernel);
    scan_code(image, patterns, texts, kernel);

    // A pattern that ended in a conflict no longer holds a result, so its address comes out as 0,
    // like one that never matched.
    for (const PatternWork& work : patterns) addresses[work.entry] = work.outcome.address(image);
    for (TextWork& text : texts) std::sort(text.anchors.begin(), text.anchors.end());
    for (auto [i, t] : text_entries) {
        const TextSignature& signature = *entries[i].text;
        Outcome outcome{report_of(i)};
        if (outcome.report != nullptr) outcome.report->texts_found += texts[t].found.size();
        uint64_t steps = steps_in_use(signature.step_count);
        // Entries that share a text share its anchors but run their own steps, so one may resolve
        // while another conflicts.
        for (uint32_t anchor : texts[t].anchors)
            if (!outcome.take(
                    anchor, run_steps(image, empty_pattern, signature.steps.data(), steps, anchor)))
                break;
        addresses[i] = outcome.address(image);
    }
    return addresses;
}

std::vector<uintptr_t> resolve_signatures(const GameImage& image,
                                          std::span<const SignatureEntry> entries,
                                          std::vector<ResolveReport>* reports) {
    // Chosen on the first call and kept; the initialization of a local static is thread-safe.
    static const ScanKernel kernel = best_scan_kernel();
    return resolve_signatures_with(kernel, image, entries, reports);
}

namespace {

// Fills the image's cache once, on first use. The tables matter only for that fill: a later call
// with other tables gets the cache already built.
const std::vector<CachedAddress>& filled_cache(const GameImage& image, SignatureTables tables) {
    // Pairs with the release store below: a thread that reads true also sees the finished, sorted
    // cache and needs no lock.
    if (image.cache_filled.load(std::memory_order_acquire)) return image.cache;
    std::lock_guard hold(image.cache_lock);
    // Checked again because another thread may have filled the cache while this one waited. The
    // lock already orders the accesses, so relaxed is enough.
    if (!image.cache_filled.load(std::memory_order_relaxed)) {
        std::vector<SignatureEntry> entries;
        for (std::span<const SignatureEntry> table : tables)
            entries.insert(entries.end(), table.begin(), table.end());
        std::vector<uintptr_t> addresses = resolve_signatures(image, entries);
        image.cache.clear();
        for (size_t i = 0; i < entries.size(); ++i) {
            // The key is the address of the signature object, not its content. A copy of a
            // signature would not be found under its own address.
            const void* signature = entries[i].pattern != nullptr
                                        ? static_cast<const void*>(entries[i].pattern)
                                        : static_cast<const void*>(entries[i].text);
            if (signature != nullptr) image.cache.push_back({signature, addresses[i]});
        }
        // std::less gives a total order even for pointers to unrelated objects, which the plain <
        // operator does not promise. The lookup in cached must use the same order.
        std::sort(image.cache.begin(), image.cache.end(), [](CachedAddress a, CachedAddress b) {
            return std::less<const void*>()(a.signature, b.signature);
        });
        // Set only after the sort, since readers on the fast path search the vector without the
        // lock.
        image.cache_filled.store(true, std::memory_order_release);
    }
    return image.cache;
}

const CachedAddress* cached(const GameImage& image, SignatureTables tables, const void* signature) {
    const std::vector<CachedAddress>& cache = filled_cache(image, tables);
    auto at =
        std::lower_bound(cache.begin(), cache.end(), signature, [](CachedAddress a, const void* s) {
            return std::less<const void*>()(a.signature, s);
        });
    // lower_bound may stop on a different signature, so equality is checked. Null means that the
    // signature was not in the tables the cache was filled from.
    return at != cache.end() && at->signature == signature ? &*at : nullptr;
}

} // namespace

uintptr_t resolve_cached(const GameImage& image, SignatureTables tables,
                         const PatternSignature& signature) {
    // A cached address of 0 is a hit as well, so a signature that failed to resolve is not scanned
    // for again. Only one absent from the cache is resolved here, on every call.
    const CachedAddress* hit = cached(image, tables, &signature);
    return hit != nullptr ? hit->address : resolve_pattern(image, signature);
}

uintptr_t resolve_cached(const GameImage& image, SignatureTables tables,
                         const TextSignature& signature) {
    const CachedAddress* hit = cached(image, tables, &signature);
    return hit != nullptr ? hit->address : resolve_text(image, signature);
}

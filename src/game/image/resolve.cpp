// The signature resolvers: pattern and text anchors, and the steps from an
// anchor to the wanted address. A signature resolves only when every anchor
// whose steps succeed leads to the same offset.
#include "game/image/little_endian.h"
#include "game/image/resolve_internal.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// Without this macro next_candidate falls back to its byte loop, which finds the same candidates
// one at a time.
#define MURMELO_PAIR_SCAN 1
#endif

namespace {

// How many anchor results a report keeps; counting goes on beyond.
constexpr size_t reported_results = 16;

size_t text_length(const char* text) {
    return std::strlen(text);
}
size_t text_length(const char16_t* text) {
    size_t n = 0;
    while (text[n] != u'\0') ++n;
    return n;
}

// The step text with its terminating zero, as bytes in the file.
bool text_at(const GameImage& image, int64_t target, const SignatureStep& step) {
    if (target < 0 || static_cast<uint64_t>(target) >= image.image_size) return false;
    if (step.kind == StepKind::text) {
        if (step.text == nullptr) return false;
        // The terminator is compared too, so a longer string in the image does not pass: for
        // "View" n is 5, and an image holding "ViewAdvance" fails at its fifth byte.
        size_t n = text_length(step.text) + 1;
        const uint8_t* bytes = read_image(image, target, n);
        return bytes != nullptr && std::memcmp(bytes, step.text, n) == 0;
    }
    if (step.wide_text == nullptr) return false;
    size_t units = text_length(step.wide_text) + 1;
    const uint8_t* bytes = read_image(image, target, units * 2);
    if (bytes == nullptr) return false;
    for (size_t i = 0; i < units; ++i)
        if (load_le<uint16_t>(bytes + 2 * i) != step.wide_text[i]) return false;
    return true;
}

// The begin of the unwind entry around offset, or -1.
int64_t function_start(const GameImage& image, int64_t offset) {
    if (offset < 0 || offset > int64_t{UINT32_MAX} || image.unwind_count == 0) return -1;
    auto c = static_cast<uint32_t>(offset);
    // Entries are 12 bytes long, with the function's begin offset at byte 0 and its end offset at
    // byte 4. The search below relies on the table being sorted by begin.
    auto begin = [&](uint64_t i) { return load_le<uint32_t>(image.unwind_table + 12 * i); };
    // The last entry whose begin is at most c.
    uint64_t low = 0, high = image.unwind_count;
    // Entries before low begin at or below c, and entries from high on begin above it. With begins
    // 0x1000, 0x1040 and 0x1100 and c = 0x1050, low ends at 2, so entry 1 is chosen.
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (begin(middle) <= c) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) return -1;
    uint64_t entry = low - 1;
    uint32_t end = load_le<uint32_t>(image.unwind_table + 12 * entry + 4);
    // The end is exclusive, so an offset in the gap between two functions belongs to neither,
    // although the entry before it was the nearest.
    if (c >= end) return -1;
    return begin(entry);
}

// Every position o in the section where a RIP-relative LEA's displacement
// field addresses target. The displacement needed at o falls by one per byte,
// so over a run of positions where its low 16 bits do not wrap its third byte
// is fixed, and a byte search for that byte finds the only candidates.
void find_lea_references(const ImageSection& section, uint32_t target,
                         std::vector<uint32_t>& anchors) {
    if (section.available < 6) return;
    const uint8_t* data = section.data;
    // needed(o) = target - (offset + o + 4) must fit in 32 signed bits.
    int64_t base = int64_t{target} - section.offset - 4;
    // A field needs two bytes before it for the opcode and ModRM and four bytes of its own, hence
    // the limits 2 and available - 4. The other limits keep base - o within a signed 32-bit
    // displacement.
    int64_t low = std::max<int64_t>(2, base - std::numeric_limits<int32_t>::max());
    int64_t high =
        std::min<int64_t>(section.available - 4, base - std::numeric_limits<int32_t>::min());
    for (int64_t o = low; o <= high;) {
        auto needed = static_cast<uint32_t>(base - o);
        // For needed = 0x00012345 the run covers 0x2346 positions, down to 0x00010000, and its
        // third byte is 0x01 throughout. The next position needs 0x0000FFFF and starts a new run.
        int64_t run_end = std::min(high, o + (needed & 0xFFFF));
        auto third = static_cast<uint8_t>(needed >> 16);
        // The third byte of a field at o lies at o + 2, so the search window is the run shifted by
        // two, and a hit at q stands for a field at q - 2.
        int64_t p = o + 2;
        while (p <= run_end + 2) {
            const void* hit =
                std::memchr(data + p, third, static_cast<size_t>(run_end + 2 - p + 1));
            if (hit == nullptr) break;
            int64_t q = static_cast<const uint8_t*>(hit) - data;
            int64_t at = q - 2;
            // The third byte alone proves little, so the whole displacement, the LEA opcode 8D and
            // the ModRM are checked. The mask C7 drops the register bits: 05, 0D and 3D all pass,
            // whatever the destination register.
            if (load_le<int32_t>(data + at) == static_cast<int32_t>(base - at) &&
                data[at - 2] == 0x8D && (data[at - 1] & 0xC7) == 0x05)
                anchors.push_back(section.offset + static_cast<uint32_t>(at));
            p = q + 1;
        }
        o = run_end + 1;
    }
}

// Every occurrence of needle in the section's bytes (Boyer-Moore-Horspool),
// each search going on from the byte after a hit.
template <class Found>
void find_text(const ImageSection& section, const std::vector<uint8_t>& needle, Found found) {
    // The needle must not be empty, since its last byte is read below. resolve_text returns before
    // the search when there is no text.
    size_t m = needle.size();
    if (section.available < m) return;
    size_t skip[256];
    std::fill(std::begin(skip), std::end(skip), m);
    // The last byte is left out, because its skip would be 0 and a mismatch there would never move
    // on. For "abab" with its zero, m is 5 and the skips are 2 for a, 1 for b and 5 for other
    // bytes.
    for (size_t i = 0; i + 1 < m; ++i) skip[needle[i]] = m - 1 - i;
    const uint8_t* hay = section.data;
    size_t last = section.available - m;
    for (size_t pos = 0; pos <= last;) {
        uint8_t tail = hay[pos + m - 1];
        if (tail == needle[m - 1] && std::memcmp(hay + pos, needle.data(), m - 1) == 0) {
            found(static_cast<uint32_t>(pos));
            ++pos;
        } else {
            pos += skip[tail];
        }
    }
}

// Where the pattern's first fixed byte is found, from candidate on: the
// candidate at or after from whose entries first and second (two fixed
// entries) hold their bytes, or last + 1. In code the first fixed byte is
// often a common one (48, 8B), so checking a second byte in the same pass
// skips most of the hits a plain byte search would stop at; the candidates
// that remain, and their order, are the same.
struct FirstBytes {
    uint64_t first = 0, second = 0; // entry indices; second == first when there is one fixed entry
    uint8_t first_value = 0, second_value = 0;
};

// The caller keeps from <= last and both entry indices below the pattern's length, so the reads
// for every candidate up to last stay inside the section.
uint64_t next_candidate(const uint8_t* data, uint64_t from, uint64_t last, const FirstBytes& key) {
    if (key.second == key.first) {
        // The search starts key.first bytes past the candidate and covers one byte per candidate,
        // so subtracting key.first from the hit gives the candidate back.
        const void* hit = std::memchr(data + from + key.first, key.first_value,
                                      static_cast<size_t>(last - from + 1));
        return hit == nullptr
                   ? last + 1
                   : static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - data) - key.first;
    }
    uint64_t c = from;
#ifdef MURMELO_PAIR_SCAN
    const __m128i first = _mm_set1_epi8(static_cast<char>(key.first_value));
    const __m128i second = _mm_set1_epi8(static_cast<char>(key.second_value));
    // A block is taken only when all 16 candidates are at most last, which also bounds both
    // 16-byte loads. The test c <= last comes first because last - c is unsigned and would wrap.
    for (; c <= last && last - c >= 15; c += 16) { // candidates c to c + 15
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + c + key.first));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + c + key.second));
        int mask =
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)));
        // Bit j of the mask stands for candidate c + j, and the lowest set bit keeps the ascending
        // order. A mask of 0x24 returns c + 2; the next call, starting at c + 3, finds c + 5.
        if (mask != 0) return c + static_cast<uint64_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; c <= last; ++c)
        if (data[c + key.first] == key.first_value && data[c + key.second] == key.second_value)
            return c;
    return last + 1;
}

} // namespace

// Compares the offsets the steps end on, not the anchors, so several anchors may agree. A failed
// result only shows in the report and lets the scan go on.
bool Outcome::take(uint32_t anchor, StepResult result) {
    if (report != nullptr) {
        ++report->anchors;
        if (!result.ok) ++report->steps_failed;
        if (result.ok && report->results.size() < reported_results)
            report->results.push_back({anchor, result.offset});
    }
    if (!result.ok) return true;
    if (held && result.offset != offset) {
        if (report != nullptr) {
            report->conflict = true;
            // With the list full, the conflicting result takes the last place, so the report shows
            // it beside the earlier results it disagrees with.
            if (report->results.size() == reported_results)
                report->results.back() = {anchor, result.offset};
        }
        // Clearing held makes address() return 0. No further anchor may be offered after false, as
        // the next success would be held like a first result.
        held = false;
        return false;
    }
    if (!held) {
        held = true;
        offset = result.offset;
    }
    return true;
}

std::vector<uint8_t> anchor_text_bytes(const TextSignature& signature) {
    std::vector<uint8_t> bytes;
    // A wide text that is set but empty gives no bytes; the narrow text is not tried then. Units
    // are written low byte first, so u"Ab" becomes 41 00 62 00 00 00.
    if (signature.wide_text != nullptr) {
        for (const char16_t* unit = signature.wide_text; *unit != u'\0'; ++unit) {
            bytes.push_back(static_cast<uint8_t>(*unit & 0xFF));
            bytes.push_back(static_cast<uint8_t>(*unit >> 8));
        }
        if (!bytes.empty()) bytes.insert(bytes.end(), {0, 0});
    } else if (signature.text != nullptr) {
        bytes.assign(signature.text, signature.text + text_length(signature.text));
        if (!bytes.empty()) bytes.push_back(0);
    }
    return bytes;
}

// Returns a pointer only when all n bytes lie in the available bytes of a single section,
// otherwise null. A read never runs on from one section into the next.
const uint8_t* read_image(const GameImage& image, int64_t offset, uint64_t n) {
    if (offset < 0) return nullptr;
    auto o = static_cast<uint64_t>(offset);
    for (const ImageSection& section : image.sections) {
        if (section.offset > o) continue;
        uint64_t into = o - section.offset;
        // The length is compared with what remains, so no sum can overflow. With available 0x200
        // and into 0x1FE, two bytes can be read and a request for four is refused here.
        if (into <= section.available && n <= section.available - into) return section.data + into;
    }
    return nullptr;
}

// Runs the steps on two positions: c, an offset in the image, and k, a cursor in the pattern. Only
// adv and adv_wcard move k. With no steps the anchor itself is the result.
StepResult run_steps(const GameImage& image, const PatternSignature& pattern,
                     const SignatureStep* steps, uint64_t step_count, int64_t anchor) {
    const auto size = static_cast<int64_t>(image.image_size);
    const auto n =
        static_cast<int64_t>(std::min<uint64_t>(pattern.pattern_length, max_pattern_length));
    int64_t c = anchor, k = 0;
    int64_t stack[max_signature_steps];
    size_t depth = 0;
    auto failed = StepResult{c, false};
    for (uint64_t i = 0; i < step_count; ++i) {
        const SignatureStep& step = steps[i];
        switch (step.kind) {
        // The offset may leave the image here without failing; a later step that reads there, or
        // the range check at the end, rejects it.
        case StepKind::adv:
            if (__builtin_add_overflow(c, step.value, &c) ||
                __builtin_add_overflow(k, step.value, &k))
                return failed;
            break;
        case StepKind::rel32: {
            const uint8_t* field = read_image(image, c, 4);
            if (field == nullptr) return failed;
            // The displacement counts from the end of its own four bytes: a field at 0x1003
            // holding 0x20 leads to 0x1027.
            c = c + 4 + load_le<int32_t>(field); // c < 2^33 after a read
            if (c < 0 || c >= size) return failed;
            break;
        }
        case StepKind::text:
        case StepKind::wtext: {
            const uint8_t* field = read_image(image, c, 4);
            // This step only tests. The offset stays on the displacement field, so a Rel32 after
            // it can still follow the same field.
            if (field == nullptr || !text_at(image, c + 4 + load_le<int32_t>(field), step))
                return failed;
            break;
        }
        case StepKind::val1:
        case StepKind::val2:
        case StepKind::val4:
        case StepKind::val8: {
            // Relies on val1 to val8 being consecutive in StepKind: val4 is two after val1, so the
            // width is 1 << 2 = 4.
            int width = 1 << (static_cast<int>(step.kind) - static_cast<int>(StepKind::val1));
            const uint8_t* field = read_image(image, c, static_cast<uint64_t>(width));
            if (field == nullptr) return failed;
            uint64_t value = 0;
            std::memcpy(&value, field, static_cast<size_t>(width));
            // Width 8 needs its own case because shifting a 64-bit value by 64 bits is undefined.
            // For the others the mask cuts the step's value to the bytes that were read.
            uint64_t mask = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
            if (value != (static_cast<uint64_t>(step.value) & mask)) return failed;
            break;
        }
        case StepKind::push_addr:
            if (depth == max_signature_steps) return failed;
            stack[depth++] = c;
            break;
        case StepKind::pop_addr:
            if (depth == 0) return failed;
            // Only the offset comes back; the pattern cursor stays where the steps since the push
            // have left it.
            c = stack[--depth];
            break;
        case StepKind::adv_wcard:
            // advance_over_wildcards needs a cursor inside the pattern. For a text signature n is
            // 0, so any cursor but 0 fails here.
            if (k < 0 || k > n) return failed;
            k = advance_over_wildcards(pattern, k, step.value);
            if (__builtin_add_overflow(anchor, k, &c)) return failed;
            break;
        case StepKind::func_start:
            c = function_start(image, c);
            if (c < 0) return failed;
            break;
        default:
            return failed;
        }
        // Updated after each step that succeeds, so a failure reports the offset held before the
        // failing step, even when an addition has overflowed into c.
        failed.offset = c;
    }
    if (c < 0 || c >= size) return {c, false};
    return {c, true};
}

uintptr_t resolve_pattern(const GameImage& image, const PatternSignature& signature,
                          ResolveReport* report) {
    const uint64_t n = std::min<uint64_t>(signature.pattern_length, max_pattern_length);
    if (signature.rejected || n == 0) return 0;
    // The fixed entries after the first, compared once its byte is found.
    uint64_t first = n;
    uint16_t fixed_at[max_pattern_length];
    uint8_t fixed_value[max_pattern_length];
    size_t fixed = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (signature.pattern[i].wildcard != 0) continue;
        if (first == n) {
            first = i;
        } else {
            fixed_at[fixed] = static_cast<uint16_t>(i);
            fixed_value[fixed++] = signature.pattern[i].value;
        }
    }
    FirstBytes key;
    if (first < n) {
        // Equal indices tell next_candidate that there is one fixed entry and that it should
        // search for a single byte.
        key.first = key.second = first;
        key.first_value = key.second_value = signature.pattern[first].value;
        if (fixed > 0) {
            // The last fixed entry: in code it depends least on the first.
            key.second = fixed_at[fixed - 1];
            key.second_value = fixed_value[fixed - 1];
        }
    }
    Outcome outcome{report};
    for (const ImageSection& section : image.sections) {
        // Also keeps the unsigned subtraction for last from wrapping when the section is shorter
        // than the pattern.
        if (!section.executable || section.available < n) continue;
        const uint8_t* data = section.data;
        const uint64_t last = section.available - n; // the last candidate
        for (uint64_t candidate = 0; candidate <= last; ++candidate) {
            if (first < n) {
                // The search resumes at the candidate after the previous one, so overlapping
                // matches are all judged. A pattern of wildcards alone skips this and tries every
                // position.
                candidate = next_candidate(data, candidate, last, key);
                if (candidate > last) break;
            }
            const uint8_t* at = data + candidate;
            size_t i = 0;
            while (i < fixed && at[fixed_at[i]] == fixed_value[i]) ++i;
            if (i < fixed) continue;
            uint32_t anchor = section.offset + static_cast<uint32_t>(candidate);
            StepResult result = run_steps(image, signature, signature.steps.data(),
                                          steps_in_use(signature.step_count), anchor);
            if (!outcome.take(anchor, result)) return 0;
        }
    }
    return outcome.address(image);
}

uintptr_t resolve_text(const GameImage& image, const TextSignature& signature,
                       ResolveReport* report) {
    const std::vector<uint8_t> needle = anchor_text_bytes(signature);
    if (needle.empty()) return 0;

    std::vector<uint32_t> anchors;
    for (size_t s = 1; s < image.sections.size(); ++s) {
        const ImageSection& data_section = image.sections[s];
        if (data_section.executable) continue;
        find_text(data_section, needle, [&](uint32_t position) {
            if (report != nullptr) ++report->texts_found;
            uint32_t target = data_section.offset + position;
            for (size_t e = 1; e < image.sections.size(); ++e)
                if (image.sections[e].executable)
                    find_lea_references(image.sections[e], target, anchors);
        });
    }
    // Puts the anchors of all copies of the text in ascending order, the order the batch resolver
    // uses too. It decides which results a report holds when a conflict ends the loop.
    std::sort(anchors.begin(), anchors.end());

    Outcome outcome{report};
    uint64_t steps = steps_in_use(signature.step_count);
    for (uint32_t anchor : anchors) {
        // The anchor is the LEA's displacement field, not its opcode, so Adv(4) reaches the next
        // instruction.
        StepResult result = run_steps(image, empty_pattern, signature.steps.data(), steps, anchor);
        if (!outcome.take(anchor, result)) return 0;
    }
    return outcome.address(image);
}

uintptr_t resolve_signature(const GameImage& image, const SignatureEntry& entry,
                            ResolveReport* report) {
    // The pattern wins if both are set; an entry with neither gives 0.
    if (entry.pattern != nullptr) return resolve_pattern(image, *entry.pattern, report);
    if (entry.text != nullptr) return resolve_text(image, *entry.text, report);
    return 0;
}

bool is_game_code_address(const GameImage& image, uintptr_t address) {
    if (address < image.loaded_base) return false;
    uint64_t offset = address - image.loaded_base;
    if (offset >= image.image_size) return false;
    for (size_t s = 1; s < image.sections.size(); ++s) {
        const ImageSection& section = image.sections[s];
        // The size in memory counts here, not the bytes available for scanning. The end is
        // exclusive, and section 0 is never looked at.
        if (section.executable && offset >= section.offset &&
            offset - section.offset < section.virtual_size)
            return true;
    }
    return false;
}

// Signatures: constant data that tells how to find one address in the game's
// executable. They are written in the source the way a disassembly shows them,
//
//   pattern_signature("4C 8D 0D ?? ?? ?? ?? 45 8B C6", {AdvWcard(1), Rel32()})
//   text_signature("ViewAdvanceAgentView", {Adv(9), Val1(0xE8), Adv(1), Rel32()})
//
// and turned into their records while compiling: a bad byte, a pattern longer
// than 256 entries or more than 16 steps stops the build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

inline constexpr size_t max_pattern_length = 256;
inline constexpr size_t max_signature_steps = 16;

enum class StepKind : uint8_t {
    adv = 0,   // move the offset and the pattern cursor by the value
    rel32 = 1, // follow the 32-bit displacement at the offset
    text = 2,  // the displacement at the offset must lead to the text
    wtext = 3, // as text, with a UTF-16 text
    val1 = 4,  // the 1, 2, 4 or 8 bytes at the offset must equal the value
    val2 = 5,
    val4 = 6,
    val8 = 7,
    push_addr = 8,   // remember the offset
    pop_addr = 9,    // go back to the offset remembered last
    adv_wcard = 10,  // move to the value-th wildcard run after the cursor, from the anchor
    func_start = 11, // go to the start of the function around the offset
};

struct SignatureStep {
    StepKind kind = StepKind::adv;
    int64_t value = 0;
    const char* text = nullptr;          // zero-terminated, static storage
    const char16_t* wide_text = nullptr; // zero-terminated, static storage
};

// One pattern entry: a nonzero wildcard flag matches any byte.
struct PatternEntry {
    uint8_t wildcard = 0;
    uint8_t value = 0;
};

// The texts that steps name are string literals, so the record needs no store
// of its own for them.
struct PatternSignature {
    std::array<PatternEntry, max_pattern_length> pattern{};
    uint64_t pattern_length = 0;
    bool rejected = false; // never matches
    std::array<SignatureStep, max_signature_steps> steps{};
    uint64_t step_count = 0;
};

// Exactly one text is used: the wide text when set, else the narrow text.
struct TextSignature {
    const char* text = nullptr;
    const char16_t* wide_text = nullptr;
    std::array<SignatureStep, max_signature_steps> steps{};
    uint64_t step_count = 0;
};

// A named signature in a table that the checking tool walks: exactly one of
// pattern and text is set.
struct SignatureEntry {
    const char* name;
    const char* feature; // what in the module stops working without it
    const PatternSignature* pattern;
    const TextSignature* text;
};

// ---- Steps, named as a reader checks them against a disassembly ----

constexpr SignatureStep Adv(int64_t value) {
    return {StepKind::adv, value};
}
constexpr SignatureStep Rel32() {
    return {StepKind::rel32, 0};
}
constexpr SignatureStep Text(const char* text) {
    return {StepKind::text, 0, text};
}
constexpr SignatureStep WText(const char16_t* text) {
    return {StepKind::wtext, 0, nullptr, text};
}
constexpr SignatureStep Val1(uint8_t value) {
    return {StepKind::val1, value};
}
constexpr SignatureStep Val2(uint16_t value) {
    return {StepKind::val2, value};
}
constexpr SignatureStep Val4(uint32_t value) {
    return {StepKind::val4, value};
}
constexpr SignatureStep Val8(uint64_t value) {
    return {StepKind::val8, static_cast<int64_t>(value)};
}
constexpr SignatureStep PushAddr() {
    return {StepKind::push_addr, 0};
}
constexpr SignatureStep PopAddr() {
    return {StepKind::pop_addr, 0};
}
constexpr SignatureStep AdvWcard(int64_t runs) {
    return {StepKind::adv_wcard, runs};
}
constexpr SignatureStep FuncStart() {
    return {StepKind::func_start, 0};
}

// The pattern cursor after AdvWcard(runs) from cursor k, for 0 <= k <= length:
// each run skips the wildcard run that k stands in, then the fixed entries
// after it, and stops on the first entry of the next wildcard run or at the
// pattern's end.
constexpr int64_t advance_over_wildcards(const PatternSignature& pattern, int64_t k, int64_t runs) {
    auto n = static_cast<int64_t>(
        pattern.pattern_length < max_pattern_length ? pattern.pattern_length : max_pattern_length);
    auto wildcard = [&](int64_t i) {
        return pattern.pattern[static_cast<size_t>(i)].wildcard != 0;
    };
    for (int64_t run = 0; run < runs && k < n; ++run) {
        while (k < n && wildcard(k)) ++k;
        while (k < n && !wildcard(k)) ++k;
    }
    return k;
}

// ---- Building the records at compile time ----

namespace signature_detail {

// Reached only from a bad signature; in a constant evaluation it is the error.
inline void bad_signature(const char*) {}

consteval int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

consteval void put_steps(std::array<SignatureStep, max_signature_steps>& out, uint64_t& count,
                         std::initializer_list<SignatureStep> steps) {
    if (steps.size() > max_signature_steps) bad_signature("a signature has at most 16 steps");
    count = 0;
    for (const SignatureStep& step : steps) {
        if ((step.kind == StepKind::text && step.text == nullptr) ||
            (step.kind == StepKind::wtext && step.wide_text == nullptr))
            bad_signature("a text step needs its text");
        out[count++] = step;
    }
}

} // namespace signature_detail

// "48 8B ?? 05": two hexadecimal digits per byte, "??" (or "?") for a wildcard,
// entries separated by spaces.
consteval PatternSignature pattern_signature(const char* pattern,
                                             std::initializer_list<SignatureStep> steps = {}) {
    PatternSignature signature{};
    const char* p = pattern;
    for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        if (signature.pattern_length == max_pattern_length)
            signature_detail::bad_signature("a pattern has at most 256 entries");
        PatternEntry entry{};
        if (p[0] == '?') {
            entry.wildcard = 1;
            p += p[1] == '?' ? 2 : 1;
        } else {
            int high = signature_detail::hex_digit(p[0]);
            int low = high < 0 ? -1 : signature_detail::hex_digit(p[1]);
            if (high < 0 || low < 0)
                signature_detail::bad_signature("a pattern byte is two hexadecimal digits or ??");
            entry.value = static_cast<uint8_t>(high * 16 + low);
            p += 2;
        }
        if (*p != ' ' && *p != '\0')
            signature_detail::bad_signature("pattern entries are separated by spaces");
        signature.pattern[signature.pattern_length++] = entry;
    }
    if (signature.pattern_length == 0) signature_detail::bad_signature("a pattern is not empty");
    signature_detail::put_steps(signature.steps, signature.step_count, steps);
    return signature;
}

consteval TextSignature text_signature(const char* text,
                                       std::initializer_list<SignatureStep> steps = {}) {
    if (text == nullptr || *text == '\0') signature_detail::bad_signature("a text is not empty");
    TextSignature signature{};
    signature.text = text;
    signature_detail::put_steps(signature.steps, signature.step_count, steps);
    return signature;
}

consteval TextSignature wide_text_signature(const char16_t* text,
                                            std::initializer_list<SignatureStep> steps = {}) {
    if (text == nullptr || *text == u'\0') signature_detail::bad_signature("a text is not empty");
    TextSignature signature{};
    signature.wide_text = text;
    signature_detail::put_steps(signature.steps, signature.step_count, steps);
    return signature;
}

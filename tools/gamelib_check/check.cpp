/*
 * Puts the outcome of signature resolution into words. check_signatures resolves the whole list in
 * one call and hands each address with its report to the describe_resolution overload that only
 * formats; the other overload resolves a single entry first and then uses the same formatting. An
 * address of 0 means failure throughout, and the report then decides which failure is named.
 */
#include "check.h"

#include <fmt/format.h>

namespace {

// The offset is relative to the loaded base: base 0x180000000 with offset 0x2F0 gives "0x1800002F0
// (rva 0x2F0)".
std::string place(const GameImage& image, int64_t offset) {
    return fmt::format("0x{:X} (rva 0x{:X})", image.loaded_base + static_cast<uint64_t>(offset),
                       offset);
}

std::string line_name(const ModuleSignature& signature) {
    if (signature.layout_check) return fmt::format("layout check \"{}\"", signature.entry.name);
    return signature.entry.name;
}

} // namespace

std::string describe_resolution(const GameImage& image, const SignatureEntry& entry,
                                bool& resolved) {
    ResolveReport report;
    uintptr_t address = resolve_signature(image, entry, &report);
    resolved = address != 0;
    return describe_resolution(image, entry, address, report);
}

std::string describe_resolution(const GameImage& image, const SignatureEntry& entry,
                                uintptr_t address, const ResolveReport& report) {
    if (address != 0) return place(image, static_cast<int64_t>(address - image.loaded_base));
    // A conflict has matches as well, so it must be tested before the texts for missing matches
    // and failed steps; otherwise it would be reported as failed steps.
    if (report.conflict) {
        std::string text = "conflict:";
        for (size_t i = 0; i < report.results.size(); ++i)
            text += fmt::format("{} match at rva 0x{:X} gives {}", i == 0 ? "" : ";",
                                report.results[i].anchor, place(image, report.results[i].result));
        return text;
    }
    // Without a match, an entry with a text can fail at two stages: the text itself was not found,
    // or it was found but no instruction that loads it was.
    if (report.anchors == 0) {
        if (entry.text == nullptr) return "no match";
        return report.texts_found == 0 ? "no match: the text is not in the data sections"
                                       : "no match: no LEA loads the text";
    }
    return fmt::format("steps failed at every match ({} match{})", report.anchors,
                       report.anchors == 1 ? "" : "es");
}

int check_signatures(const GameImage& image, const std::vector<ModuleSignature>& signatures,
                     std::FILE* out) {
    int failed = 0;
    std::string failed_names;
    std::vector<SignatureEntry> entries;
    // Addresses and reports are read by index below, so the entries must stay in the order of
    // signatures.
    for (const ModuleSignature& signature : signatures) entries.push_back(signature.entry);
    std::vector<ResolveReport> reports;
    const std::vector<uintptr_t> addresses = resolve_signatures(image, entries, &reports);
    for (size_t i = 0; i < signatures.size(); ++i) {
        const ModuleSignature& signature = signatures[i];
        std::string result = describe_resolution(image, signature.entry, addresses[i], reports[i]);
        std::string name = line_name(signature);
        fmt::print(out, "{} ({}): {}\n", name, signature.entry.feature, result);
        if (addresses[i] == 0) {
            ++failed;
            failed_names += (failed_names.empty() ? "" : ", ") + name;
        }
    }
    int total = static_cast<int>(signatures.size());
    if (failed == 0) {
        fmt::print(out, "summary: all {} resolved\n", total);
    } else {
        // With 40 signatures of which A and B fail, this prints "38 of 40 resolved; failed: A, B".
        fmt::print(out, "summary: {} of {} resolved; failed: {}\n", total - failed, total,
                   failed_names);
    }
    return failed;
}

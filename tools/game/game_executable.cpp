#include "game_executable.h"

#include "module_signatures.h"
#include "pe_filler.h"
#include "signature_placer.h"

#include "game/signatures/bridge.h"
#include "game/image/game_image.h"

#include <algorithm>

namespace {

constexpr uint32_t code_size = 0x10000;
constexpr uint32_t own_code_size = 0x1000; // at the end of the code section
constexpr uint32_t rdata_size = 0x4000;
constexpr uint32_t data_size = 0x1000;
constexpr uint32_t tls_index_at = 0x10;   // in the data section
constexpr uint32_t variables_at = 0x100;  // the signatures' variables, 8 bytes apart
constexpr uint32_t unused_variable = 0x8; // where a load points when its variable is absent

// Signatures whose last step follows a displacement to one of the game's
// variables: the variable belongs in the data section, not beside the code.
constexpr const char* variable_signatures[] = {"main_thread_id_sig", "code_table_sig"};

struct Builder {
    PeLayout layout;
    size_t code = pe_add_section(layout, ".text", pe_code, code_size, 0xCC);
    size_t rdata = pe_add_section(layout, ".rdata", pe_rdata, rdata_size);
    size_t data = pe_add_section(layout, ".data", pe_data, data_size);
    uint32_t next_variable = variables_at;

    // The image as built so far, standing for its own running image.
    std::vector<uint8_t> file;
    GameImage image;
    bool rebuild() {
        file = pe_build(layout);
        return game_image_build(image, file.data(), file.size(), file.data(), layout.image_base);
    }
    // A displacement in the code section, at rva, that leads to target_rva.
    void point(uint32_t rva, uint32_t target_rva) {
        pe_put_rel32(layout, code, rva - layout.sections[code].rva, target_rva);
    }
};

bool fail(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return false;
}

// The first anchor that the signature resolves from, as an offset.
bool first_anchor(const GameImage& image, const SignatureEntry& entry, uint32_t& anchor) {
    ResolveReport report;
    if (resolve_signature(image, entry, &report) == 0 || report.results.empty()) return false;
    anchor = report.results.front().anchor;
    return true;
}

// The entry's steps, and the pattern they run with.
struct EntrySteps {
    const PatternSignature* pattern;
    const SignatureStep* steps;
    uint64_t count;
};
EntrySteps steps_of(const SignatureEntry& entry) {
    static const PatternSignature no_pattern{};
    if (entry.pattern)
        return {entry.pattern, entry.pattern->steps.data(), entry.pattern->step_count};
    return {&no_pattern, entry.text->steps.data(), entry.text->step_count};
}

// Where the first `count` steps leave the offset, from the signature's first anchor.
bool offset_after(Builder& b, const SignatureEntry& entry, uint64_t count, uint32_t& offset) {
    uint32_t anchor = 0;
    if (!b.rebuild() || !first_anchor(b.image, entry, anchor)) return false;
    const EntrySteps s = steps_of(entry);
    StepResult at = run_steps(b.image, *s.pattern, s.steps, count, anchor);
    offset = static_cast<uint32_t>(at.offset);
    return at.ok;
}

// Moves the variable that the signature's last step leads to into the data
// section: the displacement is where all steps but the last leave the offset.
bool move_variable(Builder& b, const SignatureEntry& entry) {
    const EntrySteps s = steps_of(entry);
    uint32_t at = 0;
    if (s.count == 0 || s.steps[s.count - 1].kind != StepKind::rel32 ||
        !offset_after(b, entry, s.count - 1, at))
        return false;
    b.point(at, pe_rva(b.layout, b.data, b.next_variable));
    b.next_variable += 8;
    return true;
}

// Changes the byte that the signature's first Val step compares, as a game
// build whose structure offset or constant moved would.
bool change_first_value(Builder& b, const SignatureEntry& entry) {
    const EntrySteps s = steps_of(entry);
    uint64_t k = 0;
    while (k < s.count && (s.steps[k].kind < StepKind::val1 || s.steps[k].kind > StepKind::val8))
        ++k;
    uint32_t at = 0;
    if (k == s.count || !offset_after(b, entry, k, at)) return false;
    const PeSection& code = b.layout.sections[b.code];
    if (at < code.rva || at - code.rva >= code.bytes.size()) return false;
    const uint8_t changed = static_cast<uint8_t>(code.bytes[at - code.rva] + 1);
    pe_put(b.layout, b.code, at - code.rva, std::span<const uint8_t>(&changed, 1));
    return true;
}

// Sections of filler after the others, three quarters code and one quarter
// text, so that the file is about megabytes long.
void add_filler(Builder& b, uint32_t megabytes) {
    const uint32_t total = megabytes * 1024 * 1024;
    PeFillerRandom random;
    size_t code = pe_add_section(b.layout, ".text2", pe_code, total / 4 * 3);
    pe_fill_code(b.layout.sections[code].bytes, random, total);
    size_t text = pe_add_section(b.layout, ".rdata2", pe_rdata, total / 4);
    pe_fill_text(b.layout.sections[text].bytes, random);
}

// The TLS access function's wildcards: the load of the TLS index and the
// context's offset in the TLS block.
bool fill_tls_function(Builder& b, const GameExecutableOptions& options, uint32_t tls_index_rva) {
    const SignatureEntry entry{"tls_context_offset_sig", bridge_feature, &tls_context_offset_sig,
                               nullptr};
    uint32_t anchor = 0;
    if (!b.rebuild() || !first_anchor(b.image, entry, anchor)) return false;
    b.point(anchor + 2,
            tls_index_rva != 0 ? tls_index_rva : pe_rva(b.layout, b.data, unused_variable));
    pe_put_u32(b.layout, b.code, anchor + 16 - b.layout.sections[b.code].rva,
               options.context_offset);
    return true;
}

template <class Names>
bool listed(const Names& names, std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

} // namespace

bool build_game_executable(const GameExecutableOptions& options, GameExecutable& executable,
                           std::string* error, PeLayout* layout) {
    const std::vector<SignatureEntry> entries = module_signature_entries();
    for (const std::string& name : options.broken_signatures)
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const SignatureEntry& e) { return name == e.name; }))
            return fail(error, "the game has no signature named " + name);

    Builder b;
    executable = GameExecutable();
    if (options.tls_directory) {
        b.layout.tls_index_rva = pe_rva(b.layout, b.data, tls_index_at);
        executable.tls_index_rva = b.layout.tls_index_rva;
    }
    SignaturePlacer placer = signature_placer(b.layout, b.code, b.rdata);
    std::string errors = place_signatures(placer, entries, options.broken_signatures);
    if (!errors.empty()) return fail(error, "the game's executable: " + errors);
    if (placer.next_region > code_size - own_code_size)
        return fail(error, "the game's executable: the code section is full");

    if (!listed(options.broken_signatures, "tls_context_offset_sig") &&
        !fill_tls_function(b, options, executable.tls_index_rva))
        return fail(error, "the game's executable: the TLS access function cannot be filled in");
    for (const SignatureEntry& entry : entries)
        if (listed(variable_signatures, entry.name) &&
            !listed(options.broken_signatures, entry.name) && !move_variable(b, entry))
            return fail(error, std::string("the game's executable: the variable of ") + entry.name +
                                   " cannot be moved to the data section");

    for (const std::string& name : options.differing_signatures) {
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const SignatureEntry& e) { return name == e.name; });
        if (entry == entries.end() || listed(options.broken_signatures, name) ||
            !change_first_value(b, *entry))
            return fail(error, "the game's executable: no value of " + name + " can be changed");
    }
    if (options.filler_megabytes > 0) add_filler(b, options.filler_megabytes);

    // Everything not broken still resolves, and nothing broken does.
    if (!b.rebuild()) return fail(error, "the game's executable does not read as one");
    for (const SignatureEntry& entry : entries) {
        bool broken = listed(options.broken_signatures, entry.name) ||
                      listed(options.differing_signatures, entry.name);
        if ((resolve_signature(b.image, entry) != 0) == broken)
            return fail(error,
                        std::string("the game's executable: ") + entry.name +
                            (broken ? " resolves although it is broken" : " does not resolve"));
    }
    executable.file = std::move(b.file);
    executable.own_code_rva = pe_rva(b.layout, b.code, code_size - own_code_size);
    executable.own_code_size = own_code_size;
    if (layout) *layout = std::move(b.layout);
    return true;
}

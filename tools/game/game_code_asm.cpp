// murmelo_game_asm OUT.s: the game stand-in's executable for the Windows
// build, as an assembly file for clang's mingw target. There the program is
// the game itself, so its own file must hold every signature of the module.
// This writes the code, texts and variables of the stand-in's executable
// (game_executable.cpp, built from the module's signature tables as on Linux)
// byte for byte into the program's .text, .rdata and .data. What the linker
// decides becomes a relocation: each displacement that leads into another
// section, the TLS access function's load of the TLS index (_tls_index) and
// its context offset (the section-relative offset of murmelo_game_context, a
// real thread_local). Each function the signatures find by its start gets an
// unwind entry, as a compiled function has.
//
// A host program: the Windows build runs it while it builds.
#include "game_executable.h"
#include "module_signatures.h"
#include "pe_builder.h"

#include "game/signatures/bridge.h"
#include "game/image/game_image.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Shorter runs of one byte are written out.
constexpr uint32_t shortest_fill = 8;

struct Section {
    const PeSection* section = nullptr;
    const char* label = nullptr;
    bool contains(uint32_t rva) const {
        return rva >= section->rva && rva - section->rva < section->bytes.size();
    }
};

struct Emitter {
    std::ostringstream out;

    void line(const std::string& text) { out << text << '\n'; }
    void global(const char* name) { line(std::string("\t.globl ") + name + "\n" + name + ":"); }

    // The bytes [from, to) of the section, as .byte lines and .fill runs.
    void bytes(const std::vector<uint8_t>& data, uint32_t from, uint32_t to) {
        std::string pending;
        int in_line = 0;
        auto flush = [&] {
            if (!pending.empty()) line("\t.byte " + pending);
            pending.clear();
            in_line = 0;
        };
        for (uint32_t at = from; at < to;) {
            uint32_t run = 1;
            while (at + run < to && data[at + run] == data[at]) ++run;
            if (run >= shortest_fill) {
                flush();
                line("\t.fill " + std::to_string(run) + ", 1, " + byte(data[at]));
                at += run;
                continue;
            }
            for (uint32_t i = 0; i < run; ++i, ++at) {
                pending += (in_line ? ", " : "") + byte(data[at]);
                if (++in_line == 16) flush();
            }
        }
        flush();
    }
    static std::string byte(uint8_t value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", value);
        return text;
    }
    static std::string hex(uint64_t value) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
        return text;
    }
};

// What takes the place of the plain bytes at an RVA of the code section.
struct CodeItem {
    std::vector<std::string> before; // labels and unwind directives
    std::string field;               // a 4-byte relocated field, or empty
};

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

int fail(const std::string& why) {
    std::fprintf(stderr, "murmelo_game_asm: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: murmelo_game_asm OUT.s\n");
        return 2;
    }
    GameExecutableOptions options; // every signature, a TLS directory
    GameExecutable executable;
    PeLayout layout;
    std::string error;
    if (!build_game_executable(options, executable, &error, &layout)) return fail(error);

    Section code, rdata, data;
    for (const PeSection& section : layout.sections) {
        if (section.name == ".text") code = {&section, "murmelo_game_code"};
        if (section.name == ".rdata") rdata = {&section, "murmelo_game_rdata"};
        if (section.name == ".data") data = {&section, "murmelo_game_data"};
    }
    if (!code.section || !rdata.section || !data.section)
        return fail("the stand-in's executable lacks a .text, .rdata or .data section");

    // The TLS access function: where its context offset is.
    GameImage image;
    if (!game_image_build(image, executable.file.data(), executable.file.size(),
                          executable.file.data(), layout.image_base))
        return fail("the stand-in's executable does not read as one");
    const uintptr_t offset_at = resolve_pattern(image, tls_context_offset_sig);
    if (offset_at == 0) return fail("tls_context_offset_sig does not resolve");
    const auto context_offset_rva = static_cast<uint32_t>(offset_at - layout.image_base);
    const uint32_t context_function_rva = context_offset_rva - 16; // the pattern's start

    const uint32_t base = code.section->rva;
    std::map<uint32_t, CodeItem> items;
    items[context_offset_rva].field = ".secrel32 murmelo_game_context";
    items[context_function_rva].before.push_back(".globl murmelo_game_context_function");
    items[context_function_rva].before.push_back("murmelo_game_context_function:");
    items[executable.own_code_rva].before.push_back(".globl murmelo_game_own_code");
    items[executable.own_code_rva].before.push_back("murmelo_game_own_code:");
    int function_number = 0;
    for (const PeFunction& function : layout.functions) {
        if (!code.contains(function.begin) || function.end <= function.begin ||
            function.end - base > code.section->bytes.size())
            return fail("an unwind entry lies outside the code section");
        const std::string name = "murmelo_game_function_" + std::to_string(function_number++);
        std::vector<std::string>& begin = items[function.begin].before;
        begin.push_back(".def " + name + "; .scl 3; .type 32; .endef");
        begin.push_back(name + ":");
        begin.push_back(".seh_proc " + name);
        begin.push_back(".seh_endprologue");
        items[function.end].before.insert(items[function.end].before.begin(), ".seh_endproc");
    }
    for (const auto& [field, target] : layout.displacements) {
        if (!code.contains(field) || !code.contains(field + 3))
            return fail("a displacement outside the code section, at rva " + Emitter::hex(field));
        int32_t written;
        std::memcpy(&written, code.section->bytes.data() + (field - base), 4);
        if (int64_t{field} + 4 + written != target)
            return fail("the displacement at rva " + Emitter::hex(field) +
                        " no longer leads where it was written to");
        if (code.contains(target)) continue; // within the code, the bytes stay right
        std::string to;
        if (target == executable.tls_index_rva) {
            to = "_tls_index";
        } else {
            const Section* in = rdata.contains(target)  ? &rdata
                                : data.contains(target) ? &data
                                                        : nullptr;
            if (!in) return fail("a displacement leads outside the sections");
            to = std::string(in->label) + "+" + Emitter::hex(target - in->section->rva);
        }
        items[field].field = ".long " + to + "-.-4";
    }

    Emitter e;
    e.line("# The game stand-in's code, texts and variables for the Windows build, made");
    e.line("# by murmelo_game_asm from the module's signature tables. Generated: do not edit.");
    e.line("\t.text");
    e.line("\t.p2align 12"); // pages of its own, which the stand-in makes writable
    e.global("murmelo_game_code");
    const std::vector<uint8_t>& bytes = code.section->bytes;
    uint32_t at = 0;
    for (const auto& [rva, item] : items) {
        const uint32_t offset = rva - base;
        if (offset < at || offset > bytes.size())
            return fail("two relocated fields overlap at rva " + Emitter::hex(rva));
        e.bytes(bytes, at, offset);
        for (const std::string& directive : item.before)
            e.line(directive.back() == ':' ? directive : "\t" + directive);
        at = offset;
        if (!item.field.empty()) {
            e.line("\t" + item.field);
            at += 4;
        }
    }
    e.bytes(bytes, at, static_cast<uint32_t>(bytes.size()));
    e.global("murmelo_game_code_end");
    for (const Section* section : {&rdata, &data}) {
        e.line(section == &rdata ? "\t.section .rdata,\"dr\"" : "\t.data");
        e.line("\t.p2align 4");
        e.line(std::string(section->label) + ":");
        e.bytes(section->section->bytes, 0, static_cast<uint32_t>(section->section->bytes.size()));
    }
    if (!write_file(argv[1], e.out.str())) return fail(std::string("cannot write ") + argv[1]);
    return 0;
}

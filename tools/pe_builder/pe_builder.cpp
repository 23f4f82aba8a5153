/*
 * Turns a PeLayout into the bytes of a PE32+ executable, and lays such a file out in memory again.
 * Callers add sections first, which fixes their addresses, then write bytes, texts and
 * displacements into them by section index and offset. pe_build reads the finished layout without
 * changing it, so more can be added and the file built again. It appends a section for the
 * exception and TLS directories when the layout asks for either, works out the places in the file,
 * and then fills in headers and raw data. Writes through the section helpers are bounds-checked
 * and throw std::out_of_range.
 */
#include "pe_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// Rounds up to a multiple of alignment: with 0x1000, 0x1001 becomes 0x2000 and 0x1000 stays. The
// sum is made in 64 bits, so it does not wrap before the result is cut to 32.
uint32_t align_up(uint64_t value, uint32_t alignment) {
    return static_cast<uint32_t>((value + alignment - 1) / alignment * alignment);
}

// Copies the value's bytes as the host holds them, which is little-endian on x64. It checks no
// bounds, so the caller must know that the field fits; memcpy also allows unaligned places.
template <class T>
void put_le(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

void put_le32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    if (at + 4 > out.size()) throw std::out_of_range("pe_builder: field past the end");
    put_le(&out[at], value);
}

// Checks the whole range before handing out a pointer. Testing offset first keeps the subtraction
// from wrapping. Only raw data counts: a section of virtual size 0x3000 with 0x200 raw bytes
// refuses a write at 0x200. The pointer lasts until the section's bytes are resized.
uint8_t* section_byte(PeLayout& layout, size_t section, uint32_t offset, size_t count) {
    PeSection& s = layout.sections.at(section);
    if (offset > s.bytes.size() || count > s.bytes.size() - offset)
        throw std::out_of_range("pe_builder: write past the raw data of " + s.name);
    return s.bytes.data() + offset;
}

// The first section starts at 0x1000, which leaves the page below it to the headers. A section at
// 0x1000 of size 0x1800 ends at 0x2800, so the next one starts at 0x3000. An empty section counts
// as one byte, so that no two sections share an address.
uint32_t next_rva(const PeLayout& layout) {
    if (layout.sections.empty()) return pe_section_alignment;
    const PeSection& last = layout.sections.back();
    return align_up(uint64_t{last.rva} + std::max<uint32_t>(last.virtual_size, 1),
                    pe_section_alignment);
}

// The exception directory and the TLS directory, in one read-only section.
struct Directories {
    PeSection section;
    uint32_t exception_rva = 0, exception_size = 0;
    uint32_t tls_rva = 0;
};

// With neither functions nor a TLS index the section stays empty, which pe_build takes as the sign
// to leave it out.
Directories make_directories(const PeLayout& layout) {
    Directories d;
    if (layout.functions.empty() && layout.tls_index_rva == 0) return d;
    d.section.name = ".pdata";
    d.section.characteristics = pe_rdata;
    d.section.rva = next_rva(layout);
    std::vector<PeFunction> functions = layout.functions;
    // Windows looks functions up by binary search, so the entries must ascend by begin. Sorting a
    // copy leaves the caller's order alone.
    std::sort(functions.begin(), functions.end(),
              [](const PeFunction& a, const PeFunction& b) { return a.begin < b.begin; });
    std::vector<uint8_t>& bytes = d.section.bytes;
    if (!functions.empty()) {
        d.exception_rva = d.section.rva;
        d.exception_size = static_cast<uint32_t>(functions.size() * 12);
        bytes.resize(d.exception_size);
        for (size_t i = 0; i < functions.size(); ++i) {
            put_le32(bytes, 12 * i, functions[i].begin);
            put_le32(bytes, 12 * i + 4, functions[i].end);
            // Each entry is 12 bytes: begin, end and the address of the unwind data, which is left
            // at zero here.
            put_le32(bytes, 12 * i + 8, 0);
        }
    }
    if (layout.tls_index_rva != 0) {
        // The TLS directory follows the function entries at the next multiple of 16: three
        // functions take 36 bytes, so it starts at 48 and the section ends at 88. Its 40 bytes are
        // zero except for the field set below.
        size_t at = align_up(bytes.size(), 16);
        bytes.resize(at + 40);
        d.tls_rva = d.section.rva + static_cast<uint32_t>(at);
        // AddressOfIndex, at offset 16, holds a full virtual address and not an RVA, hence the
        // image base in the sum.
        put_le(bytes.data() + at + 16, layout.image_base + layout.tls_index_rva);
    }
    d.section.virtual_size = static_cast<uint32_t>(bytes.size());
    return d;
}

} // namespace

// The address follows from the section before, so virtual sizes should be final before another
// section is added. The new section may move the others in memory: keep the returned index, not a
// reference to a PeSection.
size_t pe_add_section(PeLayout& layout, std::string name, uint32_t characteristics, uint32_t size,
                      uint8_t fill, uint32_t raw_size) {
    PeSection section;
    section.name = std::move(name);
    section.characteristics = characteristics;
    section.rva = next_rva(layout);
    section.virtual_size = size;
    section.bytes.assign(std::min(size, raw_size), fill);
    layout.sections.push_back(std::move(section));
    return layout.sections.size() - 1;
}

// A wrong section index throws, but offset is not checked, so it may also name a byte beyond the
// raw data.
uint32_t pe_rva(const PeLayout& layout, size_t section, uint32_t offset) {
    return layout.sections.at(section).rva + offset;
}

void pe_put(PeLayout& layout, size_t section, uint32_t offset, std::span<const uint8_t> bytes) {
    std::memcpy(section_byte(layout, section, offset, bytes.size()), bytes.data(), bytes.size());
}

void pe_put_u32(PeLayout& layout, size_t section, uint32_t offset, uint32_t value) {
    put_le(section_byte(layout, section, offset, 4), value);
}

void pe_put_pattern(PeLayout& layout, size_t section, uint32_t offset, std::string_view pattern,
                    uint8_t wildcard_fill) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] == ' ') {
            ++i;
        } else if (pattern[i] == '?') {
            bytes.push_back(wildcard_fill);
            i += i + 1 < pattern.size() && pattern[i + 1] == '?' ? 2 : 1;
        } else {
            bytes.push_back(
                static_cast<uint8_t>(std::stoul(std::string(pattern.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    pe_put(layout, section, offset, bytes);
}

// The terminating zero is part of the range check, so a text that would fit only without it is
// refused.
uint32_t pe_put_text(PeLayout& layout, size_t section, uint32_t offset, std::string_view text) {
    uint8_t* at = section_byte(layout, section, offset, text.size() + 1);
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = 0;
    return pe_rva(layout, section, offset);
}

uint32_t pe_put_wide_text(PeLayout& layout, size_t section, uint32_t offset,
                          std::u16string_view text) {
    uint8_t* at = section_byte(layout, section, offset, 2 * (text.size() + 1));
    // Runs one past the last unit to write the two-byte terminator as well.
    for (size_t i = 0; i <= text.size(); ++i)
        put_le<uint16_t>(at + 2 * i, i < text.size() ? text[i] : 0);
    return pe_rva(layout, section, offset);
}

// The processor counts from the end of the 4-byte field: at RVA 0x1003 with target 0x2000 the
// value is 0x2000 - 0x1007 = 0xFF9. A target further back gives a negative number, stored as two's
// complement. The field is recorded only after the write has succeeded.
void pe_put_rel32(PeLayout& layout, size_t section, uint32_t offset, uint32_t target_rva) {
    int64_t from = int64_t{pe_rva(layout, section, offset)} + 4;
    pe_put_u32(layout, section, offset, static_cast<uint32_t>(int64_t{target_rva} - from));
    layout.displacements[pe_rva(layout, section, offset)] = target_rva;
}

uint32_t pe_put_lea(PeLayout& layout, size_t section, uint32_t offset, uint32_t target_rva,
                    uint8_t modrm) {
    const uint8_t opcode[] = {0x48, 0x8D, modrm};
    pe_put(layout, section, offset, opcode);
    // The displacement is the last part of the 7-byte instruction, so the end of the field is also
    // the address from which the processor counts.
    pe_put_rel32(layout, section, offset + 3, target_rva);
    return pe_rva(layout, section, offset + 3);
}

uint32_t pe_put_call(PeLayout& layout, size_t section, uint32_t offset, uint32_t target_rva) {
    const uint8_t opcode[] = {0xE8};
    pe_put(layout, section, offset, opcode);
    pe_put_rel32(layout, section, offset + 1, target_rva);
    return pe_rva(layout, section, offset + 1);
}

std::vector<uint8_t> pe_build(const PeLayout& layout) {
    Directories directories = make_directories(layout);
    std::vector<const PeSection*> sections;
    // These pointers stay valid because the layout is const here and directories lives until the
    // function returns.
    for (const PeSection& s : layout.sections) sections.push_back(&s);
    if (!directories.section.bytes.empty()) sections.push_back(&directories.section);

    // The section table starts at 0x188 and takes 40 bytes a section: three sections end at
    // exactly 0x200, while a fourth pushes the headers to 0x400.
    uint32_t headers_size =
        align_up(pe_section_table_at + pe_section_header_size * sections.size(), pe_file_alignment);
    uint32_t image_size = pe_section_alignment;
    std::vector<uint32_t> raw_pointers;
    uint64_t file_size = headers_size;
    for (const PeSection* s : sections) {
        raw_pointers.push_back(static_cast<uint32_t>(file_size));
        // Raw data starts at multiples of 0x200 in the file. A section without raw data takes no
        // room there.
        file_size = align_up(file_size + s->bytes.size(), pe_file_alignment);
        // Each pass replaces the value, so the last section decides the image size; this relies on
        // sections standing in ascending address order.
        image_size = align_up(uint64_t{s->rva} + std::max<uint32_t>(s->virtual_size, 1),
                              pe_section_alignment);
    }
    // Starting from zeros covers the padding and each header field not written below.
    std::vector<uint8_t> out(file_size, 0);
    if (out.size() < headers_size) throw std::logic_error("pe_builder: no room for the headers");
    out.at(0) = 'M';
    out.at(1) = 'Z';
    put_le32(out, 0x3C, pe_signature_at);
    put_le32(out, pe_signature_at, 0x00004550);

    uint8_t* file_header = out.data() + pe_file_header_at;
    put_le<uint16_t>(file_header, layout.machine);
    put_le<uint16_t>(file_header + 2, static_cast<uint16_t>(sections.size()));
    put_le<uint32_t>(file_header + 4, layout.time_date_stamp);
    put_le<uint16_t>(file_header + 16, 240);    // SizeOfOptionalHeader
    put_le<uint16_t>(file_header + 18, 0x0022); // executable, large address aware

    uint8_t* optional = out.data() + pe_optional_header_at;
    put_le<uint16_t>(optional, 0x20B);
    // An explicit entry point wins; otherwise it is the start of the first section, or 0 without
    // sections.
    uint32_t entry = layout.entry_point != 0 ? layout.entry_point
                     : sections.empty()      ? 0
                                             : sections.front()->rva;
    put_le<uint32_t>(optional + 16, entry);
    put_le<uint64_t>(optional + 24, layout.image_base);
    put_le<uint32_t>(optional + 32, pe_section_alignment);
    put_le<uint32_t>(optional + 36, pe_file_alignment);
    put_le<uint16_t>(optional + 40, 6); // operating system version
    put_le<uint16_t>(optional + 48, 6); // subsystem version
    put_le<uint32_t>(optional + 56, image_size);
    put_le<uint32_t>(optional + 60, headers_size);
    put_le<uint32_t>(optional + 64, layout.checksum);
    put_le<uint16_t>(optional + 68, 2); // Windows GUI
    put_le<uint16_t>(optional + 70, 0x8160);
    put_le<uint32_t>(optional + 108, 16); // NumberOfRvaAndSizes
    // The data directories are pairs of address and size, 8 bytes each; index 3 is the exception
    // directory and index 9 the TLS directory. A pair left at zero means there is none.
    uint8_t* directory = optional + 112;
    put_le<uint32_t>(directory + 3 * 8, directories.exception_rva);
    put_le<uint32_t>(directory + 3 * 8 + 4, directories.exception_size);
    if (directories.tls_rva != 0) {
        put_le<uint32_t>(directory + 9 * 8, directories.tls_rva);
        put_le<uint32_t>(directory + 9 * 8 + 4, 40);
    }

    for (size_t i = 0; i < sections.size(); ++i) {
        const PeSection& s = *sections[i];
        uint8_t* h = out.data() + pe_section_table_at + pe_section_header_size * i;
        // A name of eight characters fills the field without a terminator, a shorter one is padded
        // with zeros and a longer one is cut.
        std::memcpy(h, s.name.data(), std::min<size_t>(s.name.size(), 8));
        put_le<uint32_t>(h + 8, s.virtual_size);
        put_le<uint32_t>(h + 12, s.rva);
        put_le<uint32_t>(h + 16, static_cast<uint32_t>(s.bytes.size()));
        put_le<uint32_t>(h + 20, s.bytes.empty() ? 0 : raw_pointers[i]);
        put_le<uint32_t>(h + 36, s.characteristics);
        std::copy(s.bytes.begin(), s.bytes.end(), out.begin() + raw_pointers[i]);
    }
    return out;
}

bool pe_write_file(const std::string& path, std::span<const uint8_t> file) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // too, since buffered bytes may fail to reach the disk only then.
    return std::fclose(f) == 0 && written;
}

// Does no bounds check, unlike the two setters below: at + 4 must lie within the file.
uint32_t pe_get_u32(std::span<const uint8_t> file, size_t at) {
    uint32_t value;
    std::memcpy(&value, file.data() + at, 4);
    return value;
}

void pe_set_u32(std::vector<uint8_t>& file, size_t at, uint32_t value) {
    put_le32(file, at, value);
}

void pe_set_u16(std::vector<uint8_t>& file, size_t at, uint16_t value) {
    // Asks at() for the second byte, so that both must exist, and then steps back to the first.
    put_le(&file.at(at + 1) - 1, value);
}

// Goes by the header fields in the file, not by a PeLayout. Memory starts as zeros, so whatever a
// section has beyond its raw data reads as zero.
RunningImage pe_lay_out(std::span<const uint8_t> file) {
    uint32_t image_size = pe_get_u32(file, pe_optional_header_at + 56);
    uint32_t headers_size = pe_get_u32(file, pe_optional_header_at + 60);
    uint16_t count =
        static_cast<uint16_t>(file[pe_file_header_at + 2] | file[pe_file_header_at + 3] << 8);
    RunningImage running;
    running.memory.assign(image_size, 0);
    std::copy_n(file.begin(), std::min<size_t>(headers_size, file.size()), running.memory.begin());
    for (uint16_t i = 0; i < count; ++i) {
        size_t h = pe_section_table_at + pe_section_header_size * i;
        uint32_t rva = pe_get_u32(file, h + 12);
        uint32_t raw_size = pe_get_u32(file, h + 16);
        uint32_t raw_pointer = pe_get_u32(file, h + 20);
        std::copy_n(file.begin() + raw_pointer, raw_size, running.memory.begin() + rva);
    }
    return running;
}

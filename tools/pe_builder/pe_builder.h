// Small synthetic PE32+ executables for the tests, the benchmarks and the
// game stand-in: sections of code, read-only data and data, an exception
// directory, a TLS directory, and helpers that place byte patterns, texts,
// RIP-relative LEAs and calls at chosen offsets. The file can be written out
// and laid out in memory as a running image (each section at its address).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t pe_code = 0x60000020;  // code, execute, read
inline constexpr uint32_t pe_rdata = 0x40000040; // initialised data, read
inline constexpr uint32_t pe_data = 0xC0000040;  // initialised data, read, write

// Where the builder puts the headers, for tests that damage them.
inline constexpr uint32_t pe_signature_at = 0x80; // e_lfanew
inline constexpr uint32_t pe_file_header_at = pe_signature_at + 4;
inline constexpr uint32_t pe_optional_header_at = pe_file_header_at + 20;
inline constexpr uint32_t pe_section_table_at = pe_optional_header_at + 240;
inline constexpr uint32_t pe_section_header_size = 40;
inline constexpr uint32_t pe_section_alignment = 0x1000;
inline constexpr uint32_t pe_file_alignment = 0x200;

struct PeSection {
    std::string name; // at most 8 characters
    uint32_t characteristics = 0;
    uint32_t rva = 0;           // given by pe_add_section
    uint32_t virtual_size = 0;  // VirtualSize
    std::vector<uint8_t> bytes; // the raw data; its length is SizeOfRawData
};

// A function of the exception directory: [begin, end) as offsets from the image start.
struct PeFunction {
    uint32_t begin = 0;
    uint32_t end = 0;
};

struct PeLayout {
    uint16_t machine = 0x8664;
    uint64_t image_base = 0x140000000;
    uint32_t time_date_stamp = 0x65000000;
    uint32_t checksum = 0x00C0FFEE;
    uint32_t entry_point = 0; // 0: the start of the first section
    std::vector<PeSection> sections;
    // Written, sorted, into a section of their own after the others.
    std::vector<PeFunction> functions;
    // Nonzero: a TLS directory whose AddressOfIndex is image_base + this.
    uint32_t tls_index_rva = 0;
    // Every 32-bit displacement written, field RVA to target RVA (the last
    // one written at a field): what a program that places the sections
    // elsewhere must relocate.
    std::map<uint32_t, uint32_t> displacements;
};

// Adds a section after the others, filled with fill. raw_size below size
// makes the file hold only the first raw_size bytes. Returns its index.
size_t pe_add_section(PeLayout& layout, std::string name, uint32_t characteristics, uint32_t size,
                      uint8_t fill = 0, uint32_t raw_size = UINT32_MAX);

// The offset from the image start of a section's byte.
uint32_t pe_rva(const PeLayout& layout, size_t section, uint32_t offset);

void pe_put(PeLayout& layout, size_t section, uint32_t offset, std::span<const uint8_t> bytes);
void pe_put_u32(PeLayout& layout, size_t section, uint32_t offset, uint32_t value);
// A pattern text such as "48 8B ?? 05"; wildcards are written as wildcard_fill.
void pe_put_pattern(PeLayout& layout, size_t section, uint32_t offset, std::string_view pattern,
                    uint8_t wildcard_fill = 0);
// A text with its terminating zero; returns its RVA.
uint32_t pe_put_text(PeLayout& layout, size_t section, uint32_t offset, std::string_view text);
uint32_t pe_put_wide_text(PeLayout& layout, size_t section, uint32_t offset,
                          std::u16string_view text);
// The 32-bit displacement at offset that leads from the end of the field to target.
void pe_put_rel32(PeLayout& layout, size_t section, uint32_t offset, uint32_t target_rva);
// lea reg, [rip + target] (48 8D modrm disp32) at offset; returns the RVA of the displacement.
uint32_t pe_put_lea(PeLayout& layout, size_t section, uint32_t offset, uint32_t target_rva,
                    uint8_t modrm = 0x0D);
// call target (E8 rel32) at offset; returns the RVA of the displacement.
uint32_t pe_put_call(PeLayout& layout, size_t section, uint32_t offset, uint32_t target_rva);

// The executable file.
std::vector<uint8_t> pe_build(const PeLayout& layout);
bool pe_write_file(const std::string& path, std::span<const uint8_t> file);

// A built file laid out as the loader would: headers at the base, each
// section's raw data at its address, the rest zero.
struct RunningImage {
    std::vector<uint8_t> memory;
    uint64_t base() const { return reinterpret_cast<uintptr_t>(memory.data()); }
};
// Trusts the file to be one that pe_build made.
RunningImage pe_lay_out(std::span<const uint8_t> file);

// Little-endian field access in a built file, for damaging it on purpose.
uint32_t pe_get_u32(std::span<const uint8_t> file, size_t at);
void pe_set_u32(std::vector<uint8_t>& file, size_t at, uint32_t value);
void pe_set_u16(std::vector<uint8_t>& file, size_t at, uint16_t value);

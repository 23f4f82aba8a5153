// gamelib_check_make_image OUT [--omit NAME]... [--twice NAME]... [--pe32]
// Writes a small executable that holds every signature of the module, for
// trying gamelib_check: --omit leaves one out, --twice places one a second
// time so that its two matches disagree, --pe32 marks the headers as those of
// a 32-bit executable (PE32 magic, i386 machine).
#include "module_signatures.h"
#include "signature_placer.h"

#include <cstring>
#include <fmt/format.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: gamelib_check_make_image OUT [--omit NAME]... [--twice NAME]... "
                           "[--pe32]\n");
        return 2;
    }
    std::vector<std::string> omit, twice;
    bool pe32 = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pe32") == 0) {
            pe32 = true;
        } else if (std::strcmp(argv[i], "--omit") == 0 && i + 1 < argc) {
            omit.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--twice") == 0 && i + 1 < argc) {
            twice.emplace_back(argv[++i]);
        } else {
            fmt::print(stderr, "gamelib_check_make_image: unknown option {}\n", argv[i]);
            return 2;
        }
    }
    PeLayout layout;
    size_t code = pe_add_section(layout, ".text", pe_code, 0x10000, 0xCC);
    size_t rdata = pe_add_section(layout, ".rdata", pe_rdata, 0x2000);
    size_t data = pe_add_section(layout, ".data", pe_data, 0x1000);
    layout.tls_index_rva = pe_rva(layout, data, 0x10);
    SignaturePlacer placer = signature_placer(layout, code, rdata);
    std::string errors = place_signatures(placer, module_signature_entries(), omit, twice);
    if (!errors.empty()) {
        fmt::print(stderr, "gamelib_check_make_image: {}", errors);
        return 1;
    }
    std::vector<uint8_t> file = pe_build(layout);
    if (pe32) {
        // The rest keeps its PE32+ layout, which still reads as a PE32
        // optional header (without data directories): the sections and the
        // signatures in them are all there, only the headers say 32-bit.
        pe_set_u16(file, pe_optional_header_at, 0x10B);
        pe_set_u16(file, pe_file_header_at, 0x14C);
    }
    if (!pe_write_file(argv[1], file)) {
        fmt::print(stderr, "gamelib_check_make_image: cannot write {}\n", argv[1]);
        return 1;
    }
    return 0;
}

// gamelib_check_make_image OUT [--omit NAME]... [--twice NAME]...
// Writes a small executable that holds every signature of the module, for
// trying gamelib_check: --omit leaves one out, --twice places one a second
// time so that its two matches disagree.
#include "module_signatures.h"
#include "signature_placer.h"

#include <cstring>
#include <fmt/format.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr,
                   "usage: gamelib_check_make_image OUT [--omit NAME]... [--twice NAME]...\n");
        return 2;
    }
    std::vector<std::string> omit, twice;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--omit") == 0) {
            omit.emplace_back(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--twice") == 0) {
            twice.emplace_back(argv[i + 1]);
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
    if (!pe_write_file(argv[1], pe_build(layout))) {
        fmt::print(stderr, "gamelib_check_make_image: cannot write {}\n", argv[1]);
        return 1;
    }
    return 0;
}

// Writes into a PeLayout the code and texts that make signatures resolve: for
// each signature a fresh region of the code section holds the pattern (or a
// LEA of the text), and the bytes its steps check, the displacements they
// follow, the texts they compare and the functions they look up are written
// to fit. What a signature leaves open keeps the section's filler.
#pragma once

#include "pe_builder.h"

#include "game/image/signature.h"

#include <map>
#include <string>
#include <vector>

struct SignaturePlacer {
    PeLayout* layout = nullptr;
    size_t code = 0;                                // section that receives the regions
    size_t rdata = 0;                               // section that receives the texts
    uint32_t next_region = 0;                       // offset in the code section
    uint32_t next_text = 0;                         // offset in the text section
    std::map<std::vector<uint8_t>, uint32_t> texts; // placed texts and their RVAs
};

// Bytes of the code section that one placement owns.
inline constexpr uint32_t placement_region_size = 1024;

struct Placement {
    bool ok = false;
    uint32_t result_rva = 0; // where the signature resolves to from this placement
    std::string error;       // why it cannot be placed
};

SignaturePlacer signature_placer(PeLayout& layout, size_t code, size_t rdata,
                                 uint32_t code_start = 0, uint32_t rdata_start = 0);
Placement place_pattern_signature(SignaturePlacer& placer, const PatternSignature& signature);
Placement place_text_signature(SignaturePlacer& placer, const TextSignature& signature);
Placement place_signature(SignaturePlacer& placer, const SignatureEntry& entry);

// Places every entry that the image does not resolve yet (one placement can
// satisfy another signature too), in order, leaving out the names in omit and
// placing the names in twice a second time. Returns the errors, one a line;
// empty when all went well.
std::string place_signatures(SignaturePlacer& placer, const std::vector<SignatureEntry>& entries,
                             const std::vector<std::string>& omit = {},
                             const std::vector<std::string>& twice = {});

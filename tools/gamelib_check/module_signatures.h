// Every signature the module resolves, and the layout checks, as one list.
#pragma once

#include "game/image/signature.h"

#include <vector>

struct ModuleSignature {
    SignatureEntry entry;
    bool layout_check = false; // named by its label rather than by a signature name
};

std::vector<ModuleSignature> module_signatures();
// The same entries without the kind, for the signature placer.
std::vector<SignatureEntry> module_signature_entries();

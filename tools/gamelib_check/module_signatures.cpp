#include "module_signatures.h"

#include "game/bridge/signatures.h"
#include "game/players/signatures.h"
#include "game/ui/signatures.h"

std::vector<ModuleSignature> module_signatures() {
    std::vector<ModuleSignature> all;
    for (const SignatureEntry& entry : bridge_signatures) all.push_back({entry, false});
    for (const SignatureEntry& entry : players_signatures) all.push_back({entry, false});
    for (const SignatureEntry& entry : ui_signatures) all.push_back({entry, false});
    for (const SignatureEntry& entry : ui_layout_checks) all.push_back({entry, true});
    return all;
}

std::vector<SignatureEntry> module_signature_entries() {
    std::vector<SignatureEntry> entries;
    for (const ModuleSignature& signature : module_signatures()) entries.push_back(signature.entry);
    return entries;
}

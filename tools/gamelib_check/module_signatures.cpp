/*
 * Flattens the game's signature tables into one list in table order, marking entries as layout
 * checks when their table is the array ui_layout_checks itself, compared by address.
 */
#include "module_signatures.h"

#include "game/signatures/tables.h"

std::vector<ModuleSignature> module_signatures() {
    std::vector<ModuleSignature> all;
    for (std::span<const SignatureEntry> table : game_signature_tables)
        for (const SignatureEntry& entry : table)
            all.push_back({entry, table.data() == std::data(ui_layout_checks)});
    return all;
}

std::vector<SignatureEntry> module_signature_entries() {
    std::vector<SignatureEntry> entries;
    for (const ModuleSignature& signature : module_signatures()) entries.push_back(signature.entry);
    return entries;
}

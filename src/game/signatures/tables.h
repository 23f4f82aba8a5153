// Every signature table of the game integration as one list, so that the
// first resolution in a load scans the executable once for all of them and
// every later one is a lookup (resolve_cached).
#pragma once

#include "game/signatures/bridge.h"
#include "game/image/game_image.h"
#include "game/signatures/players.h"
#include "game/signatures/ui.h"

#include <span>

inline constexpr std::span<const SignatureEntry> game_signature_table_list[] = {
    bridge_signatures,
    players_signatures,
    ui_signatures,
    ui_layout_checks,
};
inline constexpr SignatureTables game_signature_tables = game_signature_table_list;

// What the signature resolves to in the image, from the one pass over all tables.
template <class Signature>
uintptr_t resolve_game_signature(const GameImage& image, const Signature& signature) {
    return resolve_cached(image, game_signature_tables, signature);
}

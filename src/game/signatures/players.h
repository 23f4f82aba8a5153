// Where the player positions find the game's agent views.
#pragma once

#include "game/image/signature.h"

inline constexpr const char* players_feature = "player positions";

// lea rcx, text; (5-byte instruction); call getter: the getter of the agent-view context.
inline constexpr TextSignature agent_views_sig =
    text_signature("ViewAdvanceAgentView", {Adv(9), Val1(0xE8), Adv(1), Rel32()});

// The same getter, called 29 bytes before another text is loaded.
inline constexpr TextSignature agent_views_alt_sig =
    text_signature("avContext", {Adv(-29), Val1(0xE8), Adv(1), Rel32()});

inline constexpr SignatureEntry players_signatures[] = {
    {"agent_views_sig", players_feature, nullptr, &agent_views_sig},
    {"agent_views_alt_sig", players_feature, nullptr, &agent_views_alt_sig},
};

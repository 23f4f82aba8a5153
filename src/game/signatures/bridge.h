// Where the game thread bridge finds the game's context, its main thread and
// its event dispatch. Each signature reads as the disassembly it matches.
#pragma once

#include "game/image/signature.h"

inline constexpr const char* bridge_feature = "the game thread bridge";

// mov ecx, [tls index]; mov rax, gs:[58h]; mov edx, imm32; mov rax, [rax+rcx*8];
// mov rax, [rdx+rax]; ret: the immediate is the context's offset in the TLS block.
inline constexpr PatternSignature tls_context_offset_sig = pattern_signature(
    "8B 0D ?? ?? ?? ?? 65 48 8B 04 25 58 00 00 00 BA ?? ?? ?? ?? 48 8B 04 C8 48 8B 04 02 C3",
    {AdvWcard(2)});

// The assertion's lea rdx, text; back over it to mov ecx, [s_mainThreadId].
inline constexpr TextSignature main_thread_id_sig = text_signature(
    "s_mainThreadId == threadId", {Adv(-3), Val2(0x8D48), Adv(-35), Val2(0x0D8B), Adv(2), Rel32()});

// After the assertion: mov edx, 68h within the function that adds a handler.
inline constexpr TextSignature add_handler_sig = text_signature(
    "id < arrsize(m_handler)", {Adv(16), Val1(0xBA), Adv(1), Val4(0x68), FuncStart()});

// After the assertion: shl rbx, 5 within the function that removes a handler.
inline constexpr TextSignature remove_handler_sig =
    text_signature("id < arrsize(m_handler)", {Adv(9), Val4(0x05E3C148), FuncStart()});

inline constexpr SignatureEntry bridge_signatures[] = {
    {"tls_context_offset_sig", bridge_feature, &tls_context_offset_sig, nullptr},
    {"main_thread_id_sig", bridge_feature, nullptr, &main_thread_id_sig},
    {"add_handler_sig", bridge_feature, nullptr, &add_handler_sig},
    {"remove_handler_sig", bridge_feature, nullptr, &remove_handler_sig},
};

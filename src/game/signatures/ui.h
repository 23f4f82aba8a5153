// The game's user-interface functions, and the layout checks that confirm the
// structure offsets and constants the nameplate icons rely on.
#pragma once

#include "game/image/signature.h"

inline constexpr const char* ui_feature = "nameplate icons";

// ---- Functions and addresses ----

// lea r9, floater handler; ...; mov edx, 4Eh; call
inline constexpr PatternSignature floater_handler_sig = pattern_signature(
    "4C 8D 0D ?? ?? ?? ?? 45 8B C6 48 C7 44 24 20 00 00 00 00 33 D2 E8 ?? ?? ?? ?? 45 33 C9 4C 8B "
    "C3 BA 4E 00 00 00 8B C8 E8",
    {AdvWcard(1), Rel32()});

// mov ecx, [rdi+18h]; lea r9, image handler; ...
inline constexpr PatternSignature image_handler_sig = pattern_signature(
    "8B 4F 18 4C 8D 0D ?? ?? ?? ?? 45 33 C0 48 C7 44 24 20 00 00 00 00 44 39 45 04 41 0F 95 C0 33 "
    "D2 E8",
    {AdvWcard(1), Rel32()});

// The prologue of create_frame, up to mov edx, 2E0h.
inline constexpr PatternSignature create_frame_sig = pattern_signature(
    "48 89 5C 24 10 48 89 6C 24 18 48 89 74 24 20 57 41 56 41 57 48 83 EC 20 45 33 FF BB 08 00 00 "
    "00 85 C9 4D 8B F1 41 8B E8 41 0F 45 DF 0B DA 85 C9 74 07 E8 ?? ?? ?? ?? EB 05 E8 ?? ?? ?? ?? "
    "48 8D 4C 24 ?? 89 5C 24 ?? 48 8B F8 E8 ?? ?? ?? ?? BA E0 02 00 00");

// The prologue of send_message: cmp ebx, 4Ch, then the assertion on its text.
inline constexpr PatternSignature send_message_sig = pattern_signature(
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 57 48 83 EC 20 49 8B F1 49 8B E8 8B DA 8B F9 85 "
    "C9 75 19 41 B8 ?? ?? ?? ?? 48 8D 15 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ?? E8 ?? ?? ?? ?? 83 FB ?? "
    "73 19 41 B8 ?? ?? ?? ?? 48 8D 15 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ??",
    {PushAddr(), AdvWcard(5), Val1(0x4C), AdvWcard(3), Text("msgId >= FRAME_MSG_EX"), PopAddr()});

// The prologue of set_rect with its assertion on "frameId".
inline constexpr PatternSignature set_rect_sig = pattern_signature(
    "48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 40 0F 29 74 24 30 49 8B F8 0F 29 7C 24 20 48 8B DA "
    "8B F1 85 C9 75 19 41 B8 ?? ?? ?? ?? 48 8D 15 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ?? E8 ?? ?? ?? ?? "
    "F3 0F 10 03",
    {PushAddr(), AdvWcard(3), Text("frameId"), PopAddr()});

// The prologue of set_visible: the assertion on "frameId", then mov edx, 200h.
inline constexpr PatternSignature set_visible_sig = pattern_signature(
    "48 89 5C 24 08 48 89 6C 24 10 48 89 74 24 18 57 48 83 EC 20 8B FA 8B D9 85 C9 75 19 41 B8 ?? "
    "?? ?? ?? 48 8D 15 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ?? E8 ?? ?? ?? ?? 8B CB E8 ?? ?? ?? ?? BA ?? "
    "?? ?? ??",
    {PushAddr(), AdvWcard(3), Text("frameId"), AdvWcard(3), Val4(0x200), PopAddr()});

// lea rcx, [rax+60h]; mov edx, ebx; call child_by_code; ...; mov eax, [rax+270h]
inline constexpr PatternSignature child_by_code_sig = pattern_signature(
    "85 C9 74 07 E8 ?? ?? ?? ?? EB 05 E8 ?? ?? ?? ?? 48 8D 48 60 8B D3 E8 ?? ?? ?? ?? 48 85 C0 74 "
    "0C 8B 80 70 02 00 00",
    {AdvWcard(3), Rel32()});

inline constexpr PatternSignature texture_format_sig = pattern_signature(
    "8B EA 48 8B F1 E8 ?? ?? ?? ?? 44 0F B6 46 03 44 8B F0 41 8D 48 FF 80 F9 FD 77 07 BB 1A 00 00 "
    "00",
    {AdvWcard(1), Rel32()});

inline constexpr PatternSignature texture_data_sig = pattern_signature(
    "48 89 44 24 48 8B D3 89 6C 24 20 48 8D 4C 24 48 C7 44 24 40 04 00 00 00 C7 44 24 44 04 00 00 "
    "00 E8 ?? ?? ?? ??",
    {AdvWcard(1), Rel32()});

// The assertion on "texture", then xor r9d, r9d; mov edx, 1; mov r8d, 2F000h; call make_texture.
inline constexpr PatternSignature texture_sig = pattern_signature(
    "41 B8 ?? ?? ?? ?? 48 8D 15 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ?? E8 ?? ?? ?? ?? 45 33 C9 BA ?? ?? "
    "?? ?? 41 B8 ?? ?? ?? ?? 48 8B CB E8 ?? ?? ?? ??",
    {AdvWcard(3), Text("texture"), AdvWcard(2), Val4(0x1), AdvWcard(1), Val4(0x2F000), AdvWcard(1),
     Rel32()});

// mov rax, [s_codeTable]; test al, 1; ...; the assertion on "s_codeTable.Head()".
inline constexpr PatternSignature code_table_sig = pattern_signature(
    "48 83 EC 28 48 8B 05 ?? ?? ?? ?? A8 01 75 0C 48 8B 05 ?? ?? ?? ?? 48 85 C0 75 19 41 B8 ?? ?? "
    "?? ?? 48 8D 15 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ??",
    {AdvWcard(1), PushAddr(), AdvWcard(4), Text("s_codeTable.Head()"), PopAddr(), Rel32()});

// The first ten are resolved at each start of the nameplate icons, the code
// table once per load.
inline constexpr SignatureEntry ui_signatures[] = {
    {"floater_handler_sig", ui_feature, &floater_handler_sig, nullptr},
    {"image_handler_sig", ui_feature, &image_handler_sig, nullptr},
    {"create_frame_sig", ui_feature, &create_frame_sig, nullptr},
    {"send_message_sig", ui_feature, &send_message_sig, nullptr},
    {"set_rect_sig", ui_feature, &set_rect_sig, nullptr},
    {"set_visible_sig", ui_feature, &set_visible_sig, nullptr},
    {"child_by_code_sig", ui_feature, &child_by_code_sig, nullptr},
    {"texture_format_sig", ui_feature, &texture_format_sig, nullptr},
    {"texture_data_sig", ui_feature, &texture_data_sig, nullptr},
    {"texture_sig", ui_feature, &texture_sig, nullptr},
    {"code_table_sig", ui_feature, &code_table_sig, nullptr},
};

// ---- Layout checks, in the order they are run; each passes when it resolves ----

inline constexpr PatternSignature floater_agent_check = pattern_signature(
    "48 8B DA 48 8B F9 48 39 91 ?? ?? ?? ?? 0F 84 ?? ?? ?? ?? 48 89 6C 24 ?? 4C 89 74 24 ?? 4C 89 "
    "7C 24 ?? 4C 8D B9 ?? ?? ?? ??",
    {AdvWcard(1), Val4(0xA0), AdvWcard(5), Val4(0xA0)});

inline constexpr PatternSignature floater_frame_id_check = pattern_signature(
    "48 8B D3 48 8B CF E8 ?? ?? ?? ?? 8B 4F ?? 48 8D 6F ?? BA ?? ?? ?? ?? E8 ?? ?? ?? ?? 85 C0 75",
    {AdvWcard(2), Val1(0x10), AdvWcard(1), Val1(0x10), AdvWcard(1), Val4(0x4)});

inline constexpr PatternSignature name_text_code_check = pattern_signature(
    "8B 4F 18 0F 85 ?? ?? ?? ?? BA ?? ?? ?? ?? E8 ?? ?? ?? ?? 44 8B F0 85 C0 0F 84 ?? ?? ?? ?? B9 "
    "7D C2 00 00 E8 ?? ?? ?? ?? 48 8B D8 48 85 F6 75 19 41 B8 ?? ?? ?? ?? 48 8D 15 ?? ?? ?? ?? 48 "
    "8D 0D ?? ?? ?? ??",
    {AdvWcard(2), Val4(0x4), AdvWcard(6), Text("agent")});

inline constexpr PatternSignature image_message_check = pattern_signature(
    "4C 8D 44 24 ?? 45 33 C9 BA ?? ?? ?? ?? 48 8B 0C F0 48 8B 84 24 ?? ?? ?? ?? 48 89 4C 24 ?? 48 "
    "8B 8C 24 ?? ?? ?? ?? F3 0F 10 40 04 F3 0F 10 08 F3 0F 5E 41 04 48 8B 84 24 ?? ?? ?? ?? F3 0F "
    "5E 09 F3 0F 11 44 24 ?? F3 0F 10 40 04 F3 0F 5E 41 04 F3 0F 11 4C 24 ?? F3 0F 10 08 F3 0F 5E "
    "09 8B CB F3 0F 11 44 24 ?? F2 41 0F 10 06 F2 0F 11 44 24 ?? F3 0F 11 4C 24 ?? E8",
    {AdvWcard(1), Val1(0x30), AdvWcard(1), Val4(0x4E), AdvWcard(2), Val1(0x30), AdvWcard(4),
     Val1(0x38), AdvWcard(2), Val1(0x48), AdvWcard(1), Val1(0x40)});

inline constexpr PatternSignature mip_mapping_check = pattern_signature(
    "8B 5C 24 70 F6 C3 ?? 75 24 83 3F 04 72 06 83 7F 04 04 73 19 41 B8 ?? ?? ?? ?? 48 8D 15 ?? ?? "
    "?? ?? 48 8D 0D ?? ?? ?? ??",
    {AdvWcard(1), Val1(0x20), AdvWcard(3),
     Text("(flags & GR_TEXTURE_DISABLE_MIP_MAPPING) || !CIGrTexture2dData::CheckDimsError(dims)")});

inline constexpr PatternSignature frame_relation_check = pattern_signature(
    "85 C9 74 07 E8 ?? ?? ?? ?? EB 05 E8 ?? ?? ?? ?? 48 8D 48 ?? 8B D3 E8 ?? ?? ?? ?? 48 85 C0 74 "
    "0C 8B 80 ?? ?? ?? ??",
    {AdvWcard(3), Val1(0x60), AdvWcard(2), Val4(0x270)});

inline constexpr PatternSignature floater_code_first_check = pattern_signature(
    "8B 53 08 48 8D 8B ?? ?? ?? ?? 41 B9 ?? ?? ?? ?? C7 44 24 28 ?? ?? ?? ?? 41 B8 ?? ?? ?? ?? C7 "
    "44 24 20 00 00 00 00 E8",
    {AdvWcard(4), Val4(0x30D42)});

inline constexpr PatternSignature counted_references_check = pattern_signature(
    "45 33 C9 BA 01 00 00 00 41 B8 00 F0 02 00 48 8B CB E8 ?? ?? ?? ?? 8B 53 ?? 4C 8B E0 85 D2 75 "
    "19 41 B8 ?? ?? ?? ?? 48 8D 15 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ?? E8 ?? ?? ?? ?? 48 8D 4B ??",
    {AdvWcard(2), Val1(0x8), AdvWcard(3), Text("m_refCount"), AdvWcard(2), Val1(0x8)});

// Named by the label that a failed check shows in the warning.
inline constexpr SignatureEntry ui_layout_checks[] = {
    {"NameplateFloater::agent", ui_feature, &floater_agent_check, nullptr},
    {"NameplateFloater::frame_id, NAMEPLATE_NAME_CONTROL_CODE", ui_feature, &floater_frame_id_check,
     nullptr},
    {"NAMEPLATE_NAME_TEXT_CODE", ui_feature, &name_text_code_check, nullptr},
    {"IMAGE_MESSAGE_SET, ImageMessage", ui_feature, &image_message_check, nullptr},
    {"GR_TEXTURE_DISABLE_MIP_MAPPING", ui_feature, &mip_mapping_check, nullptr},
    {"FrameChildByCodeFn's Frame::relation, Frame::id", ui_feature, &frame_relation_check, nullptr},
    {"NAMEPLATE_FLOATER_CODE_FIRST", ui_feature, &floater_code_first_check, nullptr},
    {"GrCounted::references", ui_feature, &counted_references_check, nullptr},
};

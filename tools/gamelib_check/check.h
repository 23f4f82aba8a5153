// The checking tool's work: resolve each signature with the diagnostic report
// and say, in one line each, what came of it.
#pragma once

#include "module_signatures.h"

#include "game/image/game_image.h"

#include <cstdio>
#include <string>

// "0x140001040 (rva 0x1040)", "no match", "steps failed at every match (3 matches)"
// or "conflict: ...", from the address and the report of the entry's resolution.
std::string describe_resolution(const GameImage& image, const SignatureEntry& entry,
                                uintptr_t address, const ResolveReport& report);
// The same for the entry resolved on its own; resolved tells which.
std::string describe_resolution(const GameImage& image, const SignatureEntry& entry,
                                bool& resolved);

// One line per signature, all resolved in one pass, and a summary to out;
// returns how many failed.
int check_signatures(const GameImage& image, const std::vector<ModuleSignature>& signatures,
                     std::FILE* out);

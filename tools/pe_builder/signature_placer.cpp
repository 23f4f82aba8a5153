/*
 * Writes bytes into a PeLayout so that given signatures resolve in the image built from it. Each
 * placement takes a fresh region of the code section, and a Writer replays the signature's steps
 * there, writing what each step needs to find. Texts go to the read-only section and are shared
 * between placements. The SignaturePlacer carries the next free places and the known texts from
 * one placement to the next. place_signatures drives this for a list of entries, building the
 * image and resolving against it to see which entries need placing and whether they resolve in the
 * end.
 */
#include "signature_placer.h"

#include "game/image/game_image.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

constexpr uint32_t anchor_in_region = 64;   // room for steps that look back
constexpr uint32_t targets_in_region = 512; // where followed displacements lead
// The first followed displacement leads to offset 512 of the region, the next to 528, and so on;
// steps that write more than 16 bytes at one target run into the next.
constexpr uint32_t target_spacing = 16;
// Text signatures have no byte pattern, yet Writer::apply takes one.
constexpr PatternSignature no_pattern{};

// Gives the text as it lies in memory, with its terminator; a wide unit is stored low byte first,
// so u'A' becomes 41 00. Since the terminator belongs to the key in the placer's texts, "ab" and
// "abc" are kept as separate texts.
std::vector<uint8_t> text_bytes(const SignatureStep& step) {
    std::vector<uint8_t> bytes;
    if (step.kind == StepKind::wtext) {
        for (const char16_t* unit = step.wide_text; *unit != u'\0'; ++unit) {
            bytes.push_back(static_cast<uint8_t>(*unit & 0xFF));
            bytes.push_back(static_cast<uint8_t>(*unit >> 8));
        }
        bytes.insert(bytes.end(), {0, 0});
    } else {
        bytes.assign(step.text, step.text + std::strlen(step.text) + 1);
    }
    return bytes;
}

// One placement: the bytes it has written in its region of the code section.
struct Writer {
    Writer(SignaturePlacer& placer_, uint32_t region_) : placer(placer_), region(region_) {}

    SignaturePlacer& placer;
    uint32_t region; // offset in the code section
    // Marks the bytes that this placement has fixed. The others still hold whatever the section
    // was filled with, and a step may overwrite them.
    std::vector<bool> written = std::vector<bool>(placement_region_size, false);
    uint32_t next_target = targets_in_region;
    std::string error;

    PeSection& code() { return placer.layout->sections[placer.code]; }
    uint32_t region_rva() { return code().rva + region; }

    // Offset within the region, or nothing when outside. The arithmetic is signed and 64 bits
    // wide, so an address before the region turns negative instead of wrapping.
    std::optional<uint32_t> index(int64_t rva) {
        int64_t at = rva - region_rva();
        if (at < 0 || at >= placement_region_size) return std::nullopt;
        return static_cast<uint32_t>(at);
    }
    // Keeps the first reason, since later failures often follow from it. Callers may therefore
    // ignore a false result and let finish report the error.
    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }
    bool is_written(int64_t rva) {
        auto at = index(rva);
        return at && written[*at];
    }
    // Writing the same value again is fine; a different one means that the signature's demands
    // clash. Bytes go straight into the section, so a failed placement leaves behind what it had
    // written.
    bool put(int64_t rva, uint8_t value) {
        auto at = index(rva);
        if (!at) return fail("a step reaches outside its region");
        uint8_t& byte = code().bytes[region + *at];
        if (written[*at] && byte != value)
            return fail("two steps need different bytes at one place");
        byte = value;
        written[*at] = true;
        return true;
    }
    // Low byte first: 0x1234 with width 2 becomes 34 12. Negative values arrive as two's
    // complement.
    bool put_value(int64_t rva, uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            if (!put(rva + i, static_cast<uint8_t>(value >> (8 * i)))) return false;
        return true;
    }
    // Lets callers tell a field that is free (0) from one partly or wholly fixed. Bytes outside
    // the region count as not written.
    int written_count(int64_t rva, int width) {
        int n = 0;
        for (int i = 0; i < width; ++i) n += is_written(rva + i) ? 1 : 0;
        return n;
    }
    // The field must lie in the region, as index is dereferenced unchecked. Callers make sure of
    // it by finding all four bytes written or by a successful point.
    int32_t displacement(int64_t rva) {
        int32_t d;
        std::memcpy(&d, code().bytes.data() + region + *index(rva), 4);
        return d;
    }
    // The displacement at rva leads to target: written now, or already so.
    bool point(int64_t rva, int64_t target) {
        // A field that is already whole is accepted only if it leads to target, and a partly fixed
        // one is refused. A free one is written: at RVA 0x1040 with target 0x1200 it gets 0x1200 -
        // 0x1044 = 0x1BC.
        int n = written_count(rva, 4);
        if (n == 4)
            return rva + 4 + displacement(rva) == target ||
                   fail("a displacement is fixed elsewhere");
        if (n != 0) return fail("a displacement is partly fixed");
        if (!put_value(rva, static_cast<uint64_t>(target - (rva + 4)), 4)) return false;
        // Recorded as pe_put_rel32 does, for programs that move the sections.
        placer.layout->displacements[static_cast<uint32_t>(rva)] = static_cast<uint32_t>(target);
        return true;
    }

    // Returns the address of an equal text if there is one, so that the same text is not stored
    // twice. When the section is full it returns 0 and sets error, which is what callers have to
    // check.
    uint32_t text_rva(const std::vector<uint8_t>& bytes) {
        auto known = placer.texts.find(bytes);
        if (known != placer.texts.end()) return known->second;
        PeSection& rdata = placer.layout->sections[placer.rdata];
        if (placer.next_text + bytes.size() > rdata.bytes.size()) {
            fail("the text section is full");
            return 0;
        }
        std::copy(bytes.begin(), bytes.end(), rdata.bytes.begin() + placer.next_text);
        uint32_t rva = rdata.rva + placer.next_text;
        // Rounds the length up to a multiple of 8: a text of 13 bytes takes 16.
        placer.next_text += static_cast<uint32_t>((bytes.size() + 7) / 8 * 8);
        placer.texts.emplace(bytes, rva);
        return rva;
    }

    // Runs the steps as the resolver will, writing what each needs to pass.
    std::optional<int64_t> apply(const PatternSignature& pattern, const SignatureStep* steps,
                                 uint64_t count, int64_t anchor) {
        // c is the address at which the next step works, and k the offset in the pattern that
        // adv_wcard counts from. Only adv and adv_wcard change k; following a displacement,
        // popping an address or going to the function start moves c alone.
        int64_t c = anchor, k = 0;
        std::vector<int64_t> stack;
        for (uint64_t i = 0; i < count; ++i) {
            const SignatureStep& step = steps[i];
            switch (step.kind) {
            case StepKind::adv:
                c += step.value;
                k += step.value;
                break;
            case StepKind::rel32:
                // A displacement fixed by the pattern or an earlier step is followed where it
                // leads. A free one is pointed at a new target inside the region, so that later
                // steps can write there; a partly fixed one fails in point.
                if (written_count(c, 4) != 4) {
                    if (next_target + target_spacing > placement_region_size) {
                        fail("too many displacements to follow");
                        return std::nullopt;
                    }
                    if (!point(c, region_rva() + next_target)) return std::nullopt;
                    next_target += target_spacing;
                }
                c = c + 4 + displacement(c);
                break;
            case StepKind::text:
            case StepKind::wtext: {
                uint32_t target = text_rva(text_bytes(step));
                // The error is tested first because text_rva's 0 is no usable target. c stays on
                // the displacement, so later steps continue from there.
                if (!error.empty() || !point(c, target)) return std::nullopt;
                break;
            }
            case StepKind::val1:
            case StepKind::val2:
            case StepKind::val4:
            case StepKind::val8: {
                // Relies on val1, val2, val4 and val8 being consecutive enumerators: their
                // distances 0 to 3 from val1 give widths 1, 2, 4 and 8.
                int width = 1 << (static_cast<int>(step.kind) - static_cast<int>(StepKind::val1));
                if (!put_value(c, static_cast<uint64_t>(step.value), width)) return std::nullopt;
                break;
            }
            case StepKind::push_addr:
                stack.push_back(c);
                break;
            case StepKind::pop_addr:
                if (stack.empty()) {
                    fail("PopAddr without PushAddr");
                    return std::nullopt;
                }
                c = stack.back();
                stack.pop_back();
                break;
            case StepKind::adv_wcard:
                // k equal to the pattern's length, just past its last byte, is still accepted.
                if (k < 0 || k > static_cast<int64_t>(pattern.pattern_length)) {
                    fail("AdvWcard from outside the pattern");
                    return std::nullopt;
                }
                k = advance_over_wildcards(pattern, k, step.value);
                // Counts from the anchor again, so a jump made by an earlier rel32 is dropped
                // here.
                c = anchor + k;
                break;
            case StepKind::func_start: {
                // The region is one function.
                if (!index(c)) {
                    fail("FuncStart outside its region");
                    return std::nullopt;
                }
                // pe_build puts this range into the exception directory, which gives the region a
                // function start to be found. The check below keeps a second func_start step from
                // adding the range again.
                PeFunction function{region_rva(), region_rva() + placement_region_size};
                auto& functions = placer.layout->functions;
                if (std::none_of(functions.begin(), functions.end(),
                                 [&](const PeFunction& f) { return f.begin == function.begin; }))
                    functions.push_back(function);
                c = function.begin;
                break;
            }
            }
        }
        return c;
    }
};

// The region is used up even if the placement then fails, so no two placements write to the same
// code bytes. It must fit in the raw data, because Writer indexes the bytes directly.
std::optional<uint32_t> take_region(SignaturePlacer& placer, std::string& error) {
    const PeSection& code = placer.layout->sections[placer.code];
    if (placer.next_region + placement_region_size > code.bytes.size()) {
        error = "the code section is full";
        return std::nullopt;
    }
    uint32_t region = placer.next_region;
    placer.next_region += placement_region_size;
    return region;
}

Placement finish(const Writer& writer, std::optional<int64_t> result) {
    // Looks at error as well as result, since the steps can finish although an earlier put, whose
    // result was ignored, has failed.
    if (!writer.error.empty() || !result) return {false, 0, writer.error};
    return {true, static_cast<uint32_t>(*result), ""};
}

bool listed(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What the image built so far resolves the entry to; 0 when nothing.
uintptr_t resolve_now(const PeLayout& layout, const SignatureEntry& entry) {
    // Builds the whole file anew on each call, so place_signatures takes time in proportion to
    // both the image size and the number of entries.
    std::vector<uint8_t> file = pe_build(layout);
    GameImage image;
    if (!game_image_build(image, file.data(), file.size(), file.data(), layout.image_base))
        return 0;
    return resolve_signature(image, entry);
}

} // namespace

// Keeps a pointer to the layout, which must outlive the placer. Sections are held by index, so
// adding more later does no harm. Bytes below code_start and rdata_start are left alone.
SignaturePlacer signature_placer(PeLayout& layout, size_t code, size_t rdata, uint32_t code_start,
                                 uint32_t rdata_start) {
    SignaturePlacer placer;
    placer.layout = &layout;
    placer.code = code;
    placer.rdata = rdata;
    placer.next_region = code_start;
    placer.next_text = rdata_start;
    return placer;
}

Placement place_pattern_signature(SignaturePlacer& placer, const PatternSignature& signature) {
    Placement failed;
    std::optional<uint32_t> region = take_region(placer, failed.error);
    if (!region) return failed;
    Writer writer{placer, *region};
    int64_t anchor = writer.region_rva() + anchor_in_region;
    // The fixed bytes go in before the steps run, so a step that needs something else there fails.
    // Wildcards stay unmarked, which leaves them free for displacements and values.
    for (uint64_t i = 0; i < signature.pattern_length; ++i)
        if (signature.pattern[i].wildcard == 0)
            writer.put(anchor + int64_t(i), signature.pattern[i].value);
    auto result = writer.apply(signature, signature.steps.data(), signature.step_count, anchor);
    return finish(writer, result);
}

Placement place_text_signature(SignaturePlacer& placer, const TextSignature& signature) {
    Placement failed;
    std::optional<uint32_t> region = take_region(placer, failed.error);
    if (!region) return failed;
    Writer writer{placer, *region};
    SignatureStep anchor_text =
        signature.wide_text != nullptr ? WText(signature.wide_text) : Text(signature.text);
    // The steps start at the displacement of the LEA, not at the start of the instruction.
    int64_t field = writer.region_rva() + anchor_in_region;
    uint32_t target = writer.text_rva(text_bytes(anchor_text));
    writer.put(field - 2, 0x8D);
    writer.put(field - 1, 0x0D); // lea rcx, [rip + text]
    writer.point(field, target);
    auto result = writer.apply(no_pattern, signature.steps.data(), signature.step_count, field);
    // The prefix comes last because a step may have fixed this byte to another value, which is
    // then kept.
    if (!writer.is_written(field - 3)) writer.put(field - 3, 0x48);
    return finish(writer, result);
}

Placement place_signature(SignaturePlacer& placer, const SignatureEntry& entry) {
    // The pattern wins when an entry has both.
    if (entry.pattern != nullptr) return place_pattern_signature(placer, *entry.pattern);
    if (entry.text != nullptr) return place_text_signature(placer, *entry.text);
    return {false, 0, "an entry without a signature"};
}

// Returns one line per problem and goes on after each, so an empty string means success. A name in
// both lists is omitted.
std::string place_signatures(SignaturePlacer& placer, const std::vector<SignatureEntry>& entries,
                             const std::vector<std::string>& omit,
                             const std::vector<std::string>& twice) {
    std::string errors;
    auto place = [&](const SignatureEntry& entry) {
        Placement placement = place_signature(placer, entry);
        if (!placement.ok) errors += std::string(entry.name) + ": " + placement.error + "\n";
    };
    for (const SignatureEntry& entry : entries) {
        if (listed(omit, entry.name)) continue;
        bool doubled = listed(twice, entry.name);
        // An entry that already resolves is skipped, as another copy could make it ambiguous.
        // Names in twice are placed regardless, in two regions, to produce just that.
        if (!doubled && resolve_now(*placer.layout, entry) != 0) continue;
        place(entry);
        if (doubled) place(entry);
    }
    // A later placement may have made an earlier signature ambiguous.
    for (const SignatureEntry& entry : entries) {
        // Omitted and doubled entries are not expected to resolve, so they are left out of this
        // check.
        if (listed(omit, entry.name) || listed(twice, entry.name)) continue;
        if (resolve_now(*placer.layout, entry) == 0)
            errors += std::string(entry.name) + ": does not resolve after all placements\n";
    }
    return errors;
}

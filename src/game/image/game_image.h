// The game's executable as the module reads it: the file on disk, mapped
// read-only and checked against the running image, and the resolvers that
// search it for signatures. Every byte a scan or a step looks at comes from
// the mapped file, never from the running image. Addresses are absolute (the
// running image's base plus an offset from the image start); 0 means none.
#pragma once

#include "game/image/signature.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// One entry of the section list: the header block first, then each section.
struct ImageSection {
    uint32_t offset = 0;       // VirtualAddress; 0 for the header block
    uint32_t virtual_size = 0; // VirtualSize, or SizeOfRawData when that is 0
    uint32_t available = 0;    // bytes present in the file
    const uint8_t* data = nullptr;
    bool executable = false;
    bool writable = false;
};

// A signature record and the address it resolves to (resolve_cached).
struct CachedAddress {
    const void* signature = nullptr; // the PatternSignature or TextSignature
    uintptr_t address = 0;
};

// Built once, never changed afterwards (but for the cache, which is filled
// once under its lock), so any thread may read it.
struct GameImage {
    const uint8_t* file_view = nullptr; // the whole file
    uint64_t image_size = 0;            // SizeOfImage
    uint64_t loaded_base = 0;           // the running image's base
    std::vector<ImageSection> sections;
    const uint8_t* unwind_table = nullptr; // entries of begin, end, unwind data (3 x 32 bits)
    uint64_t unwind_count = 0;
    uint32_t tls_index_offset = 0; // offset of the TLS index variable; 0 when there is none
    bool valid = false;
    uint64_t file_size = 0;      // length of the file view
    uint64_t preferred_base = 0; // ImageBase of the optional header
    uint16_t machine = 0;        // of the file header: 0x8664 for x64
    bool pe32_plus = false;      // the optional header is PE32+ (64-bit), not PE32
    bool owns_view = false;      // the view is unmapped with the image
    // What resolve_cached found, by signature address; read without the lock
    // once cache_filled is set.
    mutable std::mutex cache_lock;
    mutable std::atomic<bool> cache_filled{false};
    mutable std::vector<CachedAddress> cache;

    GameImage() = default;
    GameImage(const GameImage&) = delete;
    GameImage& operator=(const GameImage&) = delete;
    ~GameImage();
};

struct StepResult {
    int64_t offset = 0;
    bool ok = false;
};

// What one resolution saw, for the checking tool; the module passes none.
struct AnchorResult {
    uint32_t anchor = 0; // offset of the pattern match or of the LEA's displacement
    int64_t result = 0;  // offset the steps gave
    bool operator==(const AnchorResult&) const = default;
};
struct ResolveReport {
    uint64_t texts_found = 0;  // text signatures: occurrences of the text
    uint64_t anchors = 0;      // pattern matches or LEAs that load the text, as far as scanned
    uint64_t steps_failed = 0; // of those, how many the steps rejected
    bool conflict = false;     // two anchors gave different offsets; the scan stopped there
    std::vector<AnchorResult> results; // the first accepted anchors, and the conflicting one
    bool operator==(const ResolveReport&) const = default;
};

struct GameIntegration;
struct ProcessImage;
// The game integration's part that holds the image of the main module.
ProcessImage* process_image_create();
void process_image_destroy(ProcessImage* image);

// The image of the main module for this load of the module, built at the
// first call (any thread; the others wait); null when it is not a PE image
// that matches its file. Never retried.
const GameImage* game_image(GameIntegration& game);

// Maps the file and builds an image of it, checking it against the running
// image's headers at loaded_base. Null on any failure.
std::unique_ptr<GameImage> game_image_open(const std::string& file_path, uint64_t loaded_base);

// For the checking tool: an image of the file alone, which stands for its own
// running image at its preferred base.
std::unique_ptr<GameImage> game_image_open_file(const std::string& file_path);

// Builds into image from a file of file_size bytes that the caller keeps alive,
// comparing with the running image's headers at running_headers (read up to
// the file's SizeOfHeaders). False, and image not valid, on any failure.
bool game_image_build(GameImage& image, const uint8_t* file, uint64_t file_size,
                      const uint8_t* running_headers, uint64_t loaded_base);

// The n bytes at offset from the image start, from the first section entry
// (header block included) that holds all of them in the file; null otherwise.
const uint8_t* read_image(const GameImage& image, int64_t offset, uint64_t n);

uintptr_t resolve_pattern(const GameImage& image, const PatternSignature& signature,
                          ResolveReport* report = nullptr);
uintptr_t resolve_text(const GameImage& image, const TextSignature& signature,
                       ResolveReport* report = nullptr);
// A table entry, whichever its kind.
uintptr_t resolve_signature(const GameImage& image, const SignatureEntry& entry,
                            ResolveReport* report = nullptr);

// Every entry in one pass over the image: the patterns' candidates in one scan
// of the executable sections, the texts in one scan of the data sections and
// the LEAs that load them in the same scan of the executable sections. Entry
// i gives exactly what resolve_signature gives, report included (reports, when
// given, is resized to one per entry).
std::vector<uintptr_t> resolve_signatures(const GameImage& image,
                                          std::span<const SignatureEntry> entries,
                                          std::vector<ResolveReport>* reports = nullptr);

// Signature tables, such as all the tables of the module.
using SignatureTables = std::span<const std::span<const SignatureEntry>>;

// What resolve_pattern or resolve_text gives for the signature. The first call
// on an image resolves every entry of tables in one pass (any thread; the
// others wait) and keeps the results with the image; later calls look them
// up. A signature that is in none of the tables is resolved on its own, so
// every call should pass the same tables.
uintptr_t resolve_cached(const GameImage& image, SignatureTables tables,
                         const PatternSignature& signature);
uintptr_t resolve_cached(const GameImage& image, SignatureTables tables,
                         const TextSignature& signature);

// Applies the steps from the anchor offset; the pattern is the one whose match
// is the anchor (an empty one for text signatures).
StepResult run_steps(const GameImage& image, const PatternSignature& pattern,
                     const SignatureStep* steps, uint64_t step_count, int64_t anchor);

// True when the address lies in an executable section of the running image.
bool is_game_code_address(const GameImage& image, uintptr_t address);

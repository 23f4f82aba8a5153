// Resolving every signature of the module in a 64 MB synthetic executable,
// one by one, all of them one at a time, and all of them in one pass, against
// the floor set by memory bandwidth: one plain memchr pass over the same
// executable sections, measured in this run.
#include "module_signatures.h"
#include "pe_filler.h"
#include "signature_placer.h"

#include "game/image/game_image.h"
#include "memchr_floor.h"
#include "summary_reporter.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr uint32_t megabyte = 1024 * 1024;

// Building goes in a fixed order: add the sections, fill them, write the signatures over the
// filler, then serialise and parse. Filling after placing could overwrite the placed bytes.
struct Fixture {
    PeLayout layout;
    std::vector<uint8_t> file;
    GameImage image;
    std::vector<ModuleSignature> signatures = module_signatures();
    uint8_t rare_byte = 0;

    Fixture() {
        PeFillerRandom random;
        size_t rdata = pe_add_section(layout, ".rdata", pe_rdata, 14 * megabyte);
        size_t data = pe_add_section(layout, ".data", pe_data, 4 * megabyte);
        // The sections come to 14 + 4 + 46 = 64 MB, less 4096 bytes.
        size_t code = pe_add_section(layout, ".text", pe_code, 46 * megabyte - 0x1000);
        pe_fill_text(layout.sections[rdata].bytes, random);
        pe_fill_code(layout.sections[code].bytes, random, 64 * megabyte);
        layout.tls_index_rva = pe_rva(layout, data, 0x10);
        SignaturePlacer placer = signature_placer(layout, code, rdata, 23 * megabyte, 7 * megabyte);
        std::string errors = place_signatures(placer, module_signature_entries());
        // A placement error is only printed and the run goes on; a signature that does not resolve
        // then ends its own resolve_one benchmark with an error.
        if (!errors.empty()) std::fprintf(stderr, "placing the signatures: %s", errors.c_str());
        file = pe_build(layout);
        if (!game_image_build(image, file.data(), file.size(), file.data(), layout.image_base))
            std::fprintf(stderr, "the synthetic executable does not build\n");
        // Counts each byte value over the same executable bytes that the memchr pass scans.
        std::array<uint64_t, 256> counts{};
        for (const ImageSection& s : image.sections)
            if (s.executable)
                for (uint32_t i = 0; i < s.available; ++i) ++counts[s.data[i]];
        // The least frequent value makes memchr stop as seldom as possible, so the floor measures
        // scanning and not call overhead. On a tie the lowest value wins; a value that never
        // occurs counts 0 and is a valid choice.
        rare_byte =
            static_cast<uint8_t>(std::min_element(counts.begin(), counts.end()) - counts.begin());
        std::printf("synthetic executable: %.1f MB, %zu signatures\n", file.size() / 1048576.0,
                    signatures.size());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void memchr_pass(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(memchr_floor_hits(f.image, f.rare_byte));
    }
}

// The entry is held by pointer, so it must outlive the registration; it points into the signatures
// of the static fixture.
void resolve_one(benchmark::State& state, const SignatureEntry* entry) {
    Fixture& f = fixture();
    for (auto _ : state) {
        uintptr_t address = resolve_signature(f.image, *entry);
        if (address == 0) state.SkipWithError("does not resolve");
        benchmark::DoNotOptimize(address);
    }
}

// One iteration resolves the whole list, so its time compares directly with one iteration of
// resolve_all_one_pass.
void resolve_all(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        for (const ModuleSignature& s : f.signatures)
            benchmark::DoNotOptimize(resolve_signature(f.image, s.entry));
}

void resolve_all_one_pass(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<SignatureEntry> entries = module_signature_entries();
    // Worked out before the timed loop. The comparison is by position, so the single pass must
    // return its addresses in the order of the entries.
    std::vector<uintptr_t> expected;
    for (const SignatureEntry& entry : entries)
        expected.push_back(resolve_signature(f.image, entry));
    for (auto _ : state) {
        std::vector<uintptr_t> addresses = resolve_signatures(f.image, entries);
        if (addresses != expected) state.SkipWithError("differs from one at a time");
        benchmark::DoNotOptimize(addresses.data());
    }
}
} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Built here so that its cost falls in no benchmark's time.
    fixture();
    benchmark::RegisterBenchmark("memchr_pass", memchr_pass)->Unit(benchmark::kMillisecond);
    // Taken by reference because &s.entry is kept until the benchmarks run; the address of a loop
    // copy would dangle.
    for (const ModuleSignature& s : fixture().signatures)
        benchmark::RegisterBenchmark(("resolve/" + std::string(s.entry.name)).c_str(), resolve_one,
                                     &s.entry)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("resolve_all", resolve_all)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("resolve_all_one_pass", resolve_all_one_pass)
        ->Unit(benchmark::kMillisecond);
    SummaryReporter reporter([](const RunTimes& times) {
        // The floor is looked up by name, so this string must match the one registered above.
        print_ratios_to_floor(times, "memchr_pass", "as a multiple of one memchr pass");
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

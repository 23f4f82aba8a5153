// Resolving every signature of the module in a 64 MB synthetic executable,
// one by one, all of them one at a time, and all of them in one pass, against
// the floor set by memory bandwidth: one plain memchr pass over the same
// executable sections, measured in this run.
#include "module_signatures.h"
#include "signature_placer.h"

#include "game/image/game_image.h"
#include "summary_reporter.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr uint32_t megabyte = 1024 * 1024;

struct Random {
    uint64_t state = 0x9E3779B97F4A7C15;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
};

// Bytes in roughly the proportions of x64 code, where the first fixed byte of
// a pattern (48, 8B, 4C, 85 ...) is common and a byte search stops often.
void fill_code(std::vector<uint8_t>& bytes, Random& random) {
    static const std::pair<uint8_t, int> common[] = {
        {0x00, 120}, {0x48, 70}, {0x8B, 50}, {0x89, 30}, {0xCC, 30}, {0xFF, 30}, {0x24, 25},
        {0x44, 20},  {0x4C, 20}, {0x0F, 20}, {0xE8, 15}, {0x85, 15}, {0xC0, 15}, {0x8D, 15},
        {0x83, 15},  {0x01, 15}, {0x74, 10}, {0x10, 10}, {0x20, 10}, {0x08, 10}, {0xC3, 5}};
    std::array<uint8_t, 1024> table{};
    size_t n = 0;
    for (auto [value, weight] : common)
        for (int i = 0; i < weight; ++i) table[n++] = value;
    while (n < table.size()) table[n++] = static_cast<uint8_t>(random.next());
    for (uint8_t& b : bytes) b = table[random.next() % table.size()];
    // Code loads addresses with RIP-relative LEAs (48 8D modrm disp32) about
    // once in a hundred bytes, each of which a text search must look at.
    const uint8_t modrm[] = {0x05, 0x0D, 0x15, 0x1D, 0x35, 0x3D};
    for (size_t i = 0; i + 7 <= bytes.size(); i += 64 + random.next() % 72) {
        bytes[i] = 0x48, bytes[i + 1] = 0x8D, bytes[i + 2] = modrm[random.next() % 6];
        auto displacement =
            static_cast<int32_t>(random.next() % (64 * megabyte)) - 32 * int32_t{megabyte};
        std::memcpy(&bytes[i + 3], &displacement, 4);
    }
}

// Words of printable text ended by zeros, like a string table.
void fill_text(std::vector<uint8_t>& bytes, Random& random) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint64_t r = random.next();
        bytes[i] = r % 12 == 0 ? 0 : static_cast<uint8_t>(' ' + (r >> 8) % 95);
    }
}

struct Fixture {
    PeLayout layout;
    std::vector<uint8_t> file;
    GameImage image;
    std::vector<ModuleSignature> signatures = module_signatures();
    uint8_t rare_byte = 0;

    Fixture() {
        Random random;
        size_t rdata = pe_add_section(layout, ".rdata", pe_rdata, 14 * megabyte);
        size_t data = pe_add_section(layout, ".data", pe_data, 4 * megabyte);
        size_t code = pe_add_section(layout, ".text", pe_code, 46 * megabyte - 0x1000);
        fill_text(layout.sections[rdata].bytes, random);
        fill_code(layout.sections[code].bytes, random);
        layout.tls_index_rva = pe_rva(layout, data, 0x10);
        SignaturePlacer placer = signature_placer(layout, code, rdata, 23 * megabyte, 7 * megabyte);
        std::string errors = place_signatures(placer, module_signature_entries());
        if (!errors.empty()) std::fprintf(stderr, "placing the signatures: %s", errors.c_str());
        file = pe_build(layout);
        if (!game_image_build(image, file.data(), file.size(), file.data(), layout.image_base))
            std::fprintf(stderr, "the synthetic executable does not build\n");
        std::array<uint64_t, 256> counts{};
        for (const ImageSection& s : image.sections)
            if (s.executable)
                for (uint32_t i = 0; i < s.available; ++i) ++counts[s.data[i]];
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
        size_t hits = 0;
        for (const ImageSection& s : f.image.sections) {
            if (!s.executable) continue;
            const uint8_t* p = s.data;
            const uint8_t* end = s.data + s.available;
            while (p < end) {
                const void* hit = std::memchr(p, f.rare_byte, static_cast<size_t>(end - p));
                if (hit == nullptr) break;
                ++hits;
                p = static_cast<const uint8_t*>(hit) + 1;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
}

void resolve_one(benchmark::State& state, const SignatureEntry* entry) {
    Fixture& f = fixture();
    for (auto _ : state) {
        uintptr_t address = resolve_signature(f.image, *entry);
        if (address == 0) state.SkipWithError("does not resolve");
        benchmark::DoNotOptimize(address);
    }
}

void resolve_all(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        for (const ModuleSignature& s : f.signatures)
            benchmark::DoNotOptimize(resolve_signature(f.image, s.entry));
}

void resolve_all_one_pass(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<SignatureEntry> entries = module_signature_entries();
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
    fixture();
    benchmark::RegisterBenchmark("memchr_pass", memchr_pass)->Unit(benchmark::kMillisecond);
    for (const ModuleSignature& s : fixture().signatures)
        benchmark::RegisterBenchmark(("resolve/" + std::string(s.entry.name)).c_str(), resolve_one,
                                     &s.entry)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("resolve_all", resolve_all)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("resolve_all_one_pass", resolve_all_one_pass)
        ->Unit(benchmark::kMillisecond);
    SummaryReporter reporter([](const RunTimes& times) {
        print_ratios_to_floor(times, "memchr_pass", "as a multiple of one memchr pass");
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

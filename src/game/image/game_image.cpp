// Building the game image: the PE headers of the file and of the running
// image, the section list, the unwind table and the TLS index. The file may be
// anything, so every number from it is checked before it sizes or moves a read.
#include "game/image/game_image.h"

#include "game/image/little_endian.h"
#include "game/integration.h"
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint32_t scn_mem_execute = 0x20000000;
constexpr uint32_t scn_mem_write = 0x80000000;
constexpr uint64_t section_header_size = 40;
// An AMD64 exception directory entry is three 32-bit offsets (function start, function end, unwind
// data), so 12 bytes.
constexpr uint64_t unwind_entry_size = 12;
constexpr uint64_t tls_directory_size = 40;

struct DataDirectory {
    uint32_t address = 0;
    uint32_t size = 0;
};

// Values as one buffer states them. section_table points into that buffer and is good only while
// the buffer stays mapped.
struct PeHeaders {
    bool pe32_plus = false;
    uint16_t machine = 0;
    uint16_t number_of_sections = 0;
    uint32_t time_date_stamp = 0;
    uint64_t image_base = 0;
    uint32_t size_of_image = 0;
    uint32_t size_of_headers = 0;
    uint32_t checksum = 0;
    uint32_t entry_point = 0;
    uint32_t directory_count = 0;
    DataDirectory directories[16]{};
    const uint8_t* section_table = nullptr;
};

// The PE/COFF headers of a buffer of length bytes.
bool parse_pe_headers(const uint8_t* buffer, uint64_t length, PeHeaders& out) {
    if (length < 64 || load_le<uint16_t>(buffer) != 0x5A4D) return false;
    uint64_t e = load_le<uint32_t>(buffer + 60);
    // 26 bytes from e cover the 4-byte signature, the 20-byte file header and the 2-byte magic,
    // which is all that is read before the optional header's size is checked.
    if (length < e || length - e < 26 || load_le<uint32_t>(buffer + e) != 0x00004550) return false;
    const uint8_t* file_header = buffer + e + 4;
    const uint8_t* optional = buffer + e + 24;
    uint64_t optional_size = load_le<uint16_t>(file_header + 16);
    uint16_t magic = load_le<uint16_t>(optional);
    bool pe32_plus = magic == 0x20B;
    // The fixed part is 112 bytes in PE32+ and 96 in PE32; sixteen directories of 8 bytes add 128,
    // giving 240 and 224.
    uint64_t minimum = pe32_plus ? 240 : 224;
    if ((!pe32_plus && magic != 0x10B) || optional_size < minimum || length - e - 24 < minimum)
        return false;
    out.pe32_plus = pe32_plus;
    out.machine = load_le<uint16_t>(file_header);
    out.number_of_sections = load_le<uint16_t>(file_header + 2);
    out.time_date_stamp = load_le<uint32_t>(file_header + 4);
    // The section table follows the optional header's stated size, which may exceed the minimum.
    // At most 65535 headers of 40 bytes cannot overflow 64 bits, and comparing with length - table
    // keeps the whole table inside the buffer.
    uint64_t table = e + 24 + optional_size;
    uint64_t table_size = out.number_of_sections * section_header_size;
    if (table > length || table_size > length - table) return false;
    out.section_table = buffer + table;
    out.entry_point = load_le<uint32_t>(optional + 16);
    out.image_base =
        pe32_plus ? load_le<uint64_t>(optional + 24) : load_le<uint32_t>(optional + 28);
    out.size_of_image = load_le<uint32_t>(optional + 56);
    out.size_of_headers = load_le<uint32_t>(optional + 60);
    out.checksum = load_le<uint32_t>(optional + 64);
    // The minimum sizes above hold all sixteen directories.
    const uint8_t* count_field = optional + (pe32_plus ? 108 : 92);
    // The count comes from the file and also bounds the writes into directories, so it is capped
    // at that array's 16 entries.
    out.directory_count = std::min<uint32_t>(load_le<uint32_t>(count_field), 16);
    for (uint32_t i = 0; i < out.directory_count; ++i) {
        out.directories[i].address = load_le<uint32_t>(count_field + 4 + 8 * i);
        out.directories[i].size = load_le<uint32_t>(count_field + 8 + 8 * i);
    }
    return true;
}

// The headers go in first as a block at offset 0, which game_image_build later takes with
// sections.front(). A false return leaves the list partly filled, and the caller clears it.
bool build_sections(GameImage& image, const PeHeaders& headers) {
    ImageSection header_block;
    header_block.virtual_size = headers.size_of_headers;
    header_block.available = static_cast<uint32_t>(
        std::min<uint64_t>({headers.size_of_headers, image.file_size, UINT32_MAX}));
    header_block.data = image.file_view;
    image.sections.push_back(header_block);
    for (uint32_t i = 0; i < headers.number_of_sections; ++i) {
        const uint8_t* h = headers.section_table + i * section_header_size;
        uint32_t virtual_size = load_le<uint32_t>(h + 8);
        uint32_t virtual_address = load_le<uint32_t>(h + 12);
        uint32_t raw_size = load_le<uint32_t>(h + 16);
        uint32_t raw_pointer = load_le<uint32_t>(h + 20);
        uint32_t characteristics = load_le<uint32_t>(h + 36);
        ImageSection section;
        section.offset = virtual_address;
        section.virtual_size = virtual_size != 0 ? virtual_size : raw_size;
        // Only bytes that are both in the file and in the section count as available. With a
        // virtual size of 0x1000 and a raw size of 0x600, 0x600 are available; with 0x5A0 and
        // 0x600, the file's padding is cut off and 0x5A0 remain.
        section.available = std::min(section.virtual_size, raw_size);
        // The sums are made in 64 bits: a raw pointer of 0xFFFFFF00 plus 0x200 would wrap to 0x100
        // in 32 bits and pass the check.
        if (uint64_t{raw_pointer} + section.available > image.file_size ||
            uint64_t{virtual_address} + section.virtual_size > headers.size_of_image)
            return false;
        section.data = image.file_view + raw_pointer;
        section.executable = (characteristics & scn_mem_execute) != 0;
        section.writable = (characteristics & scn_mem_write) != 0;
        image.sections.push_back(section);
    }
    return true;
}

// Needs the section list already built. A missing or unreadable table does not fail the build; it
// leaves the pointer null and the count 0.
void find_unwind_table(GameImage& image, const PeHeaders& headers) {
    if (headers.machine != machine_amd64 || headers.directory_count < 4) return;
    const DataDirectory& exceptions = headers.directories[3];
    const uint8_t* table = read_image(image, exceptions.address, exceptions.size);
    if (table == nullptr || exceptions.size < unwind_entry_size) return;
    image.unwind_table = table;
    // A trailing part of an entry is dropped: 30 bytes give 2 entries.
    image.unwind_count = exceptions.size / unwind_entry_size;
}

void find_tls_index(GameImage& image, const PeHeaders& headers) {
    if (headers.machine != machine_amd64 || headers.directory_count < 10) return;
    const DataDirectory& tls = headers.directories[9];
    if (tls.size < tls_directory_size) return;
    const uint8_t* directory = read_image(image, tls.address, tls_directory_size);
    if (directory == nullptr) return;
    // The directory holds the index's address as a virtual address for the preferred base, so that
    // base is taken off: 0x140005010 with base 0x140000000 gives offset 0x5010. The offset is
    // stored only when all 4 bytes of the index lie inside the image; otherwise it stays 0.
    uint64_t address_of_index = load_le<uint64_t>(directory + 16);
    if (headers.image_base < address_of_index && headers.size_of_image >= 4 &&
        address_of_index - headers.image_base <= headers.size_of_image - 4u)
        image.tls_index_offset = static_cast<uint32_t>(address_of_index - headers.image_base);
}

// The image base is not compared, since the loader may write the actual load address into the
// running headers.
bool same_build(const PeHeaders& a, const PeHeaders& b) {
    return a.time_date_stamp == b.time_date_stamp && a.number_of_sections == b.number_of_sections &&
           a.size_of_image == b.size_of_image && a.checksum == b.checksum &&
           a.entry_point == b.entry_point;
}

// Leaves file_view, file_size and owns_view alone, so that an image whose build failed can still
// unmap its file when destroyed.
void clear(GameImage& image) {
    image.sections.clear();
    image.unwind_table = nullptr;
    image.unwind_count = 0;
    image.tls_index_offset = 0;
    image.image_size = 0;
    image.machine = 0;
    image.pe32_plus = false;
    image.valid = false;
    std::lock_guard hold(image.cache_lock);
    image.cache.clear();
    image.cache_filled.store(false, std::memory_order_release);
}

} // namespace

GameImage::~GameImage() {
    if (owns_view) platform_unmap_file({file_view, file_size});
}

// The file view is stored before the first check, so the destructor has it on every failure. valid
// is set last, once the running headers have matched.
bool game_image_build(GameImage& image, const uint8_t* file, uint64_t file_size,
                      const uint8_t* running_headers, uint64_t loaded_base) {
    clear(image);
    image.file_view = file;
    image.file_size = file_size;
    PeHeaders headers;
    if (file == nullptr || !parse_pe_headers(file, file_size, headers)) return false;
    image.image_size = headers.size_of_image;
    image.preferred_base = headers.image_base;
    image.machine = headers.machine;
    image.pe32_plus = headers.pe32_plus;
    if (!build_sections(image, headers)) {
        clear(image);
        return false;
    }
    find_unwind_table(image, headers);
    find_tls_index(image, headers);

    // The running image must be the build this file holds.
    const ImageSection& header_block = image.sections.front();
    // The file's headers are parsed a second time, now limited to the header block, so both sides
    // are judged from header bytes alone.
    PeHeaders running, file_block;
    if (running_headers == nullptr ||
        !parse_pe_headers(running_headers, header_block.virtual_size, running) ||
        !parse_pe_headers(file, header_block.available, file_block) ||
        !same_build(running, file_block)) {
        clear(image);
        return false;
    }
    image.loaded_base = loaded_base;
    image.valid = true;
    return true;
}

std::unique_ptr<GameImage> game_image_open(const std::string& file_path, uint64_t loaded_base) {
    std::optional<PlatformFileView> view = platform_map_file_read_only(file_path);
    if (!view) return nullptr;
    auto image = std::make_unique<GameImage>();
    image->owns_view = true;
    // A loaded module begins with its headers, so the load address also serves as the pointer to
    // the running headers.
    if (!game_image_build(*image, view->data, view->size,
                          reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(loaded_base)),
                          loaded_base))
        return nullptr;
    return image;
}

std::unique_ptr<GameImage> game_image_open_file(const std::string& file_path) {
    std::optional<PlatformFileView> view = platform_map_file_read_only(file_path);
    if (!view) return nullptr;
    auto image = std::make_unique<GameImage>();
    image->owns_view = true;
    // With no running image, the file's headers are compared with themselves. The base of 0 is
    // then replaced by the preferred one, so addresses come out as the file itself states them.
    if (!game_image_build(*image, view->data, view->size, view->data, 0)) return nullptr;
    image->loaded_base = image->preferred_base;
    return image;
}

// The image is built once, under the lock, and never changed after.
struct ProcessImage {
    std::mutex lock;
    // Means that the attempt was made, not that it succeeded: image may still be null.
    std::atomic<bool> built{false};
    std::unique_ptr<GameImage> image; // written once under the lock, before built
};

ProcessImage* process_image_create() {
    return new ProcessImage();
}

// Also unmaps the file, so pointers got from game_image or into its sections end here.
void process_image_destroy(ProcessImage* image) {
    delete image;
}

const GameImage* game_image(GameIntegration& game) {
    ProcessImage& process_image = *game.image;
    // The acquire pairs with the release store below, so a thread that sees built also sees the
    // finished image without taking the lock. The second check under the lock stops a thread that
    // waited there from building again.
    if (process_image.built.load(std::memory_order_acquire)) return process_image.image.get();
    std::lock_guard hold(process_image.lock);
    if (!process_image.built.load(std::memory_order_relaxed)) {
        std::optional<PlatformGameModule> module = platform_game_module();
        if (module && module->loaded_base != 0)
            process_image.image = game_image_open(module->file_path, module->loaded_base);
        // Set after a failure too: later calls then return null at once and do not map the file
        // again.
        process_image.built.store(true, std::memory_order_release);
    }
    return process_image.image.get();
}

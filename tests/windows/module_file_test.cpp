// Murmelo.dll as a player gets it: its version resource as Windows reads it,
// GetAddonDef its only export, and nothing imported but Windows' own DLLs.
// The release build runs it against the published file.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::wstring module_path() {
    std::string utf8 = MURMELO_MODULE_PATH;
    return std::wstring(utf8.begin(), utf8.end()); // an ASCII build path
}

// The file's bytes and its PE headers, read at their offsets.
struct PeFile {
    // Owns the storage that nt and the pointers from at() and text() point into, so it must stay
    // unchanged once the constructor has set nt.
    std::vector<uint8_t> bytes;
    // Stays null unless both header checks in the constructor pass. at() dereferences it
    // unchecked, so a caller tests it first.
    const IMAGE_NT_HEADERS64* nt = nullptr;

    // A file that cannot be opened leaves bytes empty and ends at the size check below, with nt
    // still null.
    explicit PeFile(const std::wstring& path) {
        std::ifstream file(path.c_str(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) return;
        auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
        // e_lfanew is signed: zero and negative values are turned away before the cast to size_t,
        // where a negative one would become a huge offset and could wrap the sum.
        if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 ||
            static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > bytes.size())
            return;
        nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
    }
    // The file bytes at an RVA, or null.
    const uint8_t* at(uint32_t rva) const {
        auto* section = IMAGE_FIRST_SECTION(nt);
        for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
            // The raw size is rounded up to the file's alignment and the virtual size is not,
            // while zero-filled data counts in the virtual size alone, so either can be the
            // larger.
            uint32_t size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + size) {
                // With a section at RVA 0x3000 whose data starts at file offset 0x1A00, RVA 0x3010
                // gives 0x1A10.
                size_t offset = section->PointerToRawData + (rva - section->VirtualAddress);
                return offset < bytes.size() ? bytes.data() + offset : nullptr;
            }
        }
        // An absent data directory has RVA 0, which lies below the first section and so ends here
        // as null.
        return nullptr;
    }
    const char* text(uint32_t rva) const { return reinterpret_cast<const char*>(at(rva)); }
};

// Looks in one string table only, the one named in the key. A string missing there comes back as
// "(none)", which then shows in the failed comparison.
std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        return L"(none)";
    // The length counts the terminating zero: "Murmelo" is reported as 8 and returned as 7
    // characters.
    return std::wstring(value, length > 0 && value[length - 1] == 0 ? length - 1 : length);
}

TEST(ModuleFile, TheVersionResourceNamesTheProduct) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(module_path().c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(module_path().c_str(), 0, size, info.data()));
    // Will point into info, not to a copy, so info has to outlive it.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The project's version, as the addon record and the user agent carry it.
    const DWORD major_minor = MAKELONG(MURMELO_VERSION_MINOR, MURMELO_VERSION_MAJOR);
    // MAKELONG takes the low word first: version 1.2.3 gives 0x00010002 above and 0x00030000 here.
    const DWORD patch = MAKELONG(0, MURMELO_VERSION_PATCH);
    const std::string text = MURMELO_VERSION_TEXT;
    EXPECT_EQ(fixed->dwFileVersionMS, major_minor);
    EXPECT_EQ(fixed->dwFileVersionLS, patch);
    EXPECT_EQ(fixed->dwProductVersionMS, major_minor);
    EXPECT_EQ(fixed->dwProductVersionLS, patch);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    // The strings are stored apart from the fixed numbers checked above, so one can be right while
    // the other is stale.
    EXPECT_EQ(version_string(info, L"FileVersion"), std::wstring(text.begin(), text.end()));
    EXPECT_EQ(version_string(info, L"ProductVersion"), std::wstring(text.begin(), text.end()));
    EXPECT_EQ(version_string(info, L"ProductName"), L"Murmelo");
    EXPECT_EQ(version_string(info, L"FileDescription"), L"Murmelo, a Nexus addon");
    EXPECT_EQ(version_string(info, L"OriginalFilename"), L"Murmelo.dll");
    EXPECT_EQ(version_string(info, L"CompanyName"), L"Tarnwick");
    const std::string copyright = MURMELO_COPYRIGHT;
    EXPECT_EQ(version_string(info, L"LegalCopyright"),
              std::wstring(copyright.begin(), copyright.end()));
}

// Parses the file's bytes instead of loading the module, so none of its code runs and each RVA has
// to go through at().
TEST(ModuleFile, ExportsGetAddonDefAloneAndImportsOnlyWindowsLibraries) {
    PeFile file(module_path());
    ASSERT_NE(file.nt, nullptr);
    EXPECT_EQ(file.nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_TRUE(file.nt->FileHeader.Characteristics & IMAGE_FILE_DLL);

    const auto& exports = file.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto* directory =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(file.at(exports.VirtualAddress));
    ASSERT_NE(directory, nullptr);
    // lld leaves the slot of ordinal 0 empty: an empty slot exports nothing.
    auto* functions = reinterpret_cast<const uint32_t*>(file.at(directory->AddressOfFunctions));
    ASSERT_NE(functions, nullptr);
    // Counting the filled slots also catches a function exported by ordinal alone, which
    // NumberOfNames would not show. The slots {0, 0x1230} count as 1.
    EXPECT_EQ(std::count_if(functions, functions + directory->NumberOfFunctions,
                            [](uint32_t rva) { return rva != 0; }),
              1);
    // Has to stop the test on failure, since names[0] is read below.
    ASSERT_EQ(directory->NumberOfNames, 1u);
    auto* names = reinterpret_cast<const uint32_t*>(file.at(directory->AddressOfNames));
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(file.text(names[0]), "GetAddonDef");

    // Every imported DLL is one of the system's own, present in the system
    // folder of any Windows: nothing for a player to install beside it.
    wchar_t system[MAX_PATH];
    // On success the length leaves out the terminating zero, so it serves directly as the string
    // length below.
    UINT system_length = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(system_length, 0u);
    const auto& imports = file.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(file.at(imports.VirtualAddress));
    ASSERT_NE(entry, nullptr);
    std::vector<std::string> imported;
    // The import table carries no count; a zeroed descriptor ends it.
    for (; entry->Name != 0; ++entry) imported.push_back(file.text(entry->Name));
    EXPECT_FALSE(imported.empty());
    const std::vector<std::string> allowed = {"kernel32.dll", "msvcrt.dll",   "user32.dll",
                                              "winhttp.dll",  "bcrypt.dll",   "ole32.dll",
                                              "ntdll.dll",    "advapi32.dll", "imm32.dll"};
    // Works on a copy, lowered to match the list, because DLL names ignore case. The cast to
    // unsigned char is needed as tolower is undefined for negative values.
    for (std::string name : imported) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
        std::wstring path =
            std::wstring(system, system_length) + L"\\" + std::wstring(name.begin(), name.end());
        // Asks only whether the file exists on the machine running the test, without loading it.
        EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << name;
    }
}

} // namespace

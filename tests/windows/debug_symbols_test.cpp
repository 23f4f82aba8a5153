// The published Murmelo.dll and the PDB kept beside it: a debugger that reads
// a player's crash dump through dbghelp (Windows' and Wine's) finds the PDB
// the module names, matches it, and gets the functions and lines from it.
#include <gtest/gtest.h>

#include <windows.h>

#include <dbghelp.h>

#include <string>

namespace {

std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

struct Symbols {
    HANDLE process = GetCurrentProcess();
    DWORD64 base = 0;
    bool ready = false;

    Symbols() {
        std::string path = MURMELO_MODULE_PATH;
        std::string folder = path.substr(0, path.find_last_of('/'));
        SymSetOptions(SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS);
        // The module's own folder alone: the PDB must be found by the name the
        // module gives, next to it, as a maintainer keeps the two.
        if (!SymInitializeW(process, widen(folder).c_str(), FALSE)) return;
        base = SymLoadModuleExW(process, nullptr, widen(path).c_str(), nullptr, 0x10000000, 0,
                                nullptr, 0);
        ready = base != 0;
    }
    ~Symbols() { SymCleanup(process); }
};

TEST(DebugSymbols, ThePdbBesideTheModuleMatchesItAndNamesFunctionsAndLines) {
    Symbols symbols;
    ASSERT_TRUE(symbols.ready) << GetLastError();

    IMAGEHLP_MODULEW64 module = {};
    module.SizeOfStruct = sizeof(module);
    ASSERT_TRUE(SymGetModuleInfoW64(symbols.process, symbols.base, &module));
    EXPECT_EQ(module.SymType, SymPdb);
    EXPECT_TRUE(module.PdbUnmatched == FALSE) << "the PDB's identity is not the module's";
    EXPECT_TRUE(module.LineNumbers);

    // A function of the module's own code, by its name, with its source line.
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    ASSERT_TRUE(SymFromName(symbols.process, "GetAddonDef", symbol));
    EXPECT_GE(symbol->Address, symbols.base);

    IMAGEHLP_LINE64 line = {};
    line.SizeOfStruct = sizeof(line);
    DWORD displacement = 0;
    ASSERT_TRUE(SymGetLineFromAddr64(symbols.process, symbol->Address, &displacement, &line));
    std::string file = line.FileName;
    for (char& c : file)
        if (c == '\\') c = '/';
    // The source folder is named /murmelo, not by the folder it was built in.
    EXPECT_NE(file.find("/murmelo/src/shell/export.cpp"), std::string::npos) << file;
    EXPECT_EQ(file.find(MURMELO_SOURCE_DIR), std::string::npos) << file;
    EXPECT_GT(line.LineNumber, 0u);
}

} // namespace

// A fresh folder under the Windows temporary folder for a test.
#pragma once

#include <windows.h>

#include <string>

// A fresh folder under the Windows temporary folder, removed with its files.
struct TempFolder {
    TempFolder() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        wchar_t name[MAX_PATH];
        // With 0 as the number, Windows picks an unused name and creates an empty file under it,
        // which must go before a folder can take that name.
        GetTempFileNameW(base, L"mmt", 0, name);
        DeleteFileW(name);
        CreateDirectoryW(name, nullptr);
        wide = name;
        // One UTF-16 unit needs at most three bytes in UTF-8.
        char utf8[MAX_PATH * 3];
        // The -1 makes the returned length count the terminating null, hence the minus one below;
        // a failure returns 0 and leaves path empty.
        int length = WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
        path = std::string(utf8, length > 0 ? length - 1 : 0);
    }
    ~TempFolder() { remove_tree(wide); }
    static void remove_tree(const std::wstring& folder) {
        WIN32_FIND_DATAW entry;
        HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = entry.cFileName;
                // Following these would recurse into the same folder or its parent; continue still
                // runs FindNextFileW.
                if (name == L"." || name == L"..") continue;
                std::wstring full = folder + L"\\" + name;
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    remove_tree(full);
                else
                    DeleteFileW(full.c_str());
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        // Removes only an empty folder, so it comes last.
        RemoveDirectoryW(folder.c_str());
    }
    std::wstring wide;
    std::string path;
};

/* A DLL that leaves a mark when it is loaded: "<its own path>.loaded". The library tests plant it beside
   a program under the name of a system DLL, to see whether the program picks it up. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[32768];
        DWORD n = GetModuleFileNameW(self, path, 32768 - 8);
        if (n > 0 && n < 32768 - 8) {
            lstrcatW(path, L".loaded");
            HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
    return TRUE;
}

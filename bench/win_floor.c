/* The floor of the Windows scan benchmark: a minimal Windows program that starts the very tool runs
 * `devprobe.exe list` made, and nothing else. Listings first, one after another; then one thread per
 * phone running that phone's runs in their order, all phones at once. Outputs go to NUL.
 *
 *   win_floor.exe <runs file> <folder of the tools>
 *
 * The runs file holds one run a line: the phone's key ("-" for a listing), a tab, then the program's name
 * and its arguments, tab-separated (UTF-8, no tabs inside arguments). Exit status 0 when every run
 * started, 1 otherwise. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define MAX_RUNS 4096
#define MAX_PHONES 256

typedef struct {
    char key[128];
    wchar_t cmd[2048];
} Run;

static Run runs[MAX_RUNS];
static int nruns;
static wchar_t tools[MAX_PATH];
static volatile LONG failures;

static void append(wchar_t* dst, size_t cap, const char* utf8, int quote) {
    wchar_t w[1024];
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w, 1024);
    if (n <= 0) w[0] = 0;
    if (quote) wcsncat(dst, L"\"", cap - wcslen(dst) - 1);
    wcsncat(dst, w, cap - wcslen(dst) - 1);
    if (quote) wcsncat(dst, L"\"", cap - wcslen(dst) - 1);
}

static void run_one(Run* r) {
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, NULL);
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    if (!CreateProcessW(NULL, r->cmd, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi)) {
        InterlockedIncrement(&failures);
    } else {
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(nul);
}

static DWORD WINAPI phone_thread(LPVOID arg) {
    const char* key = runs[(INT_PTR)arg].key;
    for (int i = 0; i < nruns; ++i)
        if (strcmp(runs[i].key, key) == 0) run_one(&runs[i]);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: win_floor.exe <runs file> <folder of the tools>\n");
        return 2;
    }
    MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, tools, MAX_PATH);
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "win_floor: cannot open %s\n", argv[1]);
        return 2;
    }
    char line[4096];
    while (nruns < MAX_RUNS && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char* save = NULL;
        char* key = strtok_s(line, "\t", &save);
        char* prog = key ? strtok_s(NULL, "\t", &save) : NULL;
        if (!prog) continue;
        Run* r = &runs[nruns++];
        snprintf(r->key, sizeof r->key, "%s", key);
        r->cmd[0] = 0;
        wcsncat(r->cmd, L"\"", 2047);
        wcsncat(r->cmd, tools, 2047 - wcslen(r->cmd));
        wcsncat(r->cmd, L"\\", 2047 - wcslen(r->cmd));
        append(r->cmd, 2048, prog, 0);
        wcsncat(r->cmd, L".exe\"", 2047 - wcslen(r->cmd));
        for (char* a; (a = strtok_s(NULL, "\t", &save));) {
            wcsncat(r->cmd, L" ", 2047 - wcslen(r->cmd));
            append(r->cmd, 2048, a, 1);
        }
    }
    fclose(f);

    for (int i = 0; i < nruns; ++i)
        if (strcmp(runs[i].key, "-") == 0) run_one(&runs[i]);
    HANDLE threads[MAX_PHONES];
    int nthreads = 0;
    for (int i = 0; i < nruns && nthreads < MAX_PHONES; ++i) {
        if (strcmp(runs[i].key, "-") == 0) continue;
        int seen = 0;
        for (int j = 0; j < i; ++j)
            if (strcmp(runs[j].key, runs[i].key) == 0) seen = 1;
        if (!seen) threads[nthreads++] = CreateThread(NULL, 0, phone_thread, (LPVOID)(INT_PTR)i, 0, NULL);
    }
    for (int i = 0; i < nthreads; ++i) {
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
    return failures ? 1 : 0;
}

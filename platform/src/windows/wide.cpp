/*
 * Converts text between UTF-8 and UTF-16 by asking each Windows call first for the length and then
 * filling a string of exactly that size. It also turns an error code into the system's message
 * text: FormatMessageW fetches the text, fill_inserts puts a name into its placeholders, and
 * trailing line breaks, blanks and periods are cut off.
 */
#include "wide.hpp"

#include <windows.h>

namespace platform::windows {

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    // With a null buffer the call only returns the length needed; on failure it returns 0, so the
    // result is empty.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

// The system's texts may hold inserts (%1 … %99, each optionally with a !format!) that the caller fills:
// "%1 is not a valid Win32 application". They are fetched without their arguments (IGNORE_INSERTS: the
// system never reads arguments it was not given), and each insert is filled with `insert` here.
std::wstring fill_inserts(std::wstring_view text, std::wstring_view insert) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Takes %1 to %99. For "%12x", j stops after "2", the insert is appended, and i = j - 1 so
        // the loop's ++i lands on "x".
        if (text[i] == L'%' && i + 1 < text.size() && text[i + 1] >= L'1' && text[i + 1] <= L'9') {
            std::size_t j = i + 2;
            if (j < text.size() && text[j] >= L'0' && text[j] <= L'9') ++j;
            // A "!" with no closing "!" is left in the text after the insert.
            if (j < text.size() && text[j] == L'!') {
                const std::size_t end = text.find(L'!', j + 1);
                if (end != std::wstring_view::npos) j = end + 1;
            }
            out.append(insert);
            i = j - 1;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::string error_text(unsigned long code) { return error_text(code, "the file"); }

std::string error_text(unsigned long code, std::string_view insert) {
    wchar_t* buf = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE from = nullptr;
    // These codes are looked up in winhttp.dll only when it is already loaded; otherwise only the
    // system's table is searched.
    if (code >= 12000 && code < 12200) {  // WinHTTP's own codes live in its module
        from = GetModuleHandleW(L"winhttp.dll");
        if (from) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
    DWORD n = FormatMessageW(flags, from, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // Language 0 lets the system choose a language when it has no English text.
    if (n == 0) n = FormatMessageW(flags, from, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) {
        const std::wstring filled = fill_inserts(std::wstring_view(buf, n), wide(insert));
        std::wstring_view w(filled);
        while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
            w.remove_suffix(1);
        text = narrow(w);
    }
    if (buf) LocalFree(buf);
    // A code with no text, or text made only of trimmed characters, becomes "error 12345".
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

std::string last_error_text() { return error_text(GetLastError()); }

}  // namespace platform::windows

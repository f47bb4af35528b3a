#pragma once
// The system interface of Windows speaks UTF-16; everything inside the programs is UTF-8. These convert at
// that boundary, and turn the system's error codes into the texts the programs show.
#include <string>
#include <string_view>

namespace platform::windows {

// UTF-8 → UTF-16. Bytes that are not UTF-8 become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 → UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's text for an error code of GetLastError() (or a WinHTTP/HRESULT code), in English where
// the system has it, without the trailing line break; "error <code>" when the system has no text. The
// places the text leaves for a name ("%1 is not a valid Win32 application") say "the file", or `insert`.
std::string error_text(unsigned long code);
std::string error_text(unsigned long code, std::string_view insert);
// error_text(GetLastError()).
std::string last_error_text();

}  // namespace platform::windows

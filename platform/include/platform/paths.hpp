#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The user's home: $HOME when set and absolute, else the password database (Windows: %USERPROFILE%, else
// the Profile known folder). nullopt when neither.
std::optional<std::string> home_dir();
// Per-user application data: $XDG_DATA_HOME when absolute, else <home>/.local/share (Windows:
// %LOCALAPPDATA% when absolute, else the LocalAppData known folder).
std::optional<std::string> local_app_data();
// The folder of the running executable (/proc/self/exe; the module's file name on Windows).
std::optional<std::string> program_dir();
// Full path of the running executable.
std::optional<std::string> program_path();
// The shared temporary folder ($TMPDIR when absolute, else /tmp; the system's temp path on Windows),
// without a trailing separator.
std::string temp_dir();

// Build-target constants: the suffix of executables ("" here), the OS and architecture names used in
// folder names and reports ("linux", "amd64").
const char* exe_suffix();
const char* target_os();
const char* target_arch();

// Path names. Separators are '/' here ('\\' and '/' on Windows).
//
// `a` and `b` joined with one separator: "a/b", "a/" + "b" → "a/b"; an empty `a` gives `b`, an empty
// `b` gives `a`. `b` is a relative name (one or more components).
std::string join(std::string_view a, std::string_view b);
std::string join(std::string_view a, std::initializer_list<std::string_view> parts);
// A name without a folder part, which the system searches for (PATH): no separator in it ('/' here;
// '\\' or '/' on Windows). Empty is no name.
bool is_bare_name(std::string_view path);
// Starts at the root ("/…" here; "C:\…", "C:/…" or "\\server\share\…" on Windows, never "C:x" or "\x").
bool is_absolute(std::string_view path);
// The folder holding `path`: what stands before its last separator; empty when there is none or only the
// root is left ("/a" → "").
std::string parent_dir(std::string_view path);
// The working folder; nullopt when it cannot be named.
std::optional<std::string> current_dir();
// `path` when absolute, else joined to the working folder (unchanged when that cannot be named).
std::string absolute_path(const std::string& path);
// `name` with the executable suffix of this platform added unless it already ends with it (in any case).
std::string with_exe_suffix(std::string_view name);

}  // namespace platform

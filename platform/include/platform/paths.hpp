#pragma once
#include <optional>
#include <string>

namespace platform {

// The user's home: $HOME when set and absolute, else the password database. nullopt when neither.
std::optional<std::string> home_dir();
// Per-user application data: $XDG_DATA_HOME when absolute, else <home>/.local/share.
std::optional<std::string> local_app_data();
// The folder of the running executable (/proc/self/exe).
std::optional<std::string> program_dir();
// Full path of the running executable.
std::optional<std::string> program_path();
// The shared temporary folder ($TMPDIR when absolute, else /tmp).
std::string temp_dir();

// Build-target constants: the suffix of executables ("" here), the OS and architecture names used in
// folder names and reports ("linux", "amd64").
const char* exe_suffix();
const char* target_os();
const char* target_arch();

// Creates `dir` (and its parents) and makes the last component private (0700). False with errno set on
// failure.
bool make_private_dir(const std::string& dir);
// Writes `data` atomically: temp file in the same folder (mode `mode`), fsync, rename. Returns the
// system's reason on failure.
std::optional<std::string> write_file_atomic(const std::string& path, const std::string& data, unsigned mode = 0600);
// Reads a whole file; nullopt with errno set on failure.
std::optional<std::string> read_file(const std::string& path);

}  // namespace platform

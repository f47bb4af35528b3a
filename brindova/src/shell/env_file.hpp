#pragma once
// The environment-file loader: `NAME=value` lines into the process environment, never overriding a
// variable the environment already holds as valid text.
//
// Syntax: blank lines and lines whose first non-blank character is "#" are skipped; a leading "export "
// is accepted; NAME is [A-Za-z_][A-Za-z0-9_.]*; blanks around "=" are allowed. A value is either
//   - unquoted: up to an unquoted " #" comment, surrounding blanks trimmed;
//   - single-quoted: taken literally up to the closing quote;
//   - double-quoted: the escapes \n \r \t \" \\ \$ are honoured.
// Only blanks or a comment may follow a quoted value. No variable substitution.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindova {

// The environment the loader reads and writes (the process environment in the program; a map in tests).
struct EnvAccess {
    std::function<std::optional<std::string>(const std::string&)> get;
    // false when the write failed.
    std::function<bool(const std::string&, const std::string&)> set;
};
// The process environment.
EnvAccess process_env();

struct EnvLoadError {
    std::string text;  // "Error parsing line: '…', error at line index: N" or the system's I/O error text
};

// Parses one line. Nothing for a blank or comment line; the error holds the zero-based index of the
// fault within the line.
struct EnvLine {
    std::string name, value;
};
std::expected<std::optional<EnvLine>, std::size_t> parse_env_line(std::string_view line);

// Loads the file at `path`. Lines before a bad line stay applied. A variable that `env` already holds as
// valid UTF-8 keeps its value. A failed environment write terminates the process (start-up only).
std::optional<EnvLoadError> load_env_file(const std::string& path, const EnvAccess& env);
// Same, from text already read (tests; the file variant reads then calls this).
std::optional<EnvLoadError> load_env_text(std::string_view text, const EnvAccess& env);

}  // namespace brindova

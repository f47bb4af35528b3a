/*
 * Applies dotenv-style text to the environment through an EnvAccess pair of getter and setter;
 * process_env binds it to the real process environment. load_env_file refuses special files and
 * reads the whole file. load_env_text splits the text into lines and checks UTF-8, and
 * parse_env_line turns each line into a name and value, or into the index where it went wrong. A
 * variable already holding valid UTF-8 is never overwritten, and failing to set one aborts
 * start-up.
 */
#include "shell/env_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace brindova {

EnvAccess process_env() {
    return {[](const std::string& n) { return platform::get_env(n.c_str()); },
            [](const std::string& n, const std::string& v) { return platform::set_env(n.c_str(), v); }};
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// A name starts with a letter or "_" and may go on with digits and ".", as in "app.LOG_1".
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// After a quoted value: only blanks, optionally followed by a comment.
bool rest_is_blank_or_comment(std::string_view line, std::size_t i, std::size_t& fault) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') return true;
    fault = i;
    return false;
}

}  // namespace

std::expected<std::optional<EnvLine>, std::size_t> parse_env_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    // Blank lines and whole-line comments give an empty optional, which the loader skips.
    if (i == line.size() || line[i] == '#') return std::optional<EnvLine>{};
    // The environment cannot hold a NUL byte: such a line is malformed, not a reason to stop the program.
    if (std::size_t nul = line.find('\0'); nul != std::string_view::npos) return std::unexpected(nul);
    // An "export " prefix is dropped. "export" directly followed by "=" is read instead as a
    // variable named export.
    if (line.substr(i, 7) == "export " || line.substr(i, 7) == "export\t") {
        i += 7;
        while (i < line.size() && is_blank(line[i])) ++i;
    }
    if (i == line.size() || !name_start(line[i])) return std::unexpected(i);
    std::size_t name_begin = i;
    while (i < line.size() && name_char(line[i])) ++i;
    EnvLine out;
    out.name = std::string(line.substr(name_begin, i - name_begin));
    while (i < line.size() && is_blank(line[i])) ++i;
    // Errors carry the index of the offending character. For example, "A B=1" fails at index 2,
    // where "=" was expected.
    if (i == line.size() || line[i] != '=') return std::unexpected(i);
    ++i;
    while (i < line.size() && is_blank(line[i])) ++i;
    // Single quotes take the text literally up to the next quote, with no escapes. A missing
    // closing quote reports the line's length.
    if (i < line.size() && line[i] == '\'') {
        std::size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return std::unexpected(line.size());
        out.value = std::string(line.substr(i + 1, close - i - 1));
        std::size_t fault = 0;
        if (!rest_is_blank_or_comment(line, close + 1, fault)) return std::unexpected(fault);
        return std::optional<EnvLine>(std::move(out));
    }
    if (i < line.size() && line[i] == '"') {
        ++i;
        for (;;) {
            if (i >= line.size()) return std::unexpected(line.size());
            char c = line[i];
            if (c == '"') break;
            if (c == '\\') {
                if (i + 1 >= line.size()) return std::unexpected(line.size());
                char e = line[i + 1];
                // Only these escapes are known, and any other one reports the index of its
                // backslash. For example, "\t" inside double quotes adds a tab character.
                switch (e) {
                    case 'n':
                        out.value.push_back('\n');
                        break;
                    case 'r':
                        out.value.push_back('\r');
                        break;
                    case 't':
                        out.value.push_back('\t');
                        break;
                    case '"':
                    case '\\':
                    case '$':
                    case '\'':
                        out.value.push_back(e);
                        break;
                    default:
                        return std::unexpected(i);
                }
                i += 2;
                continue;
            }
            out.value.push_back(c);
            ++i;
        }
        std::size_t fault = 0;
        if (!rest_is_blank_or_comment(line, i + 1, fault)) return std::unexpected(fault);
        return std::optional<EnvLine>(std::move(out));
    }
    // Unquoted: up to a " #" comment; blanks trimmed. Quotes inside an unquoted value are a fault.
    std::size_t end = line.size();
    // A "#" starts a comment only right after a blank, so "A=x#y" keeps "x#y" while "A=x #y" gives
    // "x". A "#" at the very start of the value is kept, so "A= #c" gives "#c".
    for (std::size_t j = i; j < line.size(); ++j) {
        if (line[j] == '#' && j > i && is_blank(line[j - 1])) {
            end = j;
            break;
        }
        if (line[j] == '"' || line[j] == '\'') return std::unexpected(j);
    }
    std::string_view v = line.substr(i, end - i);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    out.value = std::string(v);
    return std::optional<EnvLine>(std::move(out));
}

std::optional<EnvLoadError> load_env_text(std::string_view text, const EnvAccess& env) {
    std::size_t pos = 0;
    // The loop runs while pos <= size, so text ending in "\n" yields a final empty line, which is
    // skipped as blank.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Read line by line: the lines before one that is not UTF-8 stay applied.
        if (!platform::utf8::is_valid(line)) return EnvLoadError{"stream did not contain valid UTF-8"};
        // In CRLF text the "\r" before each "\n" is dropped before parsing.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto parsed = parse_env_line(line);
        // The first faulty line stops loading; the lines before it stay applied. The message
        // quotes the line and the character index.
        if (!parsed)
            return EnvLoadError{"Error parsing line: '" + std::string(line) +
                                "', error at line index: " + std::to_string(parsed.error())};
        if (*parsed) {
            const EnvLine& l = **parsed;
            auto current = env.get(l.name);
            // An existing variable is kept only when its value is valid UTF-8. An unset variable,
            // or one holding invalid UTF-8, takes the file's value.
            bool keep = current && platform::utf8::is_valid(*current);
            if (!keep && !env.set(l.name, l.value)) {
                // Start-up cannot go on with a half-written environment.
                std::fprintf(stderr, "failed to set environment variable `%s`\n", l.name.c_str());
                std::fflush(stderr);
                std::abort();
            }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

std::optional<EnvLoadError> load_env_file(const std::string& path, const EnvAccess& env) {
    // A FIFO or device would block or never end: only regular files (and folders, which fail to read
    // with the system's text) are opened.
    if (auto info = platform::file_info(path);
        info && info->kind != platform::FileKind::Regular && info->kind != platform::FileKind::Directory)
        return EnvLoadError{"not a regular file"};
    auto text = platform::read_file(path);
    // A read failure becomes the system's message with its numeric code appended in parentheses.
    if (!text) return EnvLoadError{text.error().message + " (os error " + std::to_string(text.error().code) + ")"};
    return load_env_text(*text, env);
}

}  // namespace brindova

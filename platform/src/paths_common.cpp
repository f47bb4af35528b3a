// The path rules both systems share, written on the system's path syntax (path_syntax.hpp).
#include <cctype>

#include "path_syntax.hpp"
#include "platform/paths.hpp"

namespace platform {

using path_syntax::is_separator;

// Puts exactly one separator between the two parts: one is added when a does not end in a
// separator, and b's leading separators are dropped, so with "/" as the separator join("a", "/b")
// and join("a/", "b") both give "a/b". An empty a returns b untouched, leading separators
// included.
std::string join(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string out(a);
    if (b.empty()) return out;
    if (!is_separator(out.back())) out.push_back(path_syntax::separator());
    while (!b.empty() && is_separator(b.front())) b.remove_prefix(1);
    out.append(b);
    return out;
}

// Folds the parts in from left to right through the two-part join, so empty parts leave the result
// unchanged.
std::string join(std::string_view a, std::initializer_list<std::string_view> parts) {
    std::string out(a);
    for (auto p : parts) out = join(out, p);
    return out;
}

// An empty path is not a bare name.
bool is_bare_name(std::string_view path) {
    if (path.empty()) return false;
    for (char c : path)
        if (is_separator(c)) return false;
    return true;
}

bool is_absolute(std::string_view path) { return path_syntax::root_length(path) > 0; }

std::string parent_dir(std::string_view path) {
    std::size_t pos = path.size();
    while (pos > 0 && !is_separator(path[pos - 1])) --pos;
    // No separator at all, as in "file", gives no parent.
    if (pos == 0) return {};
    --pos;  // the last separator
    const std::size_t root = path_syntax::root_length(path);
    // A last separator that falls inside the root gives no parent, so the root itself is never
    // returned.
    if (pos < root) return {};
    // Nothing but separators before it, and no root ("\\server" on Windows): no folder named.
    std::size_t named = 0;
    while (named < pos && is_separator(path[named])) ++named;
    if (root == 0 && named == pos) return {};
    return std::string(path.substr(0, pos));
}

std::string absolute_path(const std::string& path) {
    if (is_absolute(path)) return path;
    auto cwd = current_dir();
    // Without a known current folder, the path is returned as given, still relative.
    if (!cwd) return path;
    return join(*cwd, path);
}

std::string with_exe_suffix(std::string_view name) {
    std::string out(name);
    const std::string_view suffix = exe_suffix();
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // The suffix is compared without regard to case, so "Tool.EXE" is left as it is when the
    // suffix is ".exe"; an empty suffix always counts as present and adds nothing.
    bool has = out.size() >= suffix.size();
    for (std::size_t i = 0; has && i < suffix.size(); ++i)
        has = lower(out[out.size() - suffix.size() + i]) == lower(suffix[i]);
    if (!has) out.append(suffix);
    return out;
}

}  // namespace platform

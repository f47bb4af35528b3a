/*
 * Parses a command line against a tree of Command objects and runs the command it names. execute
 * first calls ParserInternals::find, which uses each level's flag table to tell flag values from
 * command words and walks the words down the tree, removing each word it matches. parse_flags then
 * writes values into the chosen command's flags and collects the positional words. After that come
 * the help, version and argument-count checks, the nearest persistent pre-run, the run step and a
 * final flush that turns a failed write into exit code 1. Flags are shared pointers, so a
 * persistent flag set on a descendant is the same object its declaring ancestor reads.
 */
#include "cli/parser.hpp"

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include "cli/edit_distance.hpp"
#include "cli/fd_write_buf.hpp"
#include "platform/utf8.hpp"

namespace devprobe::cli {

namespace {

// Minimum width of the name column under "Available Commands"; a longer child name widens the
// column for every row.
constexpr std::size_t kMinNamePadding = 11;

bool contains(const std::string& s, char c) { return s.find(c) != std::string::npos; }

// Also strips trailing newlines, so the final "\n" of flag_usages is dropped before usage_text
// adds its own separators.
std::string trim_trailing_space(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// The text in double quotes with backslash escapes for quotes, backslashes and control bytes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Any other control byte becomes "\x" plus two lowercase hex digits (byte 0x01
                // gives "\x01"); bytes from 0x80 up pass through unchanged, so UTF-8 text stays
                // intact.
                if (c < 0x20 || c == 0x7f) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\x";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// Only these exact spellings are accepted; anything else, such as "yes", gives nullopt, which
// set() reports as invalid syntax.
std::optional<bool> parse_bool(const std::string& v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

std::shared_ptr<Flag> find_in(const std::vector<std::shared_ptr<Flag>>& fs, const std::string& name) {
    for (const auto& f : fs)
        if (f->name == name) return f;
    return nullptr;
}
// A flag without a shorthand never matches, even when `sh` is empty.
std::shared_ptr<Flag> find_short_in(const std::vector<std::shared_ptr<Flag>>& fs, const std::string& sh) {
    for (const auto& f : fs)
        if (!f->shorthand.empty() && f->shorthand == sh) return f;
    return nullptr;
}

// True when the flag named by `name` ("--name" without dashes) takes no value of its own.
bool long_is_bool(const std::vector<std::shared_ptr<Flag>>& fs, const std::string& name) {
    // An unknown name counts as non-bool, so an unknown "--x" is assumed to take the next word.
    auto f = find_in(fs, name);
    return f && f->kind == FlagKind::Bool;
}
bool short_is_bool(const std::vector<std::shared_ptr<Flag>>& fs, const std::string& sh) {
    auto f = find_short_in(fs, sh);
    return f && f->kind == FlagKind::Bool;
}

// True when `s` is a flag that consumes the following word as its value.
bool takes_next(const std::string& s, const std::vector<std::shared_ptr<Flag>>& fs) {
    // "--name=v" never takes the next word, and neither do "-xvalue" or "-vq". Only an exact
    // two-character "-x" naming a non-bool or unknown shorthand takes it.
    if (s.starts_with("--") && !contains(s, '=') && !long_is_bool(fs, s.substr(2))) return true;
    if (s.starts_with("-") && !s.starts_with("--") && !contains(s, '=') && s.size() == 2 &&
        !short_is_bool(fs, s.substr(1)))
        return true;
    return false;
}

// The words of `args` that are neither flags nor flag values, up to "--".
std::vector<std::string> strip_flags(const std::vector<std::string>& args, const Command& c) {
    const auto fs = c.flags();
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "--") break;
        if (takes_next(s, fs)) {
            // At most one word follows, and it is this flag's value, so no command word can come
            // after it.
            if (args.size() - i - 1 <= 1) break;  // nothing but the value follows
            ++i;
            continue;
        }
        // Bool flags, "--x=y" forms and a lone "-" start with '-' and are not collected here, so
        // none of them can become a command word.
        if (!s.empty() && s[0] != '-') words.push_back(s);
    }
    return words;
}

// `args` without the first occurrence of the command word `x` (skipping flag values, stopping at "--").
std::vector<std::string> args_minus_first(const std::vector<std::string>& args, const std::string& x,
                                          const Command& c) {
    const auto fs = c.flags();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "--") break;
        // The value of a flag is skipped, so a flag value equal to `x` is left in place. For
        // example, with a string shorthand -t, ["-t","list","list"] loses only the last "list".
        if (takes_next(s, fs)) {
            ++i;
            continue;
        }
        if (!s.starts_with("-") && s == x) {
            std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            return out;
        }
    }
    // When `x` is never found, the arguments are returned unchanged.
    return args;
}

// Takes the list by value because it sorts it by name for display.
std::string flag_usages(std::vector<std::shared_ptr<Flag>> fs) {
    std::sort(fs.begin(), fs.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t maxlen = 0;
    for (const auto& f : fs) {
        // Flags without a shorthand are indented by six spaces so their "--name" lines up with the
        // "--name" of "  -x, --name".
        std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
        if (f->kind == FlagKind::String) left += " string";
        maxlen = std::max(maxlen, left.size());
        std::string right = f->usage;
        // String defaults are shown only when non-empty. Bool defaults are shown only when true.
        if (f->kind == FlagKind::String && !f->def_value.empty()) right += " (default " + quoted(f->def_value) + ")";
        if (f->kind == FlagKind::Bool && f->def_value == "true") right += " (default true)";
        lines.emplace_back(std::move(left), std::move(right));
    }
    std::string out;
    for (const auto& [left, right] : lines) {
        // Each right column starts at maxlen + 2. With a longest left part of 20 characters, a
        // 12-character left part gets 1 + 8 + 1 spaces.
        out += left + " " + std::string(maxlen - left.size(), ' ') + " " + right + "\n";
    }
    return out;
}

}  // namespace

struct ParserInternals {
    // Returns the positional words, or the first error met. Flags already set before an error keep
    // their new values.
    static std::expected<std::vector<std::string>, std::string> parse_flags(Command& c,
                                                                            const std::vector<std::string>& in) {
        const auto fs = c.flags();
        std::vector<std::string> positional;
        auto set = [&](Flag& f, const std::string& value,
                       const std::string& shown) -> std::expected<void, std::string> {
            // Bool values are stored as exactly "true" or "false", because Flag::bool_value
            // compares against "true".
            if (f.kind == FlagKind::Bool) {
                auto b = parse_bool(value);
                if (!b) {
                    return std::unexpected("invalid argument " + quoted(value) + " for " + quoted(shown) +
                                           " flag: parsing " + quoted(value) + ": invalid syntax");
                }
                f.value = *b ? "true" : "false";
            } else {
                f.value = value;
            }
            f.changed = true;
            return {};
        };
        for (std::size_t i = 0; i < in.size(); ++i) {
            const std::string& s = in[i];
            // Words shorter than two characters or not starting with '-' are positional; this
            // covers a lone "-" and an empty word.
            if (s.size() < 2 || s[0] != '-') {
                positional.push_back(s);
                continue;
            }
            if (s[1] == '-') {
                if (s.size() == 2) {  // "--": the rest is positional
                    positional.insert(positional.end(), in.begin() + static_cast<std::ptrdiff_t>(i) + 1, in.end());
                    break;
                }
                std::string name = s.substr(2);
                // Rejects "---x" and "--=x".
                if (name.empty() || name[0] == '-' || name[0] == '=') return std::unexpected("bad flag syntax: " + s);
                std::optional<std::string> value;
                // Splits at the first '=', so "--name=a=b" gives the value "a=b".
                if (auto eq = name.find('='); eq != std::string::npos) {
                    value = name.substr(eq + 1);
                    name = name.substr(0, eq);
                }
                auto f = find_in(fs, name);
                if (!f) return std::unexpected("unknown flag: --" + name);
                if (!value) {
                    if (f->kind == FlagKind::Bool) {
                        value = "true";
                    } else if (i + 1 < in.size()) {
                        value = in[++i];
                    } else {
                        return std::unexpected("flag needs an argument: " + s);
                    }
                }
                if (auto r = set(*f, *value, "--" + f->name); !r) return std::unexpected(r.error());
                continue;
            }
            // One or more shorthands: "-v", "-vq", "-tvalue", "-t=value", "-t value".
            std::string shorts = s.substr(1);
            while (!shorts.empty()) {
                const std::string c1 = shorts.substr(0, 1);
                auto f = find_short_in(fs, c1);
                if (!f) return std::unexpected("unknown shorthand flag: '" + c1 + "' in -" + shorts);
                std::string value;
                std::string rest;
                // Needs at least one character after "="; a bare "-t=" falls through, so a string
                // flag gets "=" as its value and a bool flag leaves "=" to be rejected as an
                // unknown shorthand.
                if (shorts.size() > 2 && shorts[1] == '=') {
                    value = shorts.substr(2);
                } else if (f->kind == FlagKind::Bool) {
                    value = "true";
                    rest = shorts.substr(1);
                } else if (shorts.size() > 1) {
                    // A string flag takes the rest of the word, so "-vtabc" sets v to true and t
                    // to "abc".
                    value = shorts.substr(1);
                } else if (i + 1 < in.size()) {
                    value = in[++i];
                } else {
                    return std::unexpected("flag needs an argument: '" + c1 + "' in -" + shorts);
                }
                if (auto r = set(*f, value, "-" + f->shorthand); !r) return std::unexpected(r.error());
                // `rest` stays empty except after a bool, so a string shorthand always ends the
                // word.
                shorts = rest;
            }
        }
        return positional;
    }

    // Offers each non-help child whose name is within edit distance 2 of `typed` or starts with it
    // ignoring ASCII case; for example, "stor" suggests "storage". It returns an empty string when
    // nothing matches, so the error line gets no suffix.
    static std::string suggestions(const Command& c, const std::string& typed) {
        std::string out;
        for (const auto& child : c.children_) {
            if (child->is_help_command_) continue;
            const std::string n = child->name();
            if (edit_distance(typed, n) <= 2 ||
                platform::utf8::lower_ascii(n).starts_with(platform::utf8::lower_ascii(typed)))
                out += "\t" + n + "\n";
        }
        if (out.empty()) return {};
        return "\n\nDid you mean this?\n" + out;
    }

    // Walks the command words down the tree; returns the command and the remaining arguments.
    static std::pair<Command*, std::vector<std::string>> find(Command& c, std::vector<std::string> args) {
        // The built-in flags (-h, --version) take no value: they must be known before words are picked.
        c.ensure_builtin_flags();
        const auto words = strip_flags(args, c);
        // With no command word, or one that names no child, the search stops here with the
        // arguments intact. The unmatched word is left for execute to report.
        if (words.empty()) return {&c, args};
        Command* next = c.find_child(words[0]);
        if (!next) return {&c, args};
        // Only the matched word is removed, so flags written before the command word still reach
        // the chosen command's parse_flags.
        return find(*next, args_minus_first(args, words[0], c));
    }
};

Command::Command(std::string use_, std::string short_, std::string long_)
    : use(std::move(use_)), short_text(std::move(short_)), long_text(std::move(long_)) {}

// The default is stored as "true" or "false" and copied into value. A persistent flag goes to
// persistent_, which descendants inherit through inherited_flags.
std::shared_ptr<Flag> Command::add_bool(bool persistent, std::string name, std::string shorthand, bool def,
                                        std::string usage) {
    auto f = std::make_shared<Flag>();
    f->name = std::move(name);
    f->shorthand = std::move(shorthand);
    f->kind = FlagKind::Bool;
    f->def_value = def ? "true" : "false";
    f->value = f->def_value;
    f->usage = std::move(usage);
    (persistent ? persistent_ : local_).push_back(f);
    return f;
}

std::shared_ptr<Flag> Command::add_string(bool persistent, std::string name, std::string shorthand, std::string def,
                                          std::string usage) {
    auto f = std::make_shared<Flag>();
    f->name = std::move(name);
    f->shorthand = std::move(shorthand);
    f->kind = FlagKind::String;
    f->def_value = std::move(def);
    f->value = f->def_value;
    f->usage = std::move(usage);
    (persistent ? persistent_ : local_).push_back(f);
    return f;
}

// The tree owns the child. The returned reference stays valid when children_ grows, because the
// Command lives behind its unique_ptr.
Command& Command::add_command(std::unique_ptr<Command> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

void Command::add_help_command() {
    // The long text captures name() as it is when this is called.
    auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                          "Help provides help for any command in the application.\nSimply type " +
                                              name() + " help [path to command] for full details.");
    help->args = ArgsRule::Any;
    help->is_help_command_ = true;
    help->run = [](Command& self, const std::vector<std::string>& args, Io& io) -> std::expected<void, std::string> {
        Command* root = &self;
        while (root->parent_) root = root->parent_;
        // The help topic is resolved from the root with the same walk as execute, so "help
        // storage" finds the storage command.
        auto [target, rest] = ParserInternals::find(*root, args);
        // An unknown topic leaves words that name no command.
        if (!target->parent_ && !strip_flags(rest, *target).empty()) {
            std::string list;
            for (std::size_t i = 0; i < args.size(); ++i) list += (i ? " " : "") + args[i];
            io.out << "Unknown help topic [`" << list << "`]\n";
            io.out << root->usage_text();
            return {};
        }
        // Creates the built-in flags on the target, so its help lists --help even if the walk
        // never reached that command.
        target->ensure_builtin_flags();
        io.out << target->help_text();
        return {};
    };
    help_command_ = &add_command(std::move(help));
}

// The text before the first space of `use`, or all of it when there is none.
std::string Command::name() const {
    auto sp = use.find(' ');
    return sp == std::string::npos ? use : use.substr(0, sp);
}

// Names from the root down, joined by spaces, e.g. "root storage".
std::string Command::command_path() const {
    if (parent_) return parent_->command_path() + " " + name();
    return name();
}

Command* Command::find_child(const std::string& n) const {
    for (const auto& c : children_)
        if (c->name() == n) return c.get();
    return nullptr;
}

// Creates each built-in flag at most once. -h is given only when no flag on this command already
// uses "h". The help flag is assigned before flags() is consulted, and its shorthand is still
// empty at that call, so it cannot block itself.
void Command::ensure_builtin_flags() {
    if (!help_flag_) {
        help_flag_ = std::make_shared<Flag>();
        help_flag_->name = "help";
        help_flag_->shorthand = find_short_in(flags(), "h") ? "" : "h";
        help_flag_->kind = FlagKind::Bool;
        help_flag_->def_value = help_flag_->value = "false";
        help_flag_->usage = "help for " + name();
    }
    // --version exists only on a root with a non-empty version. It takes -v only when that
    // shorthand is free, and the check sees the help flag, which never holds "v".
    if (!parent_ && !version.empty() && !version_flag_) {
        version_flag_ = std::make_shared<Flag>();
        version_flag_->name = "version";
        version_flag_->shorthand = find_short_in(flags(), "v") ? "" : "v";
        version_flag_->kind = FlagKind::Bool;
        version_flag_->def_value = version_flag_->value = "false";
        version_flag_->usage = "version for " + name();
    }
}

// Removes duplicates by name, and the first one wins in this order: local, own persistent,
// inherited, help, version.
std::vector<std::shared_ptr<Flag>> Command::flags() const {
    std::vector<std::shared_ptr<Flag>> out;
    auto add = [&](const std::shared_ptr<Flag>& f) {
        if (f && !find_in(out, f->name)) out.push_back(f);
    };
    for (const auto& f : local_) add(f);
    for (const auto& f : persistent_) add(f);
    for (const auto& f : inherited_flags()) add(f);
    add(help_flag_);
    add(version_flag_);
    return out;
}

std::vector<std::shared_ptr<Flag>> Command::inherited_flags() const {
    std::vector<std::shared_ptr<Flag>> out;
    // Ancestors are walked nearest first, so the nearest persistent flag with a given name wins.
    for (const Command* p = parent_; p; p = p->parent_) {
        for (const auto& f : p->persistent_) {
            if (find_in(out, f->name)) continue;
            if (find_in(local_, f->name) || find_in(persistent_, f->name)) continue;  // hidden by our own flag
            out.push_back(f);
        }
    }
    return out;
}

// The same as flags() without the inherited ones; usage_text shows those separately as "Global
// Flags".
std::vector<std::shared_ptr<Flag>> Command::local_flag_list() const {
    std::vector<std::shared_ptr<Flag>> out;
    auto add = [&](const std::shared_ptr<Flag>& f) {
        if (f && !find_in(out, f->name)) out.push_back(f);
    };
    for (const auto& f : local_) add(f);
    for (const auto& f : persistent_) add(f);
    add(help_flag_);
    add(version_flag_);
    return out;
}

std::shared_ptr<Flag> Command::lookup(const std::string& n) const { return find_in(flags(), n); }

// False when the flag is missing or is a string flag.
bool Command::get_bool(const std::string& n) const {
    auto f = lookup(n);
    return f && f->kind == FlagKind::Bool && f->bool_value();
}

std::string Command::get_string(const std::string& n) const {
    auto f = lookup(n);
    // Empty when no flag has that name.
    return f ? f->value : std::string();
}

std::string Command::usage_text() const {
    // Building the usage may create the built-in flags, so --help appears in the listing even on a
    // const command.
    const_cast<Command*>(this)->ensure_builtin_flags();
    std::vector<const Command*> available;
    for (const auto& c : children_)
        if (!c->is_help_command_) available.push_back(c.get());
    const bool has_subs = !available.empty();

    std::ostringstream o;
    o << "Usage:";
    if (runnable()) {
        // The parent's path plus the full `use` text, so argument hints such as "[UDID]" are kept.
        std::string line = parent_ ? parent_->command_path() + " " + use : use;
        if (!flags().empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
        o << "\n  " << line;
    }
    if (has_subs) o << "\n  " << command_path() << " [command]";
    if (!example.empty()) o << "\n\nExamples:\n" << example;
    if (has_subs) {
        std::vector<const Command*> listed;
        // The listing includes the help command, although only other children make has_subs true.
        for (const auto& c : children_) listed.push_back(c.get());
        std::sort(listed.begin(), listed.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
        std::size_t pad = kMinNamePadding;
        // With names of at most 11 characters, every name is padded to 11 and then one space is
        // added.
        for (auto* c : listed) pad = std::max(pad, c->name().size());
        o << "\n\nAvailable Commands:";
        for (auto* c : listed) {
            std::string n = c->name();
            o << "\n  " << n << std::string(pad - n.size(), ' ') << " " << c->short_text;
        }
    }
    if (auto local = local_flag_list(); !local.empty()) o << "\n\nFlags:\n" << trim_trailing_space(flag_usages(local));
    if (auto inherited = inherited_flags(); !inherited.empty())
        o << "\n\nGlobal Flags:\n" << trim_trailing_space(flag_usages(inherited));
    if (has_subs) o << "\n\nUse \"" << command_path() << " [command] --help\" for more information about a command.";
    o << "\n";
    return o.str();
}

std::string Command::help_text() const {
    std::string head = trim_trailing_space(long_text.empty() ? short_text : long_text);
    std::string out;
    if (!head.empty()) out = head + "\n\n";
    // A command that is not runnable and has no children gets only its description.
    if (runnable() || !children_.empty()) out += usage_text();
    return out;
}

namespace {

// Flushes standard output. A write that failed (a full disk, a closed pipe) is the command's error:
// its text, or nullopt when everything was written.
std::optional<std::string> flush_failure(Io& io) {
    // Clears errno so that a stale value from earlier calls is not reported as the cause.
    errno = 0;
    io.out.flush();
    if (io.out) return std::nullopt;
    // The reason of the write that failed, which may lie well before this flush; errno only serves a
    // stream that does not keep it.
    if (const auto* buf = dynamic_cast<const FdWriteBuf*>(io.out.rdbuf()); buf && !buf->error().empty())
        return "write /dev/stdout: " + buf->error();
    const int e = errno;
    return std::string("write /dev/stdout: ") + (e != 0 ? std::strerror(e) : "write failed");
}

// The exit code of a command whose output is complete: 0, or 1 with the error line when it could not
// be written.
int finish(Io& io) {
    if (auto err = flush_failure(io)) {
        io.err << "Error: " << *err << "\n";
        io.err.flush();
        return 1;
    }
    return 0;
}

}  // namespace

int execute(Command& root, const std::vector<std::string>& args, Io& io) {
    auto [cmd, rest] = ParserInternals::find(root, args);
    cmd->ensure_builtin_flags();

    // A positional word on the root names no sub-command.
    if (!cmd->parent_ && cmd->args == ArgsRule::Default && !cmd->children_.empty()) {
        const auto words = strip_flags(rest, *cmd);
        if (!words.empty()) {
            io.err << "Error: unknown command " << quoted(words[0]) << " for " << quoted(cmd->command_path())
                   << ParserInternals::suggestions(*cmd, words[0]) << "\n";
            io.err << "Run '" << cmd->command_path() << " --help' for usage.\n";
            io.err.flush();
            return 1;
        }
    }

    // Errors that follow are printed together with the chosen command's usage on io.err, and the
    // exit code is 1.
    auto fail = [&](const std::string& message) {
        io.err << "Error: " << message << "\n";
        io.err << cmd->usage_text() << "\n";
        io.err.flush();
        return 1;
    };

    auto positional = ParserInternals::parse_flags(*cmd, rest);
    if (!positional) return fail(positional.error());

    // --help is checked before --version, so when both are given only the help is shown. Both exit
    // through finish with code 0 unless the write fails.
    if (cmd->help_flag_ && cmd->help_flag_->bool_value()) {
        io.out << cmd->help_text();
        return finish(io);
    }
    if (cmd->version_flag_ && cmd->version_flag_->bool_value()) {
        io.out << cmd->name() << " version " << cmd->version << "\n";
        return finish(io);
    }
    // A command without a run step prints its help and succeeds.
    if (!cmd->runnable()) {
        io.out << cmd->help_text();
        return finish(io);
    }

    switch (cmd->args) {
        case ArgsRule::None:
            if (!positional->empty())
                return fail("unknown command " + quoted((*positional)[0]) + " for " + quoted(cmd->command_path()));
            break;
        case ArgsRule::Exact:
            // The count is compared exactly; with exact_args 1, both zero and two words fail.
            if (static_cast<int>(positional->size()) != cmd->exact_args)
                return fail("accepts " + std::to_string(cmd->exact_args) + " arg(s), received " +
                            std::to_string(positional->size()));
            break;
        case ArgsRule::Any:
        case ArgsRule::Default:
            // A root with children had its positional words rejected above, so Default needs no
            // check here.
            break;
    }

    // Persistent pre-run: the nearest one up the tree.
    for (Command* p = cmd; p; p = p->parent_) {
        if (p->persistent_pre_run) {
            p->persistent_pre_run(*cmd);
            break;
        }
    }

    auto r = cmd->run(*cmd, *positional, io);
    if (!r) {
        // Output already produced is flushed before the error and usage go to io.err.
        io.out.flush();
        return fail(r.error());
    }
    return finish(io);
}

}  // namespace devprobe::cli

#pragma once
// A small command-line parser with sub-commands, persistent flags (declared on a command and valid on
// all its descendants) and local flags, generated help and usage texts, a `help` sub-command and a
// version flag on the root.
//
// Flag rules: "--name value", "--name=value", "-x value", "-xvalue", "-x=value", bool flags without a
// value ("--json", "-v", "-vq") or with one after "=" ("--json=false"); "--" ends the flags, so every
// later word is positional even when it begins with "-"; a lone "-" is positional. Flags and positional
// words may be mixed in any order, before or after the command words. A local flag with the same name
// as an inherited persistent one hides it on that command: the value goes to the local flag wherever it
// is written, and only the local flag is listed in the help.
//
// The help and usage texts are generated from the command tree and its flag tables.
#include <expected>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace devprobe::cli {

enum class FlagKind { Bool, String };

struct Flag {
    std::string name;
    std::string shorthand;  // one letter or empty
    FlagKind kind = FlagKind::String;
    std::string def_value;  // "false" for bools
    std::string usage;
    std::string value;  // current value (starts as def_value)
    bool changed = false;

    bool bool_value() const { return value == "true"; }
};

struct Io {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

class Command;
using RunFn =
    std::function<std::expected<void, std::string>(Command& cmd, const std::vector<std::string>& args, Io& io)>;
using PreRunFn = std::function<void(Command& cmd)>;

enum class ArgsRule {
    Default,  // the root rejects any positional word as an unknown command; other commands take any
    Any,      // any number
    None,     // none: a word is reported as an unknown command for this command
    Exact,    // exactly `exact_args`
};

class Command {
public:
    std::string use;  // "info [UDID]": the first word is the name
    std::string short_text;
    std::string long_text;
    std::string example;
    std::string version;  // root only: enables --version
    ArgsRule args = ArgsRule::Default;
    int exact_args = 0;
    RunFn run;                    // empty: the command only shows its help
    PreRunFn persistent_pre_run;  // run before the run step of this command and every descendant

    Command() = default;
    Command(std::string use_, std::string short_, std::string long_ = {});

    // Flags. Returns the flag so callers can keep a pointer to read its value.
    std::shared_ptr<Flag> add_bool(bool persistent, std::string name, std::string shorthand, bool def,
                                   std::string usage);
    std::shared_ptr<Flag> add_string(bool persistent, std::string name, std::string shorthand, std::string def,
                                     std::string usage);

    Command& add_command(std::unique_ptr<Command> child);
    // Adds the `help [command]` sub-command (root only).
    void add_help_command();

    std::string name() const;
    std::string command_path() const;
    Command* parent() const { return parent_; }
    const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
    Command* find_child(const std::string& name) const;
    bool runnable() const { return static_cast<bool>(run); }

    // The flags valid on this command: local and own persistent flags, then inherited persistent flags
    // whose names are not taken, then --help (and --version on a root with a version).
    std::vector<std::shared_ptr<Flag>> flags() const;
    // A flag of this command by name (local first, then inherited), or null.
    std::shared_ptr<Flag> lookup(const std::string& name) const;
    bool get_bool(const std::string& name) const;
    std::string get_string(const std::string& name) const;

    std::string usage_text() const;  // "Usage:" ... ending with a line break
    std::string help_text() const;   // long (or short) text, an empty line, the usage

private:
    friend int execute(Command& root, const std::vector<std::string>& args, Io& io);
    friend struct ParserInternals;

    std::vector<std::shared_ptr<Flag>> local_;       // declared on this command, not inherited
    std::vector<std::shared_ptr<Flag>> persistent_;  // declared on this command, inherited
    std::shared_ptr<Flag> help_flag_;
    std::shared_ptr<Flag> version_flag_;
    std::vector<std::unique_ptr<Command>> children_;
    Command* parent_ = nullptr;
    Command* help_command_ = nullptr;
    bool is_help_command_ = false;

    std::vector<std::shared_ptr<Flag>> inherited_flags() const;  // shown under "Global Flags"
    std::vector<std::shared_ptr<Flag>> local_flag_list() const;  // shown under "Flags"
    void ensure_builtin_flags();
};

// Parses `args` (without the program name) against the tree and runs the chosen command. Output goes to
// io.out (help, version, command output) and io.err (errors with usage). Returns the exit code: 0 on
// success, 1 on any error.
int execute(Command& root, const std::vector<std::string>& args, Io& io);

}  // namespace devprobe::cli

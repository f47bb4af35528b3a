#pragma once
// The command dispatcher: the one handler the desktop shell calls for every page call of a program
// command. It knows the 24 command names, runs the three window-thread commands inline and every other
// command on a thread of its own.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindova {

struct CommandDef;

// Named events from native code toward the page. The shell implements it for the web view; the command
// harness implements it for tests. emit() may be called from any thread.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

// The shell's application handle, handed to the commands that declare it.
struct AppHandle {
    std::shared_ptr<EventEmitter> events;
};

// Answers a call exactly once. ok=true: `value` is the result as JSON text. ok=false: `value` is the
// plain failure text (not JSON-encoded); the shell rejects the page's call with it.
using Answer = std::function<void(bool ok, std::string value)>;

class CommandDispatcher {
public:
    explicit CommandDispatcher(AppHandle app);
    // A dispatcher over the given command table instead of the program's 24 commands (tests).
    CommandDispatcher(AppHandle app, std::vector<CommandDef> table);
    ~CommandDispatcher();
    // Called on the window's thread, one call at a time. `args_json` is the call's JSON object as text.
    // Returns false (and does not call `answer`) when `name` is not one of the 24 commands; the shell then
    // fails the call with "Command {name} not found". For a task command it returns before the body runs,
    // and `answer` is called later from a worker thread.
    bool dispatch(std::string_view name, std::string_view args_json, Answer answer);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brindova

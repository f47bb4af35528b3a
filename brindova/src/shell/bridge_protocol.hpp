#pragma once
// The page <-> native bridge's rules that need no window: which pages may call commands, where the view
// may navigate, which targets the shell may open outside, the call message and the reply format, and
// the page-side script that provides window.__BRINDOVA__.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace brindova {

// "scheme://host[:port]" of an absolute URL, scheme and host lower-cased; empty when `uri` has none.
std::string uri_origin(std::string_view uri);

// True when `uri` belongs to the app's own page: brindova://localhost, or — only when `allow_dev_server`
// (development builds) — the development server http://localhost:1420.
bool is_app_origin(std::string_view uri, bool allow_dev_server);

enum class NavigationVerdict {
    Allow,         // the app's own page
    OpenExternal,  // refused in the view, handed to the system's default handler
    Refuse,        // refused, nothing else happens
};
// `user_link`: a link the operator clicked (or a new-window request from the page).
NavigationVerdict decide_navigation(std::string_view uri, bool allow_dev_server, bool user_link);

// The shell's `open` operation: only targets matching ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool shell_open_allowed(std::string_view target);

struct PageCall {
    std::string cmd;
    std::string args_json;  // the arguments object as JSON text ("{}" when absent)
};
// Reads a call message {"cmd": text, "args": any}. The error says what is wrong.
std::expected<PageCall, std::string> parse_page_call(std::string_view message);

// Where the page's calls go: the shell's own `open` operation and the program's commands.
struct PageCallTargets {
    bool allow_dev_server = false;
    // Hands a target that may be opened to the system's default handler.
    std::function<void(const std::string& target)> open_outside;
    // The program's commands (CommandDispatcher::dispatch): false, without answering, when `name` is none
    // of them; otherwise the answer comes at once or later from a worker thread.
    std::function<bool(std::string_view name, std::string_view args_json, Answer answer)> commands;
};

// One call from the page, answered exactly once through `answer`: refused unless `page_uri` (the calling
// page's address, "" when the view has none) is the app's own page; then the message (nullopt when it is
// not text) is read, and the call goes to the shell's `open` operation ("plugin:shell|open" {path}),
// another plugin (none exists: "not found") or the program's commands. The window only transports.
void route_page_call(std::string_view page_uri, std::optional<std::string_view> message, const PageCallTargets& targets,
                     const Answer& answer);

// The reply the page-side script decodes: "1" + result JSON, or "0" + the plain failure text.
std::string encode_reply(bool ok, std::string_view value);

// The failure text for calls from a page that is not the app's own.
extern const char* const kForeignOriginText;

// The page-side script (injected at document start in the top frame). It defines window.__BRINDOVA__
// { invoke(cmd, args) -> Promise, listen(event, handler) -> Promise<unlisten> } over the script-message
// handler "brindova", and the delivery function that native code calls with (event, payload JSON).
extern const char* const kBridgeScript;
// Name of the message handler and of the delivery function.
inline constexpr const char* kBridgeHandlerName = "brindova";
// The body native code runs to deliver an event; `e` and `p` are passed as arguments, never spliced in.
inline constexpr const char* kDeliverBody =
    "if (typeof window.__BRINDOVA_DELIVER__ === 'function') window.__BRINDOVA_DELIVER__(e, p);";

}  // namespace brindova

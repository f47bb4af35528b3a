#pragma once
// The page <-> native bridge's rules that need no window: which pages may call commands, where the view
// may navigate, which targets the shell may open outside, the call message and the reply format, and
// the page-side script that provides window.__BRINDOVA__.
#include <expected>
#include <string>
#include <string_view>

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

/*
 * Applies the page bridge's policy without a window. It derives origins from URLs and compares
 * them to the app's own, and decides whether a navigation is allowed, handed outside or refused.
 * route_page_call checks the caller's origin and parses the JSON message. It then sends "plugin:"
 * commands to the shell's open handler and everything else to the program's command callback,
 * answering once on each path it handles itself. encode_reply frames the answer as a one-character
 * status plus payload, which the injected script decodes.
 */
#include "shell/bridge_protocol.hpp"

#include <nlohmann/json.hpp>

#include "json/json_text.hpp"
#include "platform/utf8.hpp"

#include <cctype>

namespace brindova {

std::string uri_origin(std::string_view uri) {
    std::size_t colon = uri.find("://");
    if (colon == std::string_view::npos || colon == 0) return {};
    // The scheme may hold only letters, digits, "+", "-" or ".". A text with no "://", or with an
    // empty scheme, gets an empty origin, and an empty origin matches nothing.
    for (std::size_t i = 0; i < colon; ++i) {
        char c = uri[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
    }
    std::string_view rest = uri.substr(colon + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Credentials ("user@host") never belong to the app's origin; keep them so the comparison fails.
    return platform::utf8::lower_ascii(uri.substr(0, colon)) + "://" + platform::utf8::lower_ascii(authority);
}

bool is_app_origin(std::string_view uri, bool allow_dev_server) {
    std::string o = uri_origin(uri);
    if (o == "brindova://localhost") return true;
    return allow_dev_server && o == "http://localhost:1420";
}

bool shell_open_allowed(std::string_view target) {
    // A scheme from the list, a word character, then at least one more character that is not a line
    // break: decided in one look at the first characters, whatever the length.
    auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        if (!target.starts_with(scheme)) continue;
        std::size_t p = scheme.size();
        if (target.size() > p + 1 && word(target[p]) && target[p + 1] != '\n' && target[p + 1] != '\r') return true;
    }
    return false;
}

NavigationVerdict decide_navigation(std::string_view uri, bool allow_dev_server, bool user_link) {
    if (is_app_origin(uri, allow_dev_server)) return NavigationVerdict::Allow;
    // Only a link the operator followed may leave the app. A navigation without user_link is
    // refused even when its target could be opened outside.
    if (user_link && shell_open_allowed(uri)) return NavigationVerdict::OpenExternal;
    return NavigationVerdict::Refuse;
}

std::expected<PageCall, std::string> parse_page_call(std::string_view message) {
    // Text that does not parse becomes null, and the object check turns null into the
    // malformed-message error.
    nlohmann::json j = json_text::read<nlohmann::json>(message).value_or(nullptr);
    if (!j.is_object()) return std::unexpected(std::string("malformed call message"));
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return std::unexpected(std::string("call message without a command"));
    PageCall call;
    call.cmd = cmd->get<std::string>();
    auto args = j.find("args");
    // Missing or null args become "{}". Any other value, including an array or a number, is passed
    // on as compact JSON, with invalid UTF-8 replaced instead of thrown on.
    call.args_json = (args == j.end() || args->is_null())
                         ? std::string("{}")
                         : args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return call;
}

namespace {

// The shell's own `open` operation ("plugin:shell|open" {path}); other plugin commands do not exist here.
void route_plugin_call(const PageCall& call, const PageCallTargets& targets, const Answer& answer) {
    if (call.cmd == "plugin:shell|open") {
        // args_json came from a dump, so it is parsed again here. A non-object, or a missing or
        // non-string path, gets the invalid-args answer.
        nlohmann::json args = json_text::read<nlohmann::json>(call.args_json).value_or(nullptr);
        auto path = args.is_object() ? args.find("path") : args.end();
        if (!args.is_object() || path == args.end() || !path->is_string()) {
            answer(false, "invalid args `path` for command `open`");
            return;
        }
        std::string target = path->get<std::string>();
        if (!shell_open_allowed(target)) {
            answer(false, "Scoped shell IO error: Not allowed to open path " + target);
            return;
        }
        // Even without an open_outside handler, the call still answers success with the JSON null.
        if (targets.open_outside) targets.open_outside(target);
        answer(true, "null");
        return;
    }
    answer(false, "Command " + call.cmd + " not found");
}

}  // namespace

void route_page_call(std::string_view page_uri, std::optional<std::string_view> message, const PageCallTargets& targets,
                     const Answer& answer) {
    // Calls are taken only from the app's own page. The bridge lives in the top frame, and frames of any
    // other origin are never loaded (the navigation rules), so the view's current address is the caller's.
    if (!is_app_origin(page_uri, targets.allow_dev_server)) {
        answer(false, kForeignOriginText);
        return;
    }
    // A message that is not text (nullopt) gets the same answer as malformed JSON.
    if (!message) {
        answer(false, "malformed call message");
        return;
    }
    auto call = parse_page_call(*message);
    if (!call) {
        answer(false, call.error());
        return;
    }
    // Any command starting with "plugin:" stays in the shell and never reaches the program's
    // commands, even when one has the same name.
    if (call->cmd.rfind("plugin:", 0) == 0) {
        route_plugin_call(*call, targets, answer);
        return;
    }
    // A missing commands callback counts as not found. When the callback returns true it owns the
    // answer, which may come later from another thread, so nothing more is sent here.
    const bool found = targets.commands && targets.commands(call->cmd, call->args_json, answer);
    if (!found) answer(false, "Command " + call->cmd + " not found");
}

// For example, encode_reply(false, "boom") is "0boom". The script parses the rest of a reply as
// JSON only after a leading "1".
std::string encode_reply(bool ok, std::string_view value) {
    std::string r;
    r.reserve(value.size() + 1);
    r.push_back(ok ? '1' : '0');
    r.append(value);
    return r;
}

const char* const kForeignOriginText = "调用被拒绝: 页面来源不受信任";

// The script installs itself only in the top frame and only once per page. Without the message
// handler, invoke rejects with "native bridge unavailable". Listener ids count up per page; each
// unlisten removes its id and drops the event's map once it is empty. deliver parses the payload
// once and calls each handler separately, so one that throws does not stop the rest. Both globals
// are non-writable and non-configurable, so page code cannot replace them.
const char* const kBridgeScript = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__BRINDOVA__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.brindova;
  var post = channel ? channel.postMessage.bind(channel) : null;
  var listeners = new Map();
  var nextId = 1;

  function text(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    try { return String(reason); } catch (e) { return 'unknown error'; }
  }

  function invoke(cmd, args) {
    if (!post) return Promise.reject('native bridge unavailable');
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return new Promise(function (resolve, reject) {
      var sent;
      try { sent = post(message); } catch (e) { reject(text(e)); return; }
      Promise.resolve(sent).then(function (reply) {
        if (typeof reply !== 'string' || reply.length === 0) { reject('invalid reply'); return; }
        if (reply.charAt(0) !== '1') { reject(reply.slice(1)); return; }
        var value;
        try { value = JSON.parse(reply.slice(1)); } catch (e) { reject(text(e)); return; }
        resolve(value);
      }, function (e) { reject(text(e)); });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: handler is not a function');
    var name = String(event);
    var id = nextId++;
    var set = listeners.get(name);
    if (!set) { set = new Map(); listeners.set(name, set); }
    set.set(id, handler);
    return Promise.resolve(function unlisten() {
      var s = listeners.get(name);
      if (s) { s.delete(id); if (s.size === 0) listeners.delete(name); }
    });
  }

  function deliver(event, payloadJson) {
    var set = listeners.get(String(event));
    if (!set) return;
    var payload;
    try { payload = JSON.parse(payloadJson); } catch (e) { console.error('[bridge] bad event payload', e); return; }
    Array.from(set.entries()).forEach(function (entry) {
      try { entry[1]({ event: String(event), id: entry[0], payload: payload }); }
      catch (e) { console.error('[bridge] event handler failed', e); }
    });
  }

  Object.defineProperty(window, '__BRINDOVA_DELIVER__', { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, '__BRINDOVA__', {
    value: Object.freeze({ invoke: invoke, listen: listen }), writable: false, configurable: false
  });
})();
)JS";

}  // namespace brindova

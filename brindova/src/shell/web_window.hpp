#pragma once
// The window "main" with the embedded web UI on GTK 3 + WebKitGTK: the brindova:// scheme served from
// the asset table, window.__BRINDOVA__ over a script-message handler with reply, events to the page as
// data, navigation kept on the app's own page, and the end of the process when the window closes.
// Everything here runs on the GTK thread, except WebViewEvents::emit, which hops to it. All of it lives
// in the window module (shell/window_module.hpp), never in the executable.
#include <atomic>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "shell/app_config.hpp"
#include "shell/window_module.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace brindova {

// What the GTK-thread handlers share; lives until the process ends.
struct ShellState {
    const AppContext* ctx = nullptr;
    CommandHandler commands;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Test builds: one navigation the test hook asked for, allowed once whatever its origin.
    std::string allowed_once_url;
};

// Native -> page events for the web view. emit() may be called from any thread; the event reaches the
// page's listeners on the GTK thread, as arguments of a fixed function call.
class WebViewEvents : public EventEmitter {
public:
    void emit(const std::string& event, const std::string& payload_json) override;
    void attach(ShellState* state) { state_.store(state); }

private:
    std::atomic<ShellState*> state_{nullptr};
};

struct ShellOptions {
    std::string test_script;        // test builds: a script injected after the page's own (empty: none)
    std::string user_agent_suffix;  // test builds: appended to the web view's user agent (empty: none)
    std::string startup_id;         // the desktop's start-up notification id (empty: none)
};

// Creates the window from `ctx`, loads the page and runs the event loop. Never returns: closing the
// window flushes the standard streams and ends the process with code 0. When the toolkit cannot start
// (no display) it prints why and ends the process with code 101.
[[noreturn]] void run_shell(const AppContext& ctx, CommandHandler commands,
                            const std::shared_ptr<WebViewEvents>& events, const ShellOptions& options);

// Ends the process now: flushes stdout and stderr, then ends without running static destructors (under
// live threads).
[[noreturn]] void end_process(int code);

}  // namespace brindova

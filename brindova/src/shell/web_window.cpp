#include "shell/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "platform/gpu.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "shell/big_stack.hpp"
#include "shell/bridge_protocol.hpp"
#if BRINDOVA_TEST_HOOK
#include "shell/test_hook.hpp"
#endif

namespace brindova {

[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    platform::exit_now(code);
}

namespace {

// ------------------------------------------------------------------------------------------ page calls

// Runs `fn(data)` on the GTK thread, from any thread. An idle source on the default context always runs
// in the event loop: g_main_context_invoke would run `fn` at once on the calling thread whenever that
// thread can acquire the context (for instance before the loop has started), touching WebKit off the
// GTK thread.
void on_gtk_thread(GSourceFunc fn, gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

// A pending answer to one page call: the reply handle and the JS context it belongs to, each holding one
// reference taken on the GTK thread and released there once the answer is sent.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
};

gboolean send_reply_on_gtk_thread(gpointer data) {
    auto* p = static_cast<PendingReply*>(data);
    std::string clean = platform::utf8::sanitize(p->text);
    JSCValue* v = jsc_value_new_string(p->context, clean.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->context);
    delete p;
    return G_SOURCE_REMOVE;
}

// The references a page call holds until it is answered. Taken on the GTK thread.
struct HeldReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};
HeldReply hold_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    return {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
}

// Answers a page call and hands its references over to the GTK thread; may be called from any thread
// (it touches no GTK or WebKit object itself).
void answer_page(HeldReply held, bool ok, std::string_view value) {
    on_gtk_thread(send_reply_on_gtk_thread, new PendingReply{held.reply, held.context, encode_reply(ok, value)});
}

void open_outside(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::fprintf(stderr, "⚠️  无法用系统浏览器打开链接: %s\n",
                     error ? error->message : "unknown error");
        if (error) g_error_free(error);
    }
}

// A page call: the routing (origin, message, plugin or command) is the bridge protocol's; here only the
// transport. The answer may come from a worker thread: it carries the references taken here back to the
// GTK thread, which sends it and releases them. Exactly one answer per call.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* st = static_cast<ShellState*>(data);
    const char* uri = webkit_web_view_get_uri(st->view);
    std::optional<std::string> message;
    if (jsc_value_is_string(value)) {
        gchar* raw = jsc_value_to_string(value);
        message = raw ? raw : "";
        g_free(raw);
    }
    PageCallTargets targets;
    targets.allow_dev_server = st->ctx->allow_dev_server;
    targets.open_outside = open_outside;
    targets.commands = st->commands;
    HeldReply held = hold_reply(reply, jsc_value_get_context(value));
    route_page_call(uri ? uri : "", message, targets, [held](bool ok, std::string v) { answer_page(held, ok, v); });
    return TRUE;
}

// ------------------------------------------------------------------------------------------ navigation

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* st = static_cast<ShellState*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;  // responses: the default handling
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    if (!st->allowed_once_url.empty() && uri == st->allowed_once_url &&
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        st->allowed_once_url.clear();
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    bool user_link =
        gesture && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
    NavigationVerdict v = decide_navigation(uri, st->ctx->allow_dev_server, user_link);
    if (v == NavigationVerdict::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (v == NavigationVerdict::OpenExternal) open_outside(uri);
    return TRUE;
}

// ------------------------------------------------------------------------------------------ assets

// Bytes that own `text` (moved in) until the engine lets them go.
GBytes* bytes_taking(std::string&& text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* st = static_cast<ShellState*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || uri_origin(uri) != st->ctx->app_origin) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = lookup_asset(st->ctx->assets, path ? path : "/");
    if (!asset) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    GBytes* bytes = bytes_taking(std::move(asset->bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ------------------------------------------------------------------------------------------ events

struct PendingEvent {
    ShellState* state;
    std::string event, payload;
};

gboolean deliver_event_on_gtk_thread(gpointer data) {
    auto* ev = static_cast<PendingEvent*>(data);
    ShellState* st = ev->state;
    const char* uri = st->view ? webkit_web_view_get_uri(st->view) : nullptr;
    if (uri && is_app_origin(uri, st->ctx->allow_dev_server)) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(platform::utf8::sanitize(ev->event).c_str()));
        g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(platform::utf8::sanitize(ev->payload).c_str()));
        webkit_web_view_call_async_javascript_function(st->view, kDeliverBody, -1, g_variant_builder_end(&b), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }
    delete ev;
    return G_SOURCE_REMOVE;
}

// ------------------------------------------------------------------------------------------ window

std::string webview_dir(const char* leaf) {
    auto base = platform::local_app_data();
    std::string dir = base ? platform::join(*base, {"brindova", "webview", leaf})
                           : platform::join(platform::temp_dir(), {"brindova-webview", leaf});
    if (!platform::make_private_dir(dir))
        std::fprintf(stderr, "⚠️  无法创建网页数据目录: %s\n", dir.c_str());
    return dir;
}

GdkPixbuf* icon_pixbuf(const RgbaIcon& icon) {
    if (icon.rgba.empty()) return nullptr;
    auto* copy = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
    return gdk_pixbuf_new_from_data(
        copy, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4,
        [](guchar* px, gpointer) { g_free(px); }, nullptr);
}

// Opens the page. The embedded page goes to the view with the navigation itself, under the app's own
// address: the web process parses it (and can paint its first screen) without first asking this process
// for it, which is busy showing the window just then. Its files, and the page again on a reload, are
// requested from the asset table as usual. Development builds load the page from the development server.
void load_start_page(WebKitWebView* view, const AppContext& ctx) {
    std::optional<Asset> page;
    if (!ctx.allow_dev_server) page = lookup_asset(ctx.assets, "/");
    if (!page) {
        webkit_web_view_load_uri(view, ctx.start_url.c_str());
        return;
    }
    GBytes* bytes = bytes_taking(std::move(page->bytes));
    webkit_web_view_load_bytes(view, bytes, "text/html", "UTF-8", ctx.start_url.c_str());
    g_bytes_unref(bytes);
}

}  // namespace

void WebViewEvents::emit(const std::string& event, const std::string& payload_json) {
    ShellState* st = state_.load();
    if (!st) return;  // no window yet: nobody listens
    on_gtk_thread(deliver_event_on_gtk_thread, new PendingEvent{st, event, payload_json});
}

[[noreturn]] void run_shell(const AppContext& ctx, CommandHandler commands,
                            const std::shared_ptr<WebViewEvents>& events, const ShellOptions& options) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("✗ 运行应用失败: 无法初始化图形界面 (没有可用的显示)\n", stderr);
        end_process(101);
    }
    g_set_prgname(ctx.identity.package_name.c_str());
    g_set_application_name(ctx.identity.product_name.c_str());

    auto* st = new ShellState;  // lives until the process ends
    st->ctx = &ctx;
    st->commands = std::move(commands);

    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", webview_dir("data").c_str(), "base-cache-directory",
                                        webview_dir("cache").c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web, "brindova", on_scheme_request, st, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "brindova");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "brindova");

    st->content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(
        st->content, webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    g_signal_connect(st->content, "script-message-with-reply-received::brindova", G_CALLBACK(on_page_call), st);
    webkit_user_content_manager_register_script_message_handler_with_reply(st->content, kBridgeHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Without a GPU render node, "accelerated" compositing runs on Mesa's software rasteriser, which costs
    // the first paint about a second more than WebKit's own CPU painting and gains nothing after it.
    if (!platform::has_gpu_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!options.user_agent_suffix.empty()) {
        std::string ua = webkit_settings_get_user_agent(settings);
        ua += " " + options.user_agent_suffix;
        webkit_settings_set_user_agent(settings, ua.c_str());
    }

    st->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                            st->content, "settings", settings, nullptr));
    g_signal_connect(st->view, "decide-policy", G_CALLBACK(on_decide_policy), st);

    st->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(st->window);
    gtk_window_set_title(win, ctx.window.title.c_str());
    gtk_window_set_default_size(win, ctx.window.width, ctx.window.height);
    gtk_window_set_resizable(win, ctx.window.resizable);
    if (ctx.window.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = icon_pixbuf(ctx.icon)) {
        gtk_window_set_icon(win, icon);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(st->view));
    // GTK would take the id from DESKTOP_STARTUP_ID itself; the executable has already moved it here.
    if (!options.startup_id.empty()) gtk_window_set_startup_id(win, options.startup_id.c_str());
    // The only window: closing it ends the process at once. Tasks may still be running, so no static
    // destructor runs.
    g_signal_connect(st->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { end_process(0); }), nullptr);

#if BRINDOVA_TEST_HOOK
    if (!options.test_script.empty()) install_test_hook(*st, options.test_script);
#endif

    events->attach(st);
    load_start_page(st->view, ctx);
    gtk_widget_show_all(st->window);
    if (ctx.window.focused) {
        gtk_window_present(win);
        gtk_widget_grab_focus(GTK_WIDGET(st->view));
    }
    gtk_main();
    end_process(0);
}

}  // namespace brindova

namespace {

// Steps 5 to 7 of start-up, on the first thread, once the executable has finished every write to the
// environment.
int window_main(const BrindovaWindowArgs* args) {
    using namespace brindova;
    if (!args || args->abi != kBrindovaWindowAbi || args->size != sizeof(BrindovaWindowArgs) ||
        !args->make_command_handler) {
        std::fputs("✗ 运行应用失败: 窗口模块与程序不是同一次构建的产物\n", stderr);
        return 101;
    }

    // 5: the command dispatcher, with the web view as the receiver of events.
    auto events = std::make_shared<WebViewEvents>();
    CommandHandler commands = args->make_command_handler(events);
    ShellOptions options;
    if (args->test_script) options.test_script = args->test_script;
    if (args->user_agent_suffix) options.user_agent_suffix = args->user_agent_suffix;
    if (args->startup_id) options.startup_id = args->startup_id;

    // 6: the application context, built on its own thread with an 8 MiB stack.
    std::optional<std::expected<AppContext, std::string>> built;
    run_on_big_stack([&] {
        try {
            built = build_app_context();
        } catch (const std::exception& e) {  // never let it cross the thread's edge
            built = std::unexpected(std::string(e.what()));
        } catch (...) {
            built = std::unexpected(std::string("unknown error"));
        }
    });
    if (!built || !*built) {
        std::fprintf(stderr, "✗ 生成的应用上下文在创建时失败: %s\n",
                     built ? (*built).error().c_str() : "context thread ended without a result");
        std::fflush(stderr);
        return 101;
    }
    auto* context = new AppContext(std::move(**built));  // lives until the process ends

    // 7: the window and the event loop; closing the window ends the process.
    run_shell(*context, std::move(commands), events, options);
}

}  // namespace

// The module's one entry point (shell/window_module.hpp); the only symbol it exports.
extern "C" __attribute__((visibility("default"))) int brindova_window_run(const BrindovaWindowArgs* args) {
    try {  // nothing thrown crosses into the executable
        return window_main(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "✗ 运行应用失败: %s\n", e.what());
    } catch (...) {
        std::fputs("✗ 运行应用失败: unknown error\n", stderr);
    }
    std::fflush(stderr);
    return 101;
}

/*
 * Test-only bridge between a tester's page script and native helpers. install_test_hook injects a
 * prelude that defines window.__BRINDOVA_TEST__ in the top frame at document start, then the
 * tester's script at document end. It routes "brindovaTest" messages that expect a reply to
 * on_test_call. Each call is JSON text {op, arg}; on_test_call dispatches on op and answers with
 * JSON text, which the prelude parses back into a value. A screenshot is answered later:
 * SnapshotJob carries references to the reply and its context until on_snapshot sends the answer.
 * loadUrl hands its URL to the navigation policy through the shell state's allowed_once_url.
 */
#include "shell/test_hook.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "json/json_text.hpp"
#include "platform/utf8.hpp"
#include "shell/web_window.hpp"

namespace brindova {

namespace {

// The prelude returns at once in subframes and when the object already exists. The object is
// frozen so page code cannot replace the helpers. Without the message channel, every call rejects.
// An undefined arg is sent as null, so "arg" is always present.
const char* const kTestPrelude = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__BRINDOVA_TEST__) return;
  var ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brindovaTest;
  function call(op, arg) {
    if (!ch) return Promise.reject('test hook unavailable');
    return Promise.resolve(ch.postMessage(JSON.stringify({ op: op, arg: arg === undefined ? null : arg })))
      .then(function (r) { return JSON.parse(r); });
  }
  window.__BRINDOVA_TEST__ = Object.freeze({
    report: function (t) { return call('report', String(t)); },
    screenshot: function (p) { return call('screenshot', String(p)); },
    exit: function (c) { return call('exit', Number(c) || 0); },
    windowInfo: function () { return call('windowInfo'); },
    loadUrl: function (u) { return call('loadUrl', String(u)); },
    closeWindow: function () { return call('closeWindow'); }
  });
})();
)JS";

// The replace handler turns invalid UTF-8 in strings (window titles, error texts) into replacement
// characters instead of throwing. The caller keeps its own reference to the reply.
void reply_json(WebKitScriptMessageReply* reply, JSCContext* ctx, const nlohmann::json& j) {
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

// `reply` and `ctx` each hold one reference, taken in on_test_call and released in on_snapshot.
struct SnapshotJob {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
    std::string path;
};

// Every branch below answers the reply exactly once, then drops both references and frees the job.
void on_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
    auto* job = static_cast<SnapshotJob*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
    nlohmann::json out;
    if (!surface) {
        out["error"] = error ? error->message : "snapshot failed";
        if (error) g_error_free(error);
    } else {
        // The path is used as given, so a relative path is resolved against the working folder.
        cairo_status_t s = cairo_surface_write_to_png(surface, job->path.c_str());
        if (s == CAIRO_STATUS_SUCCESS) {
            out["ok"] = true;
            out["width"] = cairo_image_surface_get_width(surface);
            out["height"] = cairo_image_surface_get_height(surface);
        } else {
            out["error"] = cairo_status_to_string(s);
        }
        cairo_surface_destroy(surface);
    }
    reply_json(job->reply, job->ctx, out);
    webkit_script_message_reply_unref(job->reply);
    g_object_unref(job->ctx);
    delete job;
}

// Returning TRUE marks the message as handled. Every branch except exit either answers at once or
// hands the reply to a snapshot job.
gboolean on_test_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* st = static_cast<ShellState*>(data);
    JSCContext* ctx = jsc_value_get_context(value);
    gchar* raw = jsc_value_to_string(value);
    // Text that fails to read becomes JSON null. The op is then "", which ends in the
    // unknown-operation reply.
    nlohmann::json msg = json_text::read<nlohmann::json>(raw ? raw : "").value_or(nullptr);
    g_free(raw);
    // A non-string op, such as {"op":5}, is treated as "".
    std::string op =
        msg.is_object() && msg.value("op", nlohmann::json()).is_string() ? msg["op"].get<std::string>() : "";
    nlohmann::json arg = msg.is_object() && msg.contains("arg") ? msg["arg"] : nlohmann::json();

    if (op == "report") {
        // A non-string argument is written as JSON text, so 42 prints "TEST: 42". fwrite writes
        // the whole line, including any embedded NUL characters.
        std::string line =
            "TEST: " + platform::utf8::sanitize(arg.is_string() ? arg.get<std::string>() : arg.dump()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        reply_json(reply, ctx, true);
    } else if (op == "exit") {
        // Integers are used as they are; a fractional number is truncated (2.9 gives 2); anything
        // else gives 0. No reply is sent because end_process does not return.
        int code =
            arg.is_number_integer() ? arg.get<int>() : (arg.is_number() ? static_cast<int>(arg.get<double>()) : 0);
        end_process(code);
    } else if (op == "windowInfo") {
        GtkWindow* win = GTK_WINDOW(st->window);
        int w = 0, h = 0, x = 0, y = 0;
        gtk_window_get_size(win, &w, &h);
        gtk_window_get_position(win, &x, &y);
        GdkRectangle geo{0, 0, 0, 0};
        GdkDisplay* display = gtk_widget_get_display(st->window);
        // The monitor is the one showing the window once it has a GDK window, else the primary
        // one, else the first. The screen size stays 0×0 if none is found.
        GdkMonitor* mon = gtk_widget_get_window(st->window)
                              ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(st->window))
                              : gdk_display_get_primary_monitor(display);
        if (!mon) mon = gdk_display_get_monitor(display, 0);
        if (mon) gdk_monitor_get_geometry(mon, &geo);
        GtkAllocation alloc;
        gtk_widget_get_allocation(GTK_WIDGET(st->view), &alloc);
        const char* uri = webkit_web_view_get_uri(st->view);
        reply_json(reply, ctx,
                   {{"width", w},
                    {"height", h},
                    {"x", x},
                    {"y", y},
                    {"screenWidth", geo.width},
                    {"screenHeight", geo.height},
                    {"viewWidth", alloc.width},
                    {"viewHeight", alloc.height},
                    {"title", gtk_window_get_title(win) ? gtk_window_get_title(win) : ""},
                    {"iconWidth", gtk_window_get_icon(win) ? gdk_pixbuf_get_width(gtk_window_get_icon(win)) : 0},
                    {"uri", uri ? uri : ""}});
    } else if (op == "screenshot" && arg.is_string()) {
        // The extra references keep the reply and its context alive after this handler returns.
        auto* job = new SnapshotJob{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx)),
                                    arg.get<std::string>()};
        webkit_web_view_get_snapshot(st->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     on_snapshot, job);
    } else if (op == "loadUrl" && arg.is_string()) {
        // The URL is recorded before loading so that on_decide_policy lets this one navigation
        // through, then clears it. The reply goes out first, before the page is replaced.
        st->allowed_once_url = arg.get<std::string>();
        reply_json(reply, ctx, true);
        webkit_web_view_load_uri(st->view, st->allowed_once_url.c_str());
    } else if (op == "closeWindow") {
        reply_json(reply, ctx, true);
        // The reply is sent first because the window's destroy handler ends the process.
        gtk_window_close(GTK_WINDOW(st->window));  // as the operator closing it
    } else {
        // This also covers screenshot and loadUrl calls whose argument is not a string.
        reply_json(reply, ctx, {{"error", "unknown test operation"}});
    }
    return TRUE;
}

}  // namespace

// The prelude runs at document start so the helpers exist before the tester's script runs at
// document end. The handler name must match the prelude's messageHandlers.brindovaTest and the
// signal detail below.
void install_test_hook(ShellState& st, const std::string& script) {
    webkit_user_content_manager_add_script(
        st.content, webkit_user_script_new(kTestPrelude, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(
        st.content, webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
    // `st` is passed as a raw pointer, so the shell state must outlive the content manager's
    // signals.
    g_signal_connect(st.content, "script-message-with-reply-received::brindovaTest", G_CALLBACK(on_test_call), &st);
    webkit_user_content_manager_register_script_message_handler_with_reply(st.content, "brindovaTest", nullptr);
}

}  // namespace brindova

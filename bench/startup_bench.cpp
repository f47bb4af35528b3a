// The floor for the start-up benchmark: the least a GTK 3 + WebKitGTK program does to show one static
// page in a 1400 x 900 window. Prints "PAINTED <ms since 1970>" once the page has painted, then idles
// until it is killed (the runner measures its memory meanwhile).
//
//   brindova_startup_floor                 a one-screen static page (inline HTML)
//   brindova_startup_floor <folder>        the files of <folder> (e.g. the web UI's build output), served
//                                          plainly from disk under floor://localhost/, so that the same
//                                          page is compared and only the shell's own cost differs
//
// Like `brindova`, it paints without GPU compositing when the system has no GPU render node (Mesa's
// software rasteriser would only slow the first paint down); FLOOR_WEBKIT_DEFAULT_POLICY=1 keeps WebKit's
// own default instead, for comparison.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

const char* const kPage = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>floor</title></head>
<body><div id="root"><h1>欢迎使用</h1><p>static page</p></div>
<script>
requestAnimationFrame(() => requestAnimationFrame(() =>
  window.webkit.messageHandlers.floor.postMessage(String(Date.now()))));
</script></body></html>)HTML";

void on_message(WebKitUserContentManager*, gpointer, gpointer) {
    std::printf("PAINTED %lld\n", static_cast<long long>(g_get_real_time() / 1000));
    std::fflush(stdout);
}

const char* g_dir = nullptr;

void serve_file(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    std::ifstream in(std::string(g_dir) + path, std::ios::binary);
    if (!in) in.open(std::string(g_dir) + "/index.html", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    auto* body = new std::string(ss.str());
    const char* type = path.ends_with(".js")    ? "text/javascript"
                       : path.ends_with(".css") ? "text/css"
                       : path.ends_with(".png") ? "image/png"
                                                : "text/html";
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

const char* const kPaintProbe = R"JS((async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  while (!document.querySelector('#root > *')) await sleep(5);
  requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.floor.postMessage('1')));
})();)JS";

bool has_gpu_render_node() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    WebKitSettings* settings = webkit_settings_new();
    const char* keep_default = g_getenv("FLOOR_WEBKIT_DEFAULT_POLICY");
    if (!has_gpu_render_node() && !(keep_default && *keep_default == '1'))
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (argc > 1) {
        g_dir = argv[1];
        webkit_web_context_register_uri_scheme(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), "floor", serve_file,
                                               nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(
            webkit_web_context_get_security_manager(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view))), "floor");
        webkit_user_content_manager_add_script(
            content, webkit_user_script_new(kPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    }
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}

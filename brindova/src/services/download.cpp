/*
 * Streams an HTTPS answer into a file through head and body callbacks that share one Transfer. The
 * file is created only when a body piece of a non-error, non-redirect answer arrives, or at the
 * end for an empty body. The outcome is decided after the request from the Transfer's flags, in a
 * fixed order.
 */
#include "services/download.hpp"

#include <optional>
#include <string_view>

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "services/api_client.hpp"

namespace brindova {

namespace {

// A download under way: the answer's status, the target file once created, and what failed.
struct Transfer {
    std::string path;
    long status = 0;
    bool head_done = false;
    std::optional<platform::OutputFile> file;
    bool create_failed = false;
    bool write_failed = false;
    std::string sys_error;

    // Creates (or empties) the target file; only once the answer's status is known to be a success.
    bool open_file() {
        if (file) return true;
        // Truncate empties an existing file, and 0600 gives owner-only access.
        auto made = platform::OutputFile::create(path, platform::OutputFile::Mode::Truncate, 0600);
        if (!made) {
            create_failed = true;
            sys_error = made.error().message;
            return false;
        }
        file.emplace(std::move(*made));
        return true;
    }
};

bool on_dl_header(Transfer& d, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // Each redirect hop sends its own status line, so the head state restarts and the status
        // is replaced.
        d.head_done = false;
        d.status = api::http_status_of(line);
    } else if (line == "\r\n" || line == "\n") {
        // A blank line ends the head only for a final status of 200 or more, so an interim 1xx
        // head does not count.
        if (d.status >= 200) d.head_done = true;
    }
    return true;
}

bool on_dl_body(Transfer& d, std::string_view piece) {
    // Returning false aborts the transfer.
    if (d.status >= 400) return false;                   // a failed answer's body is never saved
    if (d.status >= 300 && d.status < 400) return true;  // nor a redirect's
    if (!d.open_file()) return false;
    if (auto written = d.file->write_all(piece); !written) {
        d.write_failed = true;
        d.sys_error = written.error().message;
        return false;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> download_file(const Download& download) {
    Transfer d;
    d.path = download.path;

    platform::http::Request req;
    req.url = download.url;
    req.schemes = "https";
    req.follow_redirects = true;
    req.max_redirects = 10;
    req.ca_file = download.ca_file;
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(download.timeout);
    req.connect_timeout = std::chrono::milliseconds(30'000);
    req.on_head_line = [&d](std::string_view line) { return on_dl_header(d, line); };
    req.on_body = [&d](std::string_view piece) { return on_dl_body(d, piece); };
    auto reply = platform::http::perform(req);
    const std::string& reason = reply.error;
    const std::string& effective = reply.final_url;

    // Local file failures are checked first because they cause the abort, which the transport then
    // reports as its own error.
    if (d.create_failed) return std::unexpected("创建文件失败: " + d.sys_error);
    if (d.write_failed) return std::unexpected("写入文件失败: " + d.sys_error);
    // No completed head means the transfer failed before any final answer; the reason comes from
    // the HTTP layer.
    if (!d.head_done) return std::unexpected("下载失败: " + reason);
    if (d.status >= 400) return std::unexpected("下载失败: " + effective + ": status code " + std::to_string(d.status));
    if (!reply.completed) return std::unexpected("写入文件失败: " + reason);
    // An answer with no body never reached on_dl_body, so the empty file is created here.
    if (!d.open_file()) return std::unexpected("创建文件失败: " + d.sys_error);  // an empty body
    // The data is synced to disk before closing, so success means it was written out.
    if (auto done = d.file->sync_and_close(); !done) return std::unexpected("写入文件失败: " + done.error().message);
    return {};
}

}  // namespace brindova

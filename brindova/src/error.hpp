#pragma once
// The error type of the desktop program's native services (AppError).
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brindova {

class AppError {
public:
    enum class Kind { Io, CommandFailed, Json, Http, ApiError, NoDeviceFound, Config, Unsupported, Timeout };

    static AppError io(std::string message, std::string debug_form = {});
    // Io from a system error number: the system's message, debug form Os { code: …, message: "…" }.
    static AppError io_errno(int code);
    static AppError command_failed(std::string text) { return AppError(Kind::CommandFailed, std::move(text)); }
    static AppError json(std::string message, int line = 0, int column = 0);
    static AppError http(std::string text) { return AppError(Kind::Http, std::move(text)); }
    static AppError api(std::string text) { return AppError(Kind::ApiError, std::move(text)); }
    static AppError no_device_found() { return AppError(Kind::NoDeviceFound, {}); }
    static AppError config(std::string text) { return AppError(Kind::Config, std::move(text)); }
    static AppError unsupported(std::string text) { return AppError(Kind::Unsupported, std::move(text)); }
    static AppError timeout(std::string text) { return AppError(Kind::Timeout, std::move(text)); }

    Kind kind() const { return kind_; }
    // The payload text (for Json: the message; for Io: the system's message).
    const std::string& text() const { return text_; }
    // Json: the position (0 when none).
    int line() const { return line_; }
    int column() const { return column_; }
    // "IO 错误: …", "命令执行失败: …", … — the text the UI receives.
    std::string display() const;
    // Variant name and payload, e.g. CommandFailed("a\"b"), NoDeviceFound, Json(Error("m", line: 1, column: 2)).
    std::string debug() const;

private:
    AppError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
    std::string io_debug_;
    int line_ = 0, column_ = 0;
};

// The debug form of a text, as error texts, diagnostics and paths in messages quote it (JsonError.DebugForm*): in
// double quotes with backslash escapes (\\ \" \t \r \n \0), every character that is not printable (control and
// format characters, U+2028/U+2029, spaces other than U+0020, private-use and unassigned code points) as
// \u{hex}, every byte that is not part of well-formed UTF-8 as \xHH; everything else unchanged. The result
// is one line of valid UTF-8.
std::string debug_quoted(std::string_view s);

template <class T>
using Result = std::expected<T, AppError>;

}  // namespace brindova

#include "error.hpp"

#include <cstdio>

namespace brindova {

// A text in double quotes with backslash escapes: \\ \" \t \r \n \0, other control characters as \u{hex}.
std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else if (c == 0xC2 && i + 1 < s.size() &&
                           static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
                    // C1 control characters (U+0080..U+009F).
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
                    out += buf;
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

AppError AppError::io(std::string message, std::string debug_form) {
    AppError e(Kind::Io, std::move(message));
    e.io_debug_ = std::move(debug_form);
    return e;
}

AppError AppError::json(std::string message, int line, int column) {
    AppError e(Kind::Json, std::move(message));
    e.line_ = line;
    e.column_ = column;
    return e;
}

std::string AppError::display() const {
    switch (kind_) {
        case Kind::Io: return "IO 错误: " + text_;
        case Kind::CommandFailed: return "命令执行失败: " + text_;
        case Kind::Json:
            if (line_ > 0)
                return "JSON 解析错误: " + text_ + " at line " + std::to_string(line_) + " column " +
                       std::to_string(column_);
            return "JSON 解析错误: " + text_;
        case Kind::Http: return "HTTP 请求错误: " + text_;
        case Kind::ApiError: return "API 返回错误: " + text_;
        case Kind::NoDeviceFound: return "未找到设备";
        case Kind::Config: return "配置错误: " + text_;
        case Kind::Unsupported: return "不支持的操作系统或功能: " + text_;
        case Kind::Timeout: return "操作超时: " + text_;
    }
    return text_;
}

std::string AppError::debug() const {
    switch (kind_) {
        case Kind::Io:
            return "Io(" + (io_debug_.empty() ? "Custom { message: " + debug_quoted(text_) + " }" : io_debug_) + ")";
        case Kind::CommandFailed: return "CommandFailed(" + debug_quoted(text_) + ")";
        case Kind::Json:
            return "Json(Error(" + debug_quoted(text_) + ", line: " + std::to_string(line_) +
                   ", column: " + std::to_string(column_) + "))";
        case Kind::Http: return "Http(" + debug_quoted(text_) + ")";
        case Kind::ApiError: return "ApiError(" + debug_quoted(text_) + ")";
        case Kind::NoDeviceFound: return "NoDeviceFound";
        case Kind::Config: return "Config(" + debug_quoted(text_) + ")";
        case Kind::Unsupported: return "Unsupported(" + debug_quoted(text_) + ")";
        case Kind::Timeout: return "Timeout(" + debug_quoted(text_) + ")";
    }
    return {};
}

}  // namespace brindova

#include <cstring>

namespace brindova {
AppError AppError::io_errno(int code) {
    std::string msg = std::strerror(code);
    std::string dbg = "Os { code: " + std::to_string(code) + ", message: \"" + msg + "\" }";
    return io(msg + " (os error " + std::to_string(code) + ")", dbg);
}
}  // namespace brindova

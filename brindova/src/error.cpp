/*
 * Formats AppError values for users and for debugging, and provides debug_quoted, the escaped
 * quoting that the debug forms use. display() gives a Chinese prefix for each kind followed by the
 * message. debug() gives a kind-named form with the message passed through debug_quoted. The io,
 * json and io_errno factories fill the extra fields those two read. debug_quoted chooses which
 * code points to escape by a binary search over a table of unprintable ranges.
 */
#include "error.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/utf8.hpp"

namespace brindova {

namespace {

struct Range {
    char32_t first, last;
};
// The binary search in unprintable needs these ranges sorted ascending and non-overlapping, each
// with first <= last.
constexpr Range kUnprintable[] =
#include "unprintable_ranges.inc"
    ;

bool unprintable(char32_t c) {
    std::size_t lo = 0, hi = std::size(kUnprintable);
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        // Below the middle range the search goes left, above it goes right; anything inside a
        // range is unprintable.
        if (c < kUnprintable[mid].first)
            hi = mid;
        else if (c > kUnprintable[mid].last)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

}  // namespace

// A text in double quotes with backslash escapes: \\ \" \t \r \n \0; characters that are not printable
// (control and format characters, line and paragraph separators, spaces other than U+0020, private-use
// and unassigned code points) as \u{hex}; bytes that do not belong to a well-formed UTF-8 sequence as
// \xHH. Everything else unchanged: the result is always one line of valid UTF-8.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        const platform::utf8::Decoded d = platform::utf8::decode_at(s, i);
        const char32_t c = d.code_point;
        const std::size_t len = d.length;
        if (!d.valid) {
            // An invalid position escapes just one byte and moves on by one, so decoding
            // resynchronises at the next byte; a lone 0xFF byte between a and b gives "a\xFFb".
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i++]));
            out += buf;
            continue;
        }
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (unprintable(c)) {
                    // Lowercase hex with no padding, using as many digits as the code point needs.
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    // Printable characters are copied as their original bytes, all len of them.
                    out.append(s, i, len);
                }
        }
        i += len;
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
        case Kind::Io:
            return "IO 错误: " + text_;
        case Kind::CommandFailed:
            return "命令执行失败: " + text_;
        case Kind::Json:
            if (line_ > 0)
                return "JSON 解析错误: " + text_ + " at line " + std::to_string(line_) + " column " +
                       std::to_string(column_);
            return "JSON 解析错误: " + text_;
        case Kind::Http:
            return "HTTP 请求错误: " + text_;
        case Kind::ApiError:
            return "API 返回错误: " + text_;
        case Kind::NoDeviceFound:
            return "未找到设备";
        case Kind::Config:
            return "配置错误: " + text_;
        case Kind::Unsupported:
            return "不支持的操作系统或功能: " + text_;
        case Kind::Timeout:
            return "操作超时: " + text_;
    }
    // Reached only for a kind_ value outside the listed enumerators.
    return text_;
}

std::string AppError::debug() const {
    switch (kind_) {
        case Kind::Io:
            // An empty io_debug_, as from an AppError::io without a debug form, falls back to
            // Custom { message: "..." } around the quoted message.
            return "Io(" + (io_debug_.empty() ? "Custom { message: " + debug_quoted(text_) + " }" : io_debug_) + ")";
        case Kind::CommandFailed:
            return "CommandFailed(" + debug_quoted(text_) + ")";
        case Kind::Json:
            return "Json(Error(" + debug_quoted(text_) + ", line: " + std::to_string(line_) +
                   ", column: " + std::to_string(column_) + "))";
        case Kind::Http:
            return "Http(" + debug_quoted(text_) + ")";
        case Kind::ApiError:
            return "ApiError(" + debug_quoted(text_) + ")";
        case Kind::NoDeviceFound:
            return "NoDeviceFound";
        case Kind::Config:
            return "Config(" + debug_quoted(text_) + ")";
        case Kind::Unsupported:
            return "Unsupported(" + debug_quoted(text_) + ")";
        case Kind::Timeout:
            return "Timeout(" + debug_quoted(text_) + ")";
    }
    return {};
}

AppError AppError::io_errno(int code) {
    std::string msg = std::strerror(code);
    std::string dbg = "Os { code: " + std::to_string(code) + ", message: \"" + msg + "\" }";
    // Code 2 gives the message "<strerror text> (os error 2)" and the debug form Os { code: 2,
    // message: "<strerror text>" }, in which the message is not escaped.
    return io(msg + " (os error " + std::to_string(code) + ")", dbg);
}

}  // namespace brindova

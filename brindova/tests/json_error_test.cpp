/*
 * Checks the two texts each error variant produces, the user-facing display text and the debug
 * form, then checks the quoting that the debug form uses. Each expected string is written out in
 * full. The quoting is compared both with the verdicts of a shared table of UTF-8 inputs and with
 * fixed escapes for individual characters and bytes.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "testing/utf8_cases.hpp"

using brindova::AppError;

TEST(JsonError, DisplayTextsOfEveryVariant) {
    struct Case {
        AppError e;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {AppError::io("No such file or directory (os error 2)", "Os { code: 2 }"),
         "IO 错误: No such file or directory (os error 2)", "Io(Os { code: 2 })"},
        {AppError::command_failed(""), "命令执行失败: ", "CommandFailed(\"\")"},
        {AppError::command_failed("a\"b\\c\nd\te\r\x01 '中文'"), "命令执行失败: a\"b\\c\nd\te\r\x01 '中文'",
         "CommandFailed(\"a\\\"b\\\\c\\nd\\te\\r\\u{1} '中文'\")"},
        {AppError::json("missing field `udid`", 1, 42), "JSON 解析错误: missing field `udid` at line 1 column 42",
         "Json(Error(\"missing field `udid`\", line: 1, column: 42))"},
        {AppError::json("missing field `udid`"), "JSON 解析错误: missing field `udid`",
         "Json(Error(\"missing field `udid`\", line: 0, column: 0))"},
        {AppError::http("timeout"), "HTTP 请求错误: timeout", "Http(\"timeout\")"},
        {AppError::api("验证码错误"), "API 返回错误: 验证码错误", "ApiError(\"验证码错误\")"},
        {AppError::no_device_found(), "未找到设备", "NoDeviceFound"},
        {AppError::config("未找到登录信息"), "配置错误: 未找到登录信息", "Config(\"未找到登录信息\")"},
        {AppError::unsupported("x"), "不支持的操作系统或功能: x", "Unsupported(\"x\")"},
        {AppError::timeout("list 命令超时（15秒），设备可能已掉线"), "操作超时: list 命令超时（15秒），设备可能已掉线",
         "Timeout(\"list 命令超时（15秒），设备可能已掉线\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.display(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}

TEST(JsonError, NulAndIoFromErrno) {
    // The length 3 keeps the embedded NUL inside the string; built from the literal alone it would
    // stop at "a". The debug form writes it as \0.
    std::string with_nul("a\0b", 3);
    EXPECT_EQ(AppError::command_failed(with_nul).debug(), "CommandFailed(\"a\\0b\")");
    // Errno 2 gives the same display text as the io case above, while its debug form also carries
    // the system message.
    AppError e = AppError::io_errno(2);
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
    EXPECT_EQ(e.display(), "IO 错误: No such file or directory (os error 2)");
    EXPECT_EQ(e.debug(), "Io(Os { code: 2, message: \"No such file or directory\" })");
}

// The quoting takes the same bytes as text as every other reader (the shared table of tricky inputs).
TEST(JsonError, DebugFormCutsWhereTheSharedDecoderDoes) {
    for (const auto& c : testing_support::utf8_cases()) {
        const std::string quoted = brindova::debug_quoted(c.text);
        // A quoted result must be at least its two quote marks long before they are stripped;
        // otherwise size() - 2 would wrap around.
        ASSERT_GE(quoted.size(), 2u);
        // Only the text between the quotes is judged, and its verdict must match the one the table
        // expects for that input.
        EXPECT_EQ(testing_support::verdict_of_quoted(std::string_view(quoted).substr(1, quoted.size() - 2)), c.verdict)
            << quoted;
    }
}

TEST(JsonError, DebugFormEscapesEveryCharacterThatIsNotPrintable) {
    // The one quoting of error texts, diagnostics and paths: always one line of valid UTF-8.
    const std::pair<std::string, const char*> cases[] = {
        {"/a/b/.env", "\"/a/b/.env\""},
        {"C:\\x\\\"y\".env", "\"C:\\\\x\\\\\\\"y\\\".env\""},  // backslashes and quotes
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {"\u2028|\u2029", "\"\\u{2028}|\\u{2029}\""},                   // line and paragraph separators: one line
        {"a\u200Bb\u200E\uFEFF", "\"a\\u{200b}b\\u{200e}\\u{feff}\""},  // format characters
        {"\u00A0\u3000", "\"\\u{a0}\\u{3000}\""},                       // spaces other than U+0020
        {"\uE000\U000F0000", "\"\\u{e000}\\u{f0000}\""},                // private use
        {"\u0378\U000E0080", "\"\\u{378}\\u{e0080}\""},                 // unassigned
        {"\x7f\u0085\u009f", "\"\\u{7f}\\u{85}\\u{9f}\""},              // DEL and C1 controls
        {"中文 é ' 😀", "\"中文 é ' 😀\""},                               // printable, kept
        {"bad \xff\xc3 bytes", "\"bad \\xFF\\xC3 bytes\""},             // not UTF-8: each byte as \xHH
        {std::string("/\x01\x7f\xc2\x85\xff\xe4\xb8/文", 12), "\"/\\u{1}\\u{7f}\\u{85}\\xFF\\xE4\\xB8/文\""},
        {"\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80",
         "\"\\xED\\xA0\\x80 \\xC0\\xAF \\xF4\\x90\\x80\\x80\""},  // surrogate, overlong, > U+10FFFF
        {"\xe4\xb8\xad\xe6", "\"中\\xE6\""},                      // a character cut at the end
    };
    // Streaming the expected string makes a failure report name its case.
    for (const auto& [in, want] : cases) EXPECT_EQ(brindova::debug_quoted(in), want) << want;
}

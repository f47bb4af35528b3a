#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "test_util.hpp"

// After the start-up call the standard streams pass bytes unchanged (Windows: binary mode, no CR before
// LF) and a write to a closed pipe fails instead of ending the process (Linux: SIGPIPE ignored).
TEST(PlatformSignals, StartUpPreparesTheStandardStreams) {
    platform_test::reset_standard_streams();
    ASSERT_FALSE(platform_test::standard_streams_pass_bytes());
    platform::prepare_standard_streams();
    EXPECT_TRUE(platform_test::standard_streams_pass_bytes());
    platform::prepare_standard_streams();  // twice is harmless
    EXPECT_TRUE(platform_test::standard_streams_pass_bytes());
}

namespace signals_test {

platform::ProcessResult run_child_tool(std::vector<std::string> steps) {
    platform::ProcessSpec spec;
    spec.program = PLATFORM_CHILD_TOOL;
    spec.args = std::move(steps);
    spec.timeout = std::chrono::seconds(60);
    return platform::run_process(spec);
}

}  // namespace signals_test

// The start-up call silences the system's error dialogs (a crash, a missing DLL) in the program and in
// every process it starts, which inherits the mode: a tool that crashes ends at once with its code
// instead of waiting out its deadline behind a dialog nobody sees.
TEST(PlatformSignals, StartUpSilencesErrorDialogsAlsoForChildren) {
    if (!platform_test::on_windows) GTEST_SKIP() << "Linux shows no error dialogs";
#if defined(_WIN32)
    platform::start_program();
    const UINT wanted = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
    EXPECT_EQ(::GetErrorMode() & wanted, wanted);
    // A program of ours sets it itself, whoever starts it; any other inherits it (wine passes no error
    // mode on to the processes it starts: there the second row is Windows' alone).
    struct Row {
        std::vector<std::string> steps;
        bool checked;
    };
    const std::vector<Row> rows = {
        {{"start", "error-mode"}, true},
        {{"error-mode"}, !platform_test::under_wine()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.steps[0]);
        auto r = signals_test::run_child_tool(row.steps);
        ASSERT_TRUE(r.ok()) << r.err;
        if (row.checked) {
            EXPECT_EQ(std::stoul(r.out) & wanted, wanted) << r.out;
        }
    }
#endif
}

#if defined(_WIN32)
namespace signals_test {

// A console of the test's own, as the command prompt a technician types in; the test's standard handles
// are kept as they were.
class OwnConsole {
public:
    OwnConsole() {
        for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
            saved_.push_back(::GetStdHandle(which));
        // The console the test runs in, else a new one (wine makes one only for a program started from a
        // terminal: CTest runs this test once more in a pseudo-terminal).
        if (::GetConsoleOutputCP() == 0) {
            ::FreeConsole();
            if (!::AllocConsole()) return;
            own_ = true;
        }
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        out_ = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
        in_ = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    }
    ~OwnConsole() {
        if (out_ != INVALID_HANDLE_VALUE) ::CloseHandle(out_);
        if (in_ != INVALID_HANDLE_VALUE) ::CloseHandle(in_);
        if (own_) ::FreeConsole();
        ::SetStdHandle(STD_INPUT_HANDLE, saved_[0]);
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_[1]);
        ::SetStdHandle(STD_ERROR_HANDLE, saved_[2]);
    }
    bool ready() const {
        DWORD mode = 0;
        return out_ != INVALID_HANDLE_VALUE && in_ != INVALID_HANDLE_VALUE && ::GetConsoleMode(out_, &mode) &&
               ::GetConsoleMode(in_, &mode);
    }
    HANDLE input() const { return in_; }
    // Puts `keys` into the console's input as a technician's key presses (each UTF-16 unit a key, as an
    // input method hands a character beyond U+FFFF over in two); '\r' is Enter, 0x1A Ctrl+Z.
    bool type(std::wstring_view keys) const {
        std::vector<INPUT_RECORD> records;
        for (const wchar_t c : keys) {
            for (const BOOL down : {TRUE, FALSE}) {
                INPUT_RECORD r{};
                r.EventType = KEY_EVENT;
                r.Event.KeyEvent.bKeyDown = down;
                r.Event.KeyEvent.wRepeatCount = 1;
                r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : c == 0x1A ? 'Z' : 0;
                r.Event.KeyEvent.dwControlKeyState = c == 0x1A ? LEFT_CTRL_PRESSED : 0;
                r.Event.KeyEvent.uChar.UnicodeChar = c;
                records.push_back(r);
            }
        }
        DWORD written = 0;
        return ::WriteConsoleInputW(in_, records.data(), static_cast<DWORD>(records.size()), &written) &&
               written == records.size();
    }
    // Runs the child tool in this console (its standard streams the console's); its exit code, or -1.
    long run(const std::vector<std::string>& steps) const {
        std::wstring line = L"\"" + std::filesystem::u8path(PLATFORM_CHILD_TOOL).wstring() + L"\"";
        for (const auto& s : steps) line += L" " + std::filesystem::u8path(s).wstring();
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_;
        si.hStdOutput = out_;
        si.hStdError = out_;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return -1;
        ::CloseHandle(pi.hThread);
        DWORD code = static_cast<DWORD>(-1);
        if (::WaitForSingleObject(pi.hProcess, 60'000) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(pi.hProcess, &code);
        else
            ::TerminateProcess(pi.hProcess, 1);
        ::CloseHandle(pi.hProcess);
        return static_cast<long>(code);
    }

private:
    std::vector<HANDLE> saved_;
    HANDLE out_ = INVALID_HANDLE_VALUE;
    HANDLE in_ = INVALID_HANDLE_VALUE;
    bool own_ = false;
};

}  // namespace signals_test
#endif

// A program shows UTF-8 in a console while it runs, reads typed text as UTF-8 there, and hands the console
// back with the output and input code pages it found (a Chinese PC's 936), whichever way it ends: later
// programs in that window print and read their texts as they should. Only a process ended from outside
// the platform layer leaves UTF-8 behind (the row that shows the program did change them). An abort still ends the program as it would have: code 3.
TEST(PlatformSignals, ConsoleCodePageIsSetBackWheneverTheProgramEnds) {
    if (!platform_test::on_windows) GTEST_SKIP() << "a Linux terminal has no code page of its own";
#if defined(_WIN32)
    signals_test::OwnConsole console;
    if (!console.ready()) GTEST_SKIP() << "no console can be made here";
    struct Row {
        std::vector<std::string> steps;
        UINT after;
        std::optional<long> code = std::nullopt;  // the exit code, where it is the row's point
    };
    const std::vector<Row> rows = {
        {{"start", "out", "ok", "exit", "0"}, 936},             // a return from main
        {{"start", "out", "ok", "exit-now", "3"}, 936},         // platform::exit_now
        {{"start", "fault"}, 936},                              // a crash
        {{"start", "out", "ok", "abort"}, 936, 3},              // abort()
        {{"start", "throw"}, 936, 3},                           // std::terminate
        {{"start", "raise", std::to_string(SIGABRT)}, 936, 3},  // SIGABRT alone still ends it
        {{"start", "terminate", "4"}, CP_UTF8},                 // ended past the platform layer
        {{"out", "ok", "exit", "0"}, 936},                      // never started: never changed
    };
    const UINT before = ::GetConsoleOutputCP(), before_input = ::GetConsoleCP();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.steps[0] + " " + row.steps[1]);
        ASSERT_TRUE(::SetConsoleOutputCP(936));
        ASSERT_TRUE(::SetConsoleCP(936));
        const long code = console.run(row.steps);
        EXPECT_NE(code, -1);
        if (row.code) {
            EXPECT_EQ(code, *row.code);
        }
        EXPECT_EQ(::GetConsoleOutputCP(), row.after);
        EXPECT_EQ(::GetConsoleCP(), row.after);
    }
    ::SetConsoleOutputCP(before);
    ::SetConsoleCP(before_input);
#endif
}

// Chinese typed in a console of a Chinese PC (input code page 936) reaches the program as UTF-8 (an id
// 中文 is no "����"): also for a reader whose buffer is smaller than a character, and for a character
// beyond U+FFFF whose two halves come in two console reads. Ctrl+Z at the start of a line is still the
// end of the input.
TEST(PlatformSignals, ConsoleInputIsReadAsUtf8WhateverItsCodePage) {
    if (!platform_test::on_windows) GTEST_SKIP() << "a Linux terminal has no code page of its own";
#if defined(_WIN32)
    signals_test::OwnConsole console;
    if (!console.ready()) GTEST_SKIP() << "no console can be made here";
    struct Row {
        std::wstring typed;
        std::size_t buffer;  // the reader's
        std::string read;    // up to the line's end, or to the input's end
    };
    const std::vector<Row> rows = {
        {L"{\"id\":\"中文\"}\r", 65536, "{\"id\":\"中文\"}\r\n"},
        {L"中文 \U0001F4F1 é\r", 1, "中文 \U0001F4F1 é\r\n"},
        {L"\x1A\r", 65536, ""},
    };
    const UINT before = ::GetConsoleCP();
    ASSERT_TRUE(::SetConsoleCP(936));
    ::FlushConsoleInputBuffer(console.input());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.read);
        ASSERT_TRUE(console.type(row.typed));
        auto reading = std::async(std::launch::async, [&] {
            std::string got;
            std::vector<char> buf(row.buffer);
            for (;;) {
                const auto n = platform::read_some(console.input(), buf.data(), buf.size());
                if (!n) return got + "<" + n.error().message + ">";
                if (*n == 0) return got;
                got.append(buf.data(), *n);
                if (got.ends_with('\n')) return got;
            }
        });
        // Only a read that never ends crosses this; then lines that end the input let it go.
        if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            for (int i = 0; i < 8 && reading.wait_for(std::chrono::seconds(1)) != std::future_status::ready; ++i)
                console.type(L"\x1A\r");
            ADD_FAILURE() << "the console read did not end";
        }
        EXPECT_EQ(reading.get(), row.read);
    }
    ::SetConsoleCP(before);
#endif
}

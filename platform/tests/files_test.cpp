#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

#if defined(_WIN32)
#include <sddl.h>

#include "windows/atomic_write.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace platform_test::codes;
using platform::FileKind;
using platform_test::on_windows;

namespace {

// The error carries the system's text for its code (Windows and wine word theirs differently: there the
// text is only checked to be one).
void expect_system_text(const platform::FileError& e, const char* text) {
    if (on_windows) {
        EXPECT_FALSE(e.message.empty());
        EXPECT_NE(e.message, "error " + std::to_string(e.code));
    } else {
        EXPECT_EQ(e.message, text);
    }
}

// A named pipe with no writer (POSIX only: Windows pipes live in their own namespace).
bool make_fifo(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

// Symbolic links where the system makes them (Windows under wine may refuse: those rows are then left
// out and said so).
bool links_work(const platform_test::TempDir& tmp) {
    static const bool ok = [&] {
        platform_test::write_text(tmp / "probe-target", "x");
        bool made = platform_test::make_symlink(tmp / "probe-target", tmp / "probe-link");
        std::error_code ec;
        std::filesystem::remove(platform_test::fs_path(tmp / "probe-link"), ec);
        std::filesystem::remove(platform_test::fs_path(tmp / "probe-target"), ec);
        return made;
    }();
    return ok;
}

// A folder that everyone may read: mode 0755 here; on Windows made with an access list that grants Everyone
// read access (wine turns that list into the folder's Unix mode).
bool make_open_dir(const std::string& path) {
#if defined(_WIN32)
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)(A;OICI;0x1200a9;;;WD)", SDDL_REVISION_1, &sd, nullptr))
        return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const bool made = CreateDirectoryW(platform_test::fs_path(path).c_str(), &sa) != FALSE;
    LocalFree(sd);
    return made;
#else
    return platform_test::make_dir(path, 0755);
#endif
}

// Wine keeps no access lists of its own: it derives a file's list from its Unix mode and leaves an existing
// folder's mode alone when a new list is set.
bool under_wine() {
#if defined(_WIN32)
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Another program's handle on a file, as a reader of it holds one: on Windows opened with read and write
// sharing, with or without delete sharing; a plain descriptor here. Closed by release() or at the end.
class Holder {
public:
    Holder(const std::string& path, bool share_delete) {
#if defined(_WIN32)
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0);
        HANDLE h =
            CreateFileW(platform_test::fs_path(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            native_ = reinterpret_cast<std::intptr_t>(h);
        else
            error_ = static_cast<int>(GetLastError());
#else
        (void)share_delete;
        native_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { release(); }
    bool holds() const { return native_ != -1; }
    // Why the open failed (the system's code; 0 on POSIX or while it holds the file).
    int error() const { return error_; }
#if defined(_WIN32)
    // The file's first bytes, read through this handle.
    std::string read() const {
        char buf[256];
        DWORD n = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(native_), buf, sizeof buf, &n, nullptr)) return "(read failed)";
        return std::string(buf, n);
    }
#endif
    void release() {
        if (native_ == -1) return;
#if defined(_WIN32)
        CloseHandle(reinterpret_cast<HANDLE>(native_));
#else
        ::close(static_cast<int>(native_));
#endif
        native_ = -1;
    }

private:
    std::intptr_t native_ = -1;
    int error_ = 0;
};

}  // namespace

TEST(PlatformFiles, WhatStandsAtAPath) {
    platform_test::TempDir tmp;
    const std::string tool = on_windows ? "tool.EXE" : "tool";  // Windows runs by extension (any case)
    platform_test::write_text(tmp / "file", "abc", 0644);
    platform_test::write_text(tmp / tool, "#!/bin/sh\n", 0755);
    platform_test::write_text(tmp / "script.sh", "#!/bin/sh\n", on_windows ? 0755 : 0644);
    platform_test::write_text(tmp / "readonly", "r", 0444);
    platform_test::make_dir(tmp / "dir", 0700);
    ASSERT_TRUE(make_open_dir(tmp / "open-dir"));
    ASSERT_TRUE(platform::make_private_dir(tmp / "made-private"));
    const bool fifo = make_fifo(tmp / "fifo");
    const bool links = links_work(tmp);
    if (links) {
        platform_test::make_symlink(tmp / tool, tmp / "tool-link");
        platform_test::make_symlink(tmp / "dir", tmp / "dir-link");
        platform_test::make_symlink(tmp / "missing", tmp / "dangling");
    }
    struct Row {
        std::string name;
        std::optional<FileKind> followed;  // nullopt: file_info fails
        std::optional<FileKind> itself;    // link_info
        bool regular, directory, executable, private_dir;
        bool present = true;  // the system has this kind of entry
    };
    const Row rows[] = {
        {"file", FileKind::Regular, FileKind::Regular, true, false, false, false},
        {tool, FileKind::Regular, FileKind::Regular, true, false, true, false},
        {"script.sh", FileKind::Regular, FileKind::Regular, true, false, false, false},
        // Windows has no mode bits: a folder is private by its access list, which only make_private_dir
        // writes (under wine a folder's list follows its Unix mode, which lets others read these two).
        {"dir", FileKind::Directory, FileKind::Directory, false, true, false, !on_windows},
        {"made-private", FileKind::Directory, FileKind::Directory, false, true, false, true},
        {"open-dir", FileKind::Directory, FileKind::Directory, false, true, false, false},
        {"fifo", FileKind::Other, FileKind::Other, false, false, false, false, fifo},
        {"tool-link", FileKind::Regular, FileKind::Symlink, true, false, true, false, links},
        {"dir-link", FileKind::Directory, FileKind::Symlink, false, true, false, false, links},
        {"dangling", std::nullopt, FileKind::Symlink, false, false, false, false, links},
        {"missing", std::nullopt, std::nullopt, false, false, false, false},
        {"file/below", std::nullopt, std::nullopt, false, false, false, false},
    };
    EXPECT_EQ(fifo, !on_windows);
    if (!links) std::printf("symbolic links cannot be made here: their rows are left out\n");
    EXPECT_TRUE(links || on_windows);
    for (const auto& row : rows) {
        if (!row.present) continue;
        SCOPED_TRACE(row.name);
        const std::string p = tmp / row.name;
        auto f = platform::file_info(p);
        auto l = platform::link_info(p);
        ASSERT_EQ(f.has_value(), row.followed.has_value());
        ASSERT_EQ(l.has_value(), row.itself.has_value());
        if (f) {
            EXPECT_EQ(f->kind, *row.followed);
        } else {
            EXPECT_TRUE(f.error().not_found()) << f.error().code;
        }
        if (l) {
            EXPECT_EQ(l->kind, *row.itself);
        }
        EXPECT_EQ(platform::exists(p), row.followed.has_value());
        EXPECT_EQ(platform::is_regular_file(p), row.regular);
        EXPECT_EQ(platform::is_directory(p), row.directory);
        EXPECT_EQ(platform::is_executable(p), row.executable);
        EXPECT_EQ(platform::is_private_dir(p), row.private_dir);
    }
    auto file = platform::file_info(tmp / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 3u);
    EXPECT_TRUE(file->owned_by_user);
    // The modes: Windows derives them (files.hpp); here they are the file's own.
    struct ModeRow {
        std::string name;
        unsigned posix, windows;
    };
    const ModeRow modes[] = {{"file", 0644, 0600},
                             {tool, 0755, 0700},
                             {"readonly", 0444, 0400},
                             {"dir", 0700, 0700},
                             {"made-private", 0700, 0700}};
    for (const auto& row : modes)
        EXPECT_EQ(platform_test::mode_of(tmp / row.name), on_windows ? row.windows : row.posix) << row.name;
    // One file under two names has one id; two files have two.
    if (links) {
        EXPECT_EQ(platform::file_info(tmp / "tool-link")->id, platform::file_info(tmp / tool)->id);
    }
    EXPECT_EQ(platform::file_info(tmp / "file")->id, platform::file_info(tmp / "dir/../file")->id);
    EXPECT_NE(file->id, platform::file_info(tmp / tool)->id);
    auto missing = platform::file_info(tmp / "missing");
    EXPECT_EQ(missing.error().code, kNoEntry);
    expect_system_text(missing.error(), kNoEntryText);
}

TEST(PlatformFiles, MakePrivateDir) {
    platform_test::TempDir tmp;
    const std::string nested = tmp / "a/b/brindova";
    ASSERT_TRUE(platform::make_private_dir(nested));
    EXPECT_TRUE(platform::is_directory(nested));
    EXPECT_EQ(platform_test::mode_of(nested), 0700u);
    EXPECT_TRUE(platform::is_private_dir(nested));
    // Existing folder with loose permissions is tightened; trailing separators accepted.
    platform_test::set_mode(nested, 0755);
    ASSERT_TRUE(platform::make_private_dir(nested + "/"));
    if (on_windows) {
        ASSERT_TRUE(platform::make_private_dir(nested + "\\"));
    }
    EXPECT_EQ(platform_test::mode_of(nested), 0700u);
    EXPECT_TRUE(platform::is_private_dir(nested));
    // A folder others may read is made private: by mode here, on Windows by a protected access list that
    // replaces what it had (which wine does not keep).
    ASSERT_TRUE(make_open_dir(tmp / "open"));
    EXPECT_FALSE(platform::is_private_dir(tmp / "open"));
    ASSERT_TRUE(platform::make_private_dir(tmp / "open"));
    if (under_wine())
        std::printf("wine keeps no access list set on an existing folder: its tightening is not shown here\n");
    else
        EXPECT_TRUE(platform::is_private_dir(tmp / "open"));
    // A file in the way.
    platform_test::write_text(tmp / "file", "x");
    struct Row {
        std::string dir;
        int code;
    };
    const Row rows[] = {{tmp / "file", kNotDir}, {tmp / "file/sub", kNotDir}, {"", kNoPath}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dir);
        auto r = platform::make_private_dir(row.dir);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, row.code);
        EXPECT_FALSE(r.error().message.empty());
    }
}

TEST(PlatformFiles, WriteFileAtomicAndReadFile) {
    platform_test::TempDir tmp;
    const std::string p = tmp / "settings.json";
    ASSERT_TRUE(platform::write_file_atomic(p, "{\"a\":1}"));
    EXPECT_EQ(platform::read_file(p), "{\"a\":1}");
    EXPECT_EQ(platform_test::mode_of(p), 0600u);

#if !defined(_WIN32)
    mode_t old_umask = ::umask(077);  // the asked mode wins over the umask
#endif
    ASSERT_TRUE(platform::write_file_atomic(p, std::string("bin\0ary", 7), 0644));
#if !defined(_WIN32)
    ::umask(old_umask);
#endif
    EXPECT_EQ(platform::read_file(p), std::string("bin\0ary", 7));
    EXPECT_EQ(platform_test::mode_of(p),
              on_windows ? 0600u : 0644u);  // no mode bits on Windows: what the folder passes on

    const std::string big(3u << 20, 'q');
    ASSERT_TRUE(platform::write_file_atomic(p, big));
    EXPECT_EQ(platform::read_file(p), big);
    ASSERT_TRUE(platform::write_file_atomic(p, ""));
    EXPECT_EQ(platform::read_file(p), "");
    EXPECT_EQ(platform_test::entries(tmp.path()), (std::set<std::string>{"settings.json"}));

    // Failure: missing folder; the reason is the system's text.
    auto missing = platform::write_file_atomic(tmp / "missing/x.json", "x");
    ASSERT_FALSE(missing);
    expect_system_text(missing.error(), kNoPathText);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_EQ(platform::write_file_atomic(tmp / "x/", "x").error().code, kIsDir);
    // Failure on rename (target is a non-empty folder): old content kept, no temp file left.
    platform_test::make_dir(tmp / "dir", 0755);
    platform_test::write_text(tmp / "dir/inner", "keep");
    EXPECT_FALSE(platform::write_file_atomic(tmp / "dir", "x"));
    EXPECT_EQ(platform::read_file(tmp / "dir/inner"), "keep");
    EXPECT_EQ(platform_test::entries(tmp.path()), (std::set<std::string>{"dir", "settings.json"}));

    EXPECT_EQ(platform::read_file(tmp / "nope").error().code, kNoEntry);
    EXPECT_TRUE(platform::read_file(tmp / "nope").error().not_found());
    EXPECT_EQ(platform::read_file(tmp.path()).error().code, kIsDir);
}

// A save meets a file that another program (the daemon, an antivirus scanner, the indexer) has open for
// reading. Here it is replaced at once. Windows replaces it by handle where the holder shares delete
// access and the system has POSIX-style renames; otherwise (wine, or a holder without delete sharing) the
// replace is tried again for about a second: a holder that lets go within that time sees the save
// succeed, one that never does sees it fail naming the replace, with the old file whole and no temp left.
TEST(PlatformFiles, ReplacingAFileAnotherProgramHoldsOpen) {
    using namespace std::chrono_literals;
    platform_test::TempDir tmp;
    const std::string p = tmp / "devprobe.json";
    struct Row {
        const char* what;
        bool share_delete;
        bool lets_go;
    };
    const Row rows[] = {
        {"shares delete, lets go while the save waits", true, true},
        {"no delete sharing, lets go while the save waits", false, true},
        {"no delete sharing, never lets go", false, false},
        {"shares delete, never lets go", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(platform::write_file_atomic(p, "old"));
        Holder holder(p, row.share_delete);
        ASSERT_TRUE(holder.holds());
        // The holder lets go once the save is under way (its temp stands beside the file), after holding on a
        // moment longer as a scanner does; a save that has ended by then needs no letting go.
        std::atomic<bool> saved{false};
        std::thread letting_go;
        if (row.lets_go)
            letting_go = std::thread([&] {
                platform_test::eventually([&] { return saved || platform_test::entries(tmp.path()).size() > 1; }, 30s,
                                          1ms);
                if (!saved) std::this_thread::sleep_for(100ms);
                holder.release();
            });
        const auto start = std::chrono::steady_clock::now();
        auto r = platform::write_file_atomic(p, "new");
        const auto took = std::chrono::steady_clock::now() - start;
        saved = true;
        if (letting_go.joinable()) letting_go.join();
        holder.release();
        // Only Windows without a by-handle replace keeps a holder's file (which wine lacks; a holder that
        // shares delete access is replaced on Windows 10 and later).
        const bool kept = on_windows && !row.lets_go && (!row.share_delete || !r.has_value());
        if (kept) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().step, "replace");
            const auto c = r.error().condition();
            EXPECT_TRUE(c == platform::ErrorCondition::Access || c == platform::ErrorCondition::Busy)
                << r.error().message;
            EXPECT_GE(took, 900ms);  // it waited for the holder
            EXPECT_LT(took, 20s);
            EXPECT_EQ(platform::read_file(p), "old");
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(platform::read_file(p), "new");
        }
        EXPECT_EQ(platform_test::entries(tmp.path()), (std::set<std::string>{"devprobe.json"}));
    }
    // A folder in the way is never waited for: waiting takes every try a second, a loaded machine only some.
    platform_test::make_dir(tmp / "dir", 0755);
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = platform::write_file_atomic(tmp / "dir", "x");
        fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().step, "replace");
    }
    EXPECT_LT(fastest, 900ms);
}

#if defined(_WIN32)
// The steps of a save on Windows, with another program's handle between them (a reader of the settings,
// a virus scanner, the indexer), opened as such programs open files: read access, everything shared.
// While the save holds its temp, others may open it; once the temp has its final name (the by-handle
// rename leaves it open until the save closes it), the saved file opens at once.
TEST(PlatformFiles, OthersOpenASavesFilesWhileItHoldsThem) {
    namespace detail = platform::detail;
    platform_test::TempDir tmp;
    const std::string p = tmp / "devprobe.json";
    ASSERT_TRUE(platform::write_file_atomic(p, "old"));
    std::string temp;
    detail::UniqueKernelHandle h;
    ASSERT_EQ(detail::write_temp_beside(p, "new", temp, h), 0u);
    {
        Holder scanner(temp, true);
        ASSERT_TRUE(scanner.holds()) << "the temp could not be opened: error " << scanner.error();
        EXPECT_EQ(scanner.read(), "new");
    }
    // The temp under its final name, still held by the save.
    ASSERT_TRUE(
        MoveFileExW(platform_test::fs_path(temp).c_str(), platform_test::fs_path(p).c_str(), MOVEFILE_REPLACE_EXISTING))
        << GetLastError();
    {
        Holder reader(p, true);
        ASSERT_TRUE(reader.holds()) << "the saved file could not be opened: error " << reader.error();
        EXPECT_EQ(reader.read(), "new");
    }
    h.reset();
    EXPECT_EQ(platform_test::entries(tmp.path()), (std::set<std::string>{"devprobe.json"}));
}

// A temp that is not to be published is deleted through its own handle, so that a program holding it
// then cannot keep it: with POSIX semantics its name goes at once, with delete-on-close (the way left
// where the system lacks the first, as wine 8 does) when the holder closes it. A failing publish
// discards its temp the same way.
TEST(PlatformFiles, ATempIsDeletedWhileAnotherProgramHoldsIt) {
    namespace detail = platform::detail;
    using Way = detail::DiscardWay;
    platform_test::TempDir tmp;
    const std::string p = tmp / "devprobe.json";
    struct Row {
        const char* what;
        Way first;
    };
    const Row rows[] = {{"POSIX semantics first", Way::Posix}, {"delete on close", Way::OnClose}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string temp;
        detail::UniqueKernelHandle h;
        ASSERT_EQ(detail::write_temp_beside(p, "x", temp, h), 0u);
        Holder scanner(temp, true);
        ASSERT_TRUE(scanner.holds()) << "the temp could not be opened: error " << scanner.error();
        const Way way = detail::discard_temp(h, temp, row.first);
        EXPECT_FALSE(h.valid());
        if (way == Way::Posix) {
            EXPECT_EQ(platform_test::entries(tmp.path()), std::set<std::string>{});  // while it is still held
        } else {
            EXPECT_EQ(way, Way::OnClose);
            if (row.first == Way::Posix)
                std::printf("note: no POSIX-semantics delete here (wine?); deleted on close\n");
        }
        EXPECT_EQ(scanner.read(), "x");  // the holder reads on
        scanner.release();
        EXPECT_EQ(platform_test::entries(tmp.path()), std::set<std::string>{});
    }
    // A publish that fails (a folder stands at the path) while the temp is held.
    platform_test::make_dir(p, 0755);
    std::string temp;
    detail::UniqueKernelHandle h;
    ASSERT_EQ(detail::write_temp_beside(p, "x", temp, h), 0u);
    Holder scanner(temp, true);
    ASSERT_TRUE(scanner.holds()) << "the temp could not be opened: error " << scanner.error();
    auto r = detail::publish(h, temp, p, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, "replace");
    EXPECT_FALSE(h.valid());
    scanner.release();
    EXPECT_EQ(platform_test::entries(tmp.path()), (std::set<std::string>{"devprobe.json"}));
}
#endif

// What an error means is one word on every system, beside the system's own code and text.
TEST(PlatformFiles, ErrorsSayWhatTheyMean) {
    using platform::ErrorCondition;
    platform_test::TempDir tmp;
    platform_test::write_text(tmp / "file", "x");
    platform_test::make_dir(tmp / "dir");
    struct Row {
        const char* what;
        std::expected<void, platform::FileError> result;
        ErrorCondition condition;
    };
    auto as_void = [](auto r) -> std::expected<void, platform::FileError> {
        if (r) return {};
        return std::unexpected(r.error());
    };
    const Row rows[] = {
        {"read a missing file", as_void(platform::read_file(tmp / "missing")), ErrorCondition::NotFound},
        {"read a folder", as_void(platform::read_file(tmp / "dir")), ErrorCondition::IsADirectory},
        {"write a new file over one", platform::write_file_new(tmp / "file", "y"), ErrorCondition::Exists},
        {"rename onto a file", platform::rename_noreplace(tmp / "dir", tmp / "file"), ErrorCondition::Exists},
        {"make a folder where a file is", platform::make_private_dir(tmp / "file"), ErrorCondition::NotADirectory},
        {"remove a missing file", platform::remove_file(tmp / "missing"), ErrorCondition::NotFound},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_FALSE(row.result.has_value());
        EXPECT_EQ(row.result.error().condition(), row.condition) << row.result.error().message;
        EXPECT_FALSE(row.result.error().message.empty());
    }
    EXPECT_EQ(platform::read_file(tmp / "file"), "x");
    // Errors the program finds itself are the system's own for the condition.
    for (auto c :
         {ErrorCondition::NotFound, ErrorCondition::Exists, ErrorCondition::NotADirectory, ErrorCondition::IsADirectory,
          ErrorCondition::Access, ErrorCondition::Busy, ErrorCondition::BrokenPipe, ErrorCondition::NoSpace}) {
        const auto e = platform::FileError::from_condition(c);
        EXPECT_EQ(e.condition(), c) << e.message;
        EXPECT_NE(e.code, 0);
        EXPECT_FALSE(e.message.empty());
    }
    const auto exists = platform::FileError::from_condition(ErrorCondition::Exists);
    EXPECT_TRUE(exists.already_exists());
    if (!on_windows) {
        EXPECT_EQ(exists.message, "File exists");
    }
#if defined(_WIN32)
    // A file another program holds without any sharing cannot be opened: busy, not missing.
    HANDLE locked =
        CreateFileW(platform_test::fs_path(tmp / "file").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    auto busy = platform::InputFile::open(tmp / "file");
    CloseHandle(locked);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().condition(), ErrorCondition::Busy) << busy.error().message;
#endif
}

TEST(PlatformFiles, ReadRegularFileReadsOnlyBoundedRegularFiles) {
    platform_test::TempDir tmp;
    platform_test::write_text(tmp / "abc", "abc");
    platform_test::write_text(tmp / "empty", "");
    const bool fifo = make_fifo(tmp / "fifo");
    platform_test::make_dir(tmp / "dir", 0700);
    const bool links = links_work(tmp) && platform_test::make_symlink(tmp / "abc", tmp / "link");
    {
        // Sparse where the file system allows: 1 TiB that no reader may take whole.
        platform_test::write_text(tmp / "huge", "");
        std::error_code ec;
        std::filesystem::resize_file(platform_test::fs_path(tmp / "huge"),
                                     on_windows ? std::uintmax_t{3} << 20 : std::uintmax_t{1} << 40, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    using Kind = platform::ReadFailure::Kind;
    struct Row {
        const char* name;
        std::size_t limit;
        std::optional<std::string> text;  // else the failure below
        Kind kind = Kind::System;
        int error = 0;
        bool present = true;
    };
    const Row rows[] = {
        {"abc", 3, "abc"},
        {"abc", 2, std::nullopt, Kind::TooLarge},
        {"empty", 0, ""},
        {"huge", 1u << 20, std::nullopt, Kind::TooLarge},
        {"fifo", 1u << 20, std::nullopt, Kind::NotRegular, 0, fifo},
        {"dir", 1u << 20, std::nullopt, Kind::NotRegular},
        {"link", 1u << 20, std::nullopt, Kind::NotRegular, 0, links},
        {"missing", 1u << 20, std::nullopt, Kind::System, kNoEntry},
        {"abc/below", 1u << 20, std::nullopt, Kind::System, kBelowFile},
    };
    for (const auto& row : rows) {
        if (!row.present) continue;
        SCOPED_TRACE(row.name);
        auto got = platform::read_regular_file(tmp / row.name, row.limit);
        if (row.text) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *row.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, row.kind);
            EXPECT_EQ(got.error().error.code, row.error);
        }
    }
}

TEST(PlatformFiles, NoReplaceWritesAndLeftoversOfKilledWriters) {
    platform_test::TempDir tmp;
    const std::string p = tmp / "token.key";
    ASSERT_TRUE(platform::write_file_new(p, "first"));
    EXPECT_EQ(platform_test::mode_of(p), 0600u);
    auto again = platform::write_file_new(p, "second");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().already_exists()) << again.error().code;
    EXPECT_EQ(platform_test::read_text(p), "first");
    platform_test::write_text(tmp / "other", "other");
    EXPECT_TRUE(platform::rename_noreplace(tmp / "other", p).error().already_exists());
    EXPECT_EQ(platform_test::read_text(p), "first");
    EXPECT_TRUE(platform::rename_noreplace(tmp / "other", tmp / "moved"));
    EXPECT_EQ(platform_test::read_text(tmp / "moved"), "other");
    EXPECT_TRUE(platform::rename_noreplace(tmp / "missing", tmp / "x").error().not_found());
    EXPECT_EQ(platform_test::entries(tmp.path()),
              (std::set<std::string>{"moved", "token.key"}));  // no temp file left behind

    // Leftovers: the temp names of the atomic writes and the per-process names of earlier builds; files
    // that only look alike, and a folder, stay. (Windows names ignore case and drop a trailing dot: those
    // two look-alikes exist only here.)
    struct Name {
        const char* name;
        bool leftover;
        bool windows = true;
    };
    const Name names[] = {
        {"token.key.tmp-0123456789abcdef", true},
        {"token.key.tmp.1", true},
        {"token.key.tmp.4242", true},
        {"token.key.tmp-0123", false},
        {"token.key.tmp-0123456789ABCDEF", false, false},
        {"token.key.tmp.", false, false},
        {"token.key.tmp.12a", false},
        {"token.keyx.tmp-0123456789abcdef", false},
        {"token.key.bad", false},
    };
    std::set<std::string> kept{"moved", "token.key", "token.key.tmp-fedcba9876543210"};
    for (const auto& n : names) {
        if (on_windows && !n.windows) continue;
        platform_test::write_text(tmp / n.name, "x");
        if (!n.leftover) kept.insert(n.name);
    }
    platform_test::make_dir(tmp / "token.key.tmp-fedcba9876543210", 0700);
    EXPECT_EQ(platform::remove_temp_leftovers(p), 3u);
    EXPECT_EQ(platform_test::entries(tmp.path()), kept);
    EXPECT_EQ(platform::remove_temp_leftovers(tmp / "missing-folder/token.key"), 0u);
}

TEST(PlatformFiles, RemoveFile) {
    platform_test::TempDir tmp;
    platform_test::write_text(tmp / "file", "x");
    platform_test::make_dir(tmp / "dir", 0700);
    const bool links = links_work(tmp) && platform_test::make_symlink(tmp / "file", tmp / "link");
    struct Row {
        const char* name;
        int code;  // 0: removed
        bool present = true;
    };
    const Row rows[] = {{"link", 0, links}, {"file", 0}, {"file", kNoEntry}, {"dir", kIsDir}};
    for (const auto& row : rows) {
        if (!row.present) continue;
        SCOPED_TRACE(row.name);
        auto r = platform::remove_file(tmp / row.name);
        EXPECT_EQ(r ? 0 : r.error().code, row.code);
    }
    EXPECT_EQ(platform_test::entries(tmp.path()), (std::set<std::string>{"dir"}));
}

// A folder's names and a file's full name come back as UTF-8 whatever the system speaks (a Chinese folder
// name included); "." and ".." are no names; a link and "." or ".." on the way are resolved.
TEST(PlatformFiles, DirEntriesAndCanonicalPaths) {
    platform_test::TempDir tmp;
    const std::string dir = tmp / "用户";
    ASSERT_TRUE(platform_test::make_dir(dir));
    platform_test::write_text(platform::join(dir, "工具.exe"), "x");
    platform_test::write_text(platform::join(dir, "a"), "x");
    ASSERT_TRUE(platform_test::make_dir(platform::join(dir, "empty")));

    auto names = platform::dir_entries(dir);
    ASSERT_TRUE(names) << names.error().message;
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "empty", "工具.exe"}));
    auto none = platform::dir_entries(platform::join(dir, "empty"));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());

    auto base = platform::canonical_path(tmp.path());
    ASSERT_TRUE(base) << base.error().message;
    EXPECT_TRUE(platform::is_absolute(*base)) << *base;
    const std::string full = platform::join(*base, {"用户", "工具.exe"});
    const bool links = links_work(tmp) && platform_test::make_symlink(platform::join(dir, "工具.exe"), tmp / "链接");
    struct Row {
        std::string path;
        bool present = true;
    };
    const Row rows[] = {{platform::join(dir, "工具.exe")},
                        {platform::join(tmp.path(), {"用户", ".", "empty", "..", "工具.exe"})},
                        {tmp / "链接", links}};
    for (const auto& row : rows) {
        if (!row.present) continue;
        SCOPED_TRACE(row.path);
        auto r = platform::canonical_path(row.path);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, full);
    }

    // What is not there, or is no folder.
    struct Failure {
        const char* what;
        std::expected<void, platform::FileError> result;
        int code;
    };
    auto failed = [](const auto& r) -> std::expected<void, platform::FileError> {
        if (r) return {};
        return std::unexpected(r.error());
    };
    const Failure failures[] = {
        {"entries of nothing", failed(platform::dir_entries(tmp / "missing")), kNoEntry},
        {"entries of a file", failed(platform::dir_entries(platform::join(dir, "a"))), kNotDir},
        {"full name of nothing", failed(platform::canonical_path(platform::join(dir, "missing"))), kNoEntry},
        {"full name below nothing", failed(platform::canonical_path(tmp / "missing/x")), kNoPath},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        ASSERT_FALSE(f.result);
        EXPECT_EQ(f.result.error().code, f.code);
        EXPECT_FALSE(f.result.error().message.empty());
    }
    EXPECT_TRUE(platform::canonical_path(tmp / "missing").error().not_found());
}

TEST(PlatformFiles, OutputFiles) {
    platform_test::TempDir tmp;
    using Mode = platform::OutputFile::Mode;
    platform_test::write_text(tmp / "old", "old content", 0644);
    const bool links = links_work(tmp) && platform_test::make_symlink(tmp / "old", tmp / "link");
    struct Row {
        const char* name;
        Mode how;
        int code;             // 0: written
        const char* content;  // what the file then holds
        bool present = true;
    };
    const Row rows[] = {
        {"fresh", Mode::New, 0, "data"},
        {"fresh", Mode::New, kExists, "data"},
        {"old", Mode::Truncate, 0, "data"},
        {"link", Mode::Truncate, kLink, "data", links},  // the link is refused, its target untouched (now "data")
        {"missing/x", Mode::Truncate, kNoPath, nullptr},
    };
#if !defined(_WIN32)
    mode_t old_umask = ::umask(077);
#endif
    for (const auto& row : rows) {
        if (!row.present) continue;
        SCOPED_TRACE(row.name);
        auto f = platform::OutputFile::create(tmp / row.name, row.how, 0640);
        if (row.code != 0) {
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().code, row.code);
        } else {
            ASSERT_TRUE(f);
            ASSERT_TRUE(f->write_all("da"));
            ASSERT_TRUE(f->write_all("ta"));
            ASSERT_TRUE(f->sync_and_close());
            EXPECT_FALSE(f->is_open());
            EXPECT_FALSE(f->write_all("more"));
        }
        if (row.content) {
            EXPECT_EQ(platform_test::read_text(tmp / row.name), row.content);
        }
    }
#if !defined(_WIN32)
    ::umask(old_umask);
#endif
    EXPECT_EQ(platform_test::mode_of(tmp / "fresh"), on_windows ? 0600u : 0640u);  // a new file gets the mode asked for
    EXPECT_EQ(platform_test::mode_of(tmp / "old"), on_windows ? 0600u : 0644u);    // an emptied one keeps its own
}

TEST(PlatformFiles, InputFilesNeverWaitOnOpen) {
    platform_test::TempDir tmp;
    platform_test::write_text(tmp / "file", "abc");
    const bool fifo = make_fifo(tmp / "fifo");
    platform_test::make_dir(tmp / "dir", 0700);
    struct Row {
        std::string name;
        int open_code;  // 0: opens
        FileKind kind;
        bool present = true;
    };
    const Row rows[] = {
        {tmp / "file", 0, FileKind::Regular},
        {tmp / "fifo", 0, FileKind::Other, fifo},  // no writer: a blocking open would wait here forever
        {tmp / "dir", 0, FileKind::Directory},
        {tmp / "missing", kNoEntry, FileKind::Other},
        {on_windows ? "NUL" : "/dev/null", 0, FileKind::Other},
    };
    for (const auto& row : rows) {
        if (!row.present) continue;
        SCOPED_TRACE(row.name);
        auto f = platform::InputFile::open(row.name);
        if (row.open_code) {
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().code, row.open_code);
            continue;
        }
        ASSERT_TRUE(f);
        auto info = f->info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->kind, row.kind);
    }
    auto f = platform::InputFile::open(tmp / "file");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->read_all(), "abc");
    EXPECT_EQ(platform::InputFile::open(tmp / "dir")->read_all().error().code, kIsDir);
}

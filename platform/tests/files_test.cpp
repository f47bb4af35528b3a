#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "fs_test_util.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace fs_test::codes;
using fs_test::kWindows;
using platform::FileKind;

namespace {

// The error carries the system's text for its code (Windows and wine word theirs differently: there the
// text is only checked to be one).
void expect_system_text(const platform::FileError& e, const char* text) {
    if (kWindows) {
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
bool links_work(const fs_test::TempDir& tmp) {
    static const bool ok = [&] {
        fs_test::write_text(tmp / "probe-target", "x");
        bool made = fs_test::make_symlink(tmp / "probe-target", tmp / "probe-link");
        std::error_code ec;
        std::filesystem::remove(fs_test::fs_path(tmp / "probe-link"), ec);
        std::filesystem::remove(fs_test::fs_path(tmp / "probe-target"), ec);
        return made;
    }();
    return ok;
}

}  // namespace

TEST(PlatformFiles, WhatStandsAtAPath) {
    fs_test::TempDir tmp;
    const std::string tool = kWindows ? "tool.EXE" : "tool";  // Windows runs by extension (any case)
    fs_test::write_text(tmp / "file", "abc", 0644);
    fs_test::write_text(tmp / tool, "#!/bin/sh\n", 0755);
    fs_test::write_text(tmp / "script.sh", "#!/bin/sh\n", kWindows ? 0755 : 0644);
    fs_test::write_text(tmp / "readonly", "r", 0444);
    fs_test::make_dir(tmp / "dir", 0700);
    fs_test::make_dir(tmp / "open-dir", 0755);
    const bool fifo = make_fifo(tmp / "fifo");
    const bool links = links_work(tmp);
    if (links) {
        fs_test::make_symlink(tmp / tool, tmp / "tool-link");
        fs_test::make_symlink(tmp / "dir", tmp / "dir-link");
        fs_test::make_symlink(tmp / "missing", tmp / "dangling");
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
        {"dir", FileKind::Directory, FileKind::Directory, false, true, false, true},
        // Windows has no mode bits: a folder of this user's is private (see files.hpp).
        {"open-dir", FileKind::Directory, FileKind::Directory, false, true, false, kWindows},
        {"fifo", FileKind::Other, FileKind::Other, false, false, false, false, fifo},
        {"tool-link", FileKind::Regular, FileKind::Symlink, true, false, true, false, links},
        {"dir-link", FileKind::Directory, FileKind::Symlink, false, true, false, false, links},
        {"dangling", std::nullopt, FileKind::Symlink, false, false, false, false, links},
        {"missing", std::nullopt, std::nullopt, false, false, false, false},
        {"file/below", std::nullopt, std::nullopt, false, false, false, false},
    };
    EXPECT_EQ(fifo, !kWindows);
    if (!links) std::printf("symbolic links cannot be made here: their rows are left out\n");
    EXPECT_TRUE(links || kWindows);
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
    const ModeRow modes[] = {{"file", 0644, 0600}, {tool, 0755, 0700}, {"readonly", 0444, 0400}, {"dir", 0700, 0700}};
    for (const auto& row : modes)
        EXPECT_EQ(fs_test::mode_of(tmp / row.name), kWindows ? row.windows : row.posix) << row.name;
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
    fs_test::TempDir tmp;
    const std::string nested = tmp / "a/b/brindova";
    ASSERT_TRUE(platform::make_private_dir(nested));
    EXPECT_TRUE(platform::is_directory(nested));
    EXPECT_EQ(fs_test::mode_of(nested), 0700u);
    EXPECT_TRUE(platform::is_private_dir(nested));
    // Existing folder with loose permissions is tightened; trailing separators accepted.
    fs_test::set_mode(nested, 0755);
    ASSERT_TRUE(platform::make_private_dir(nested + "/"));
    if (kWindows) {
        ASSERT_TRUE(platform::make_private_dir(nested + "\\"));
    }
    EXPECT_EQ(fs_test::mode_of(nested), 0700u);
    EXPECT_TRUE(platform::is_private_dir(nested));
    // A file in the way.
    fs_test::write_text(tmp / "file", "x");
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
    fs_test::TempDir tmp;
    const std::string p = tmp / "settings.json";
    ASSERT_TRUE(platform::write_file_atomic(p, "{\"a\":1}"));
    EXPECT_EQ(platform::read_file(p), "{\"a\":1}");
    EXPECT_EQ(fs_test::mode_of(p), 0600u);

#if !defined(_WIN32)
    mode_t old_umask = ::umask(077);  // the asked mode wins over the umask
#endif
    ASSERT_TRUE(platform::write_file_atomic(p, std::string("bin\0ary", 7), 0644));
#if !defined(_WIN32)
    ::umask(old_umask);
#endif
    EXPECT_EQ(platform::read_file(p), std::string("bin\0ary", 7));
    EXPECT_EQ(fs_test::mode_of(p), kWindows ? 0600u : 0644u);  // no mode bits on Windows: what the folder passes on

    const std::string big(3u << 20, 'q');
    ASSERT_TRUE(platform::write_file_atomic(p, big));
    EXPECT_EQ(platform::read_file(p), big);
    ASSERT_TRUE(platform::write_file_atomic(p, ""));
    EXPECT_EQ(platform::read_file(p), "");
    // A file open for reading elsewhere: replaced here; Windows refuses to replace a file that is open
    // (the write fails with the old content kept and no temp file left).
    {
        auto reader = platform::InputFile::open(p);
        ASSERT_TRUE(reader);
        EXPECT_EQ(platform::write_file_atomic(p, "while read").has_value(), !kWindows);
    }
    EXPECT_EQ(platform::read_file(p), kWindows ? "" : "while read");
    EXPECT_EQ(fs_test::entries(tmp.path()), (std::set<std::string>{"settings.json"}));

    // Failure: missing folder; the reason is the system's text.
    auto missing = platform::write_file_atomic(tmp / "missing/x.json", "x");
    ASSERT_FALSE(missing);
    expect_system_text(missing.error(), kNoPathText);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_EQ(platform::write_file_atomic(tmp / "x/", "x").error().code, kIsDir);
    // Failure on rename (target is a non-empty folder): old content kept, no temp file left.
    fs_test::make_dir(tmp / "dir", 0755);
    fs_test::write_text(tmp / "dir/inner", "keep");
    EXPECT_FALSE(platform::write_file_atomic(tmp / "dir", "x"));
    EXPECT_EQ(platform::read_file(tmp / "dir/inner"), "keep");
    EXPECT_EQ(fs_test::entries(tmp.path()), (std::set<std::string>{"dir", "settings.json"}));

    EXPECT_EQ(platform::read_file(tmp / "nope").error().code, kNoEntry);
    EXPECT_TRUE(platform::read_file(tmp / "nope").error().not_found());
    EXPECT_EQ(platform::read_file(tmp.path()).error().code, kIsDir);
}

TEST(PlatformFiles, ReadRegularFileReadsOnlyBoundedRegularFiles) {
    fs_test::TempDir tmp;
    fs_test::write_text(tmp / "abc", "abc");
    fs_test::write_text(tmp / "empty", "");
    const bool fifo = make_fifo(tmp / "fifo");
    fs_test::make_dir(tmp / "dir", 0700);
    const bool links = links_work(tmp) && fs_test::make_symlink(tmp / "abc", tmp / "link");
    {
        // Sparse where the file system allows: 1 TiB that no reader may take whole.
        fs_test::write_text(tmp / "huge", "");
        std::error_code ec;
        std::filesystem::resize_file(fs_test::fs_path(tmp / "huge"),
                                     kWindows ? std::uintmax_t{3} << 20 : std::uintmax_t{1} << 40, ec);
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
    fs_test::TempDir tmp;
    const std::string p = tmp / "token.key";
    ASSERT_TRUE(platform::write_file_new(p, "first"));
    EXPECT_EQ(fs_test::mode_of(p), 0600u);
    auto again = platform::write_file_new(p, "second");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().already_exists()) << again.error().code;
    EXPECT_EQ(fs_test::read_text(p), "first");
    fs_test::write_text(tmp / "other", "other");
    EXPECT_TRUE(platform::rename_noreplace(tmp / "other", p).error().already_exists());
    EXPECT_EQ(fs_test::read_text(p), "first");
    EXPECT_TRUE(platform::rename_noreplace(tmp / "other", tmp / "moved"));
    EXPECT_EQ(fs_test::read_text(tmp / "moved"), "other");
    EXPECT_TRUE(platform::rename_noreplace(tmp / "missing", tmp / "x").error().not_found());
    EXPECT_EQ(fs_test::entries(tmp.path()), (std::set<std::string>{"moved", "token.key"}));  // no temp file left behind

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
        if (kWindows && !n.windows) continue;
        fs_test::write_text(tmp / n.name, "x");
        if (!n.leftover) kept.insert(n.name);
    }
    fs_test::make_dir(tmp / "token.key.tmp-fedcba9876543210", 0700);
    EXPECT_EQ(platform::remove_temp_leftovers(p), 3u);
    EXPECT_EQ(fs_test::entries(tmp.path()), kept);
    EXPECT_EQ(platform::remove_temp_leftovers(tmp / "missing-folder/token.key"), 0u);
}

TEST(PlatformFiles, RemoveFile) {
    fs_test::TempDir tmp;
    fs_test::write_text(tmp / "file", "x");
    fs_test::make_dir(tmp / "dir", 0700);
    const bool links = links_work(tmp) && fs_test::make_symlink(tmp / "file", tmp / "link");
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
    EXPECT_EQ(fs_test::entries(tmp.path()), (std::set<std::string>{"dir"}));
}

TEST(PlatformFiles, OutputFiles) {
    fs_test::TempDir tmp;
    using Mode = platform::OutputFile::Mode;
    fs_test::write_text(tmp / "old", "old content", 0644);
    const bool links = links_work(tmp) && fs_test::make_symlink(tmp / "old", tmp / "link");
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
            EXPECT_EQ(fs_test::read_text(tmp / row.name), row.content);
        }
    }
#if !defined(_WIN32)
    ::umask(old_umask);
#endif
    EXPECT_EQ(fs_test::mode_of(tmp / "fresh"), kWindows ? 0600u : 0640u);  // a new file gets the mode asked for
    EXPECT_EQ(fs_test::mode_of(tmp / "old"), kWindows ? 0600u : 0644u);    // an emptied one keeps its own
}

TEST(PlatformFiles, InputFilesNeverWaitOnOpen) {
    fs_test::TempDir tmp;
    fs_test::write_text(tmp / "file", "abc");
    const bool fifo = make_fifo(tmp / "fifo");
    fs_test::make_dir(tmp / "dir", 0700);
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
        {kWindows ? "NUL" : "/dev/null", 0, FileKind::Other},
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

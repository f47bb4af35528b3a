#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "test_os.hpp"
#include "testing/env.hpp"
#include "testing/temp_dir.hpp"

using devprobe::config::Config;
namespace fs = std::filesystem;

namespace {
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(home_.empty()); }
    std::string dir() const { return platform::join(home_, ".devprobe"); }
    std::string file() const { return platform::join(dir(), "devprobe.json"); }
    static unsigned mode_of(const std::string& path) {
        auto info = platform::file_info(path);
        return info ? info->permissions & 0777 : 0;
    }
    void write(const std::string& text) {
        fs::create_directories(dir());
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string read() {
        auto r = platform::read_file(file());
        return r.value_or("<missing>");
    }
    test_support::TempDir tmp_{"devprobe-config-", test_support::PathForm::Native};
    const std::string home_ = tmp_.path();
};
}  // namespace

TEST_F(ConfigFile, FirstReadCreatesPrivateFolderButNoFile) {
    Config c(home_);
    EXPECT_TRUE(c.load().has_value());
    EXPECT_EQ(c.GetConfigPath(), file());
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(c.default_token(), "");
    EXPECT_EQ(c.GetAPIHost(), devprobe::config::default_api_host());
    EXPECT_EQ(c.GetAPIEndpoint(), std::string(DEVPROBE_DEFAULT_API_HOST) + "/wexlo/api/lurmo/desktop/QuerySku");
}

TEST_F(ConfigFile, SaveWritesExactBytesPrivately) {
    Config c(home_);
    ASSERT_TRUE(c.SetDefaultToken("a<b>&c").has_value());
    EXPECT_EQ(read(), "{\n  \"default_token\": \"a\\u003cb\\u003e\\u0026c\",\n  \"api_host\": \"\"\n}");
    EXPECT_EQ(mode_of(file()), 0600u);
    // Reads back unchanged in a fresh record.
    Config d(home_);
    EXPECT_EQ(d.GetDefaultToken(), "a<b>&c");
}

TEST_F(ConfigFile, ReadingIsForgiving) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string token, host;
    };
    const std::vector<Case> cases = {
        {"only host", R"({"api_host":"x"})", true, "", "x"},
        {"key case", R"({"DEFAULT_TOKEN":"T","Api_Host":"h"})", true, "T", "h"},
        {"unknown keys", R"({"other":1,"default_token":"t"})", true, "t", ""},
        {"null value", R"({"default_token":null,"api_host":"h"})", true, "", "h"},
        {"wrong type keeps others", R"({"default_token":5,"api_host":"h"})", false, "", "h"},
        {"not json", "hello", false, "", ""},
        {"trailing text", R"({"default_token":"t"} x)", false, "", ""},
        {"array", R"(["x"])", false, "", ""},
        {"json null", "null", true, "", ""},
        {"invalid utf8", "{\"default_token\":\"a\xff\"}", true, "a\xEF\xBF\xBD", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"default_token\":\"t\"}", false, "", ""},
        {"NUL after the value", std::string("{\"default_token\":\"t\"}\0x", 23), false, "", ""},
        {"deeper than 128 levels",
         "{\"default_token\":\"t\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}", false, "", ""},
    };
    for (const auto& c : cases) {
        write(c.text);
        Config cfg(home_);
        auto r = cfg.load();
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().text().rfind("解析配置文件失败: ", 0), 0u) << c.name << ": " << r.error().text();
        }
        EXPECT_EQ(cfg.default_token(), c.token) << c.name;
        EXPECT_EQ(cfg.api_host(), c.host) << c.name;
        // The getters never fail.
        EXPECT_EQ(cfg.GetAPIHost(), c.host.empty() ? std::string(devprobe::config::default_api_host()) : c.host)
            << c.name;
    }
}

TEST_F(ConfigFile, FileRemovedLaterEmptiesTokenKeepsHost) {
    write(R"({"default_token":"t","api_host":"h/"})");
    Config c(home_);
    EXPECT_EQ(c.GetDefaultToken(), "t");
    EXPECT_EQ(c.GetAPIEndpoint(), "h//wexlo/api/lurmo/desktop/QuerySku");
    fs::remove(file());
    EXPECT_EQ(c.GetDefaultToken(), "");
    EXPECT_EQ(c.GetAPIHost(), "h/");
}

// The token in force over one record: the flag, then a non-empty DEVPROBE_TOKEN, then the settings file,
// which is read again for every answer (the rows change it under the same record).
TEST_F(ConfigFile, TokenInForcePrecedence) {
    struct Row {
        const char* name;
        const char* flag;
        const char* env;   // nullptr: not set
        const char* file;  // nullptr: no settings file
        const char* want;
    };
    const Row rows[] = {
        {"the flag before all", "flag", "env", "file-a", "flag"},
        {"the flag alone", "flag", nullptr, nullptr, "flag"},
        {"then the environment", "", "env", "file-a", "env"},
        {"an empty environment value passed over", "", "", "file-a", "file-a"},
        {"then the settings file", "", nullptr, "file-b", "file-b"},
        {"a file without a token", "", nullptr, "", ""},
        {"the file changed again", "", nullptr, "file-c", "file-c"},
        {"the file removed", "", nullptr, nullptr, ""},
    };
    Config c(home_);
    for (const Row& r : rows) {
        test_support::ScopedEnv env("DEVPROBE_TOKEN", r.env);
        if (r.file)
            write(devprobe::config::encode(r.file, ""));
        else
            fs::remove(file());
        EXPECT_EQ(devprobe::config::token_in_force(r.flag, c), r.want) << r.name;
    }
}

TEST_F(ConfigFile, NoHomeUsesBareName) {
    Config c(std::nullopt);
    EXPECT_EQ(c.GetConfigPath(), "devprobe.json");
}

TEST_F(ConfigFile, SaveFailureIsReported) {
    Config c(home_);
    ASSERT_TRUE(c.load().has_value());
    fs::remove_all(dir());
    std::ofstream(dir()) << "a file where the folder was";
    auto r = c.SetAPIHost("h");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind("写入配置文件失败: ", 0), 0u) << r.error().text();
}

// A save while another program (the daemon, an antivirus scanner) has the settings open for reading: a
// reader that lets go within moments never fails the save; one that keeps it may (Windows without a
// by-handle replace, as under wine), and then the text names the replace and the old file is whole.
TEST_F(ConfigFile, SaveWhileAnotherProgramReadsTheFile) {
    using namespace std::chrono_literals;
    Config c(home_);
    ASSERT_TRUE(c.SetDefaultToken("old").has_value());
    const std::string before = read();
    for (bool lets_go : {true, false}) {
        SCOPED_TRACE(lets_go ? "lets go after 300 ms" : "never lets go");
        std::optional<platform::InputFile> reader;
        {
            auto opened = platform::InputFile::open(file());
            ASSERT_TRUE(opened.has_value());
            reader.emplace(std::move(*opened));
        }
        std::thread letting_go;
        if (lets_go)
            letting_go = std::thread([&] {
                std::this_thread::sleep_for(300ms);
                reader.reset();
            });
        auto r = c.SetDefaultToken("new");
        if (letting_go.joinable()) letting_go.join();
        reader.reset();
        if (lets_go || r.has_value()) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(Config(home_).GetDefaultToken(), "new");
        } else {
            EXPECT_EQ(r.error().text().rfind("写入配置文件失败: replace " + file() + ": ", 0), 0u) << r.error().text();
            EXPECT_EQ(read(), before);
        }
        ASSERT_TRUE(c.SetDefaultToken("old").has_value());
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(dir())) entries += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(entries, 1u);  // no temp file left
    }
}

// Every name for a copy of an unreadable file taken: the save fails with the system's own "exists" text
// (Windows reads errno's number 17 as another error altogether).
TEST_F(ConfigFile, AllCopyNamesTakenSaysTheFileExists) {
    write("not settings");
    std::ofstream(file() + ".bad") << "earlier";
    for (int i = 1; i <= 1000; ++i) std::ofstream(file() + ".bad." + std::to_string(i)) << "earlier";
    Config c(home_);
    auto r = c.SetDefaultToken("t");
    ASSERT_FALSE(r.has_value());
    const std::string exists = platform::FileError::from_condition(platform::ErrorCondition::Exists).message;
    EXPECT_EQ(r.error().text(), "写入配置文件失败: 无法保留无法解析的配置文件: open " + file() + ".bad: " + exists);
#if defined(_WIN32)
    EXPECT_NE(exists, platform::FileError::from_code(17).message);
#else
    EXPECT_EQ(exists, "File exists");
#endif
    EXPECT_EQ(read(), "not settings");
}

// Saves from several threads while others read: each change reaches the file (saves follow one another,
// each writing the record with every change made before it), and no reader ever sees a value go back (a
// read of the file that a save overlapped does not overwrite the newer record).
TEST_F(ConfigFile, ConcurrentSavesAndReadsLoseNoChange) {
    constexpr int kSaves = 30;
    Config c(home_);
    ASSERT_TRUE(c.load().has_value());
    // "t7" → 7, "h7…" → 7, "" or the default host → 0; anything else → -1.
    auto number = [](const std::string& v, char lead, const std::string& tail) {
        if (v.empty() || v == std::string(devprobe::config::default_api_host()) + tail) return 0;
        if (v.size() <= tail.size() + 1 || v[0] != lead || !v.ends_with(tail)) return -1;
        try {
            return std::stoi(v.substr(1, v.size() - 1 - tail.size()));
        } catch (...) {
            return -1;
        }
    };
    std::atomic<bool> saving{true};
    std::atomic<int> backwards{0}, malformed{0}, reads{0};
    auto reader = [&](const std::function<std::string()>& read_value, char lead, const std::string& tail) {
        int last = 0;
        while (saving.load()) {
            const int n = number(read_value(), lead, tail);
            ++reads;
            if (n < 0) ++malformed;
            if (n < last) ++backwards;
            last = std::max(last, n);
            // A pause between reads. A save's replace waits while another open of the file is under way
            // on Windows without a by-handle replace (as under wine), and gives up after about 1 s: the
            // pause leaves it room, so that what is tested is the record's locking, not that limit.
#if defined(_WIN32)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
#else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
        }
    };
    const std::string path = devprobe::config::QuerySkuPath;
    std::vector<std::thread> readers;
    readers.emplace_back(
        reader, [&] { return c.GetDefaultToken(); }, 't', "");
    readers.emplace_back(
        reader, [&] { return c.GetAPIEndpoint(); }, 'h', path);
    readers.emplace_back(
        reader, [&] { return c.default_token(); }, 't', "");
    // Another record of the same file, as another process reads it.
    Config other(home_);
    readers.emplace_back(
        reader, [&] { return other.GetDefaultToken(); }, 't', "");

    std::atomic<int> failed{0};
    std::thread tokens([&] {
        for (int i = 1; i <= kSaves; ++i) failed += !c.SetDefaultToken("t" + std::to_string(i)).has_value();
    });
    std::thread hosts([&] {
        for (int i = 1; i <= kSaves; ++i) failed += !c.SetAPIHost("h" + std::to_string(i)).has_value();
    });
    std::thread plain([&] {
        for (int i = 1; i <= kSaves; ++i) failed += !c.save().has_value();
    });
    tokens.join();
    hosts.join();
    plain.join();
    saving = false;
    for (auto& t : readers) t.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(reads.load(), 0);
    const std::string last_token = "t" + std::to_string(kSaves), last_host = "h" + std::to_string(kSaves);
    EXPECT_EQ(read(), devprobe::config::encode(last_token, last_host));
    EXPECT_EQ(c.GetDefaultToken(), last_token);
    EXPECT_EQ(c.GetAPIHost(), last_host);
    Config fresh(home_);
    EXPECT_EQ(fresh.GetDefaultToken(), last_token);
    EXPECT_EQ(fresh.GetAPIHost(), last_host);
}

// Readers never wait for a save's file I/O. A save waits where the settings file is held open by another
// program that never lets go (Windows without a by-handle replace, as under wine: it retries for a bounded
// time); meanwhile every read answers at once, with the record the save is writing. Where the save does
// not wait (Linux) the reads answer all the same.
TEST_F(ConfigFile, ReadsDuringASaveDoNotWaitForIt) {
    using Clock = std::chrono::steady_clock;
    Config c(home_);
    ASSERT_TRUE(c.SetDefaultToken("old").has_value());
    std::optional<platform::InputFile> holder;
    {
        auto opened = platform::InputFile::open(file());
        ASSERT_TRUE(opened.has_value());
        holder.emplace(std::move(*opened));
    }

    std::atomic<bool> saving{true};
    std::atomic<long long> slowest_us{0};
    std::atomic<int> reads{0};
    std::string seen;
    std::thread reader([&] {
        while (saving.load()) {
            const auto t0 = Clock::now();
            const std::string token = c.GetDefaultToken();
            (void)c.GetAPIEndpoint();
            (void)c.GetConfigPath();
            const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
            if (us > slowest_us.load()) slowest_us = us;
            ++reads;
            seen = token;
        }
    });
    const auto t0 = Clock::now();
    const int reads_before = reads.load();
    auto r = c.SetDefaultToken("new");
    const int reads_during = reads.load() - reads_before;
    const auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    // Reads go on a little after the save, so that the last one seen began after it.
    const int after = reads.load() + 2;
    while (reads.load() < after) std::this_thread::yield();
    saving = false;
    reader.join();
    holder.reset();

    EXPECT_EQ(seen, r.has_value() ? "new" : "old") << (r ? "" : r.error().text());
    if (save_us >= 400000) {
        // The save waited: no read waited with it. A read that waited would end only with the save, so at
        // most the one under way when the save began would end meanwhile; however loaded the machine, a
        // reader that never waits ends more (the slowest read is told for the record only).
        EXPECT_GE(reads_during, 2) << "save took " << save_us << " us, the slowest read " << slowest_us.load() << " us";
    }
}

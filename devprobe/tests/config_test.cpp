#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "config/config.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "test_os.hpp"

using devprobe::config::Config;
namespace fs = std::filesystem;

namespace {
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = devprobe::testos::make_temp_dir("devprobe-config");
        ASSERT_FALSE(home_.empty());
    }
    void TearDown() override { fs::remove_all(home_); }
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
    std::string home_;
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
    EXPECT_EQ(c.GetAPIHost(), devprobe::config::DefaultAPIHost());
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
        EXPECT_EQ(cfg.GetAPIHost(), c.host.empty() ? std::string(devprobe::config::DefaultAPIHost()) : c.host)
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

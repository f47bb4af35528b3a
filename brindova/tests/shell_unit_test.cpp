// Unit tests of the shell's window-free parts: environment files and start-up steps, the asset table and
// its lookup, the bridge's rules, and the application context.
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/big_stack.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/env_file.hpp"
#include "shell/startup.hpp"
#include "shell/window_module.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

using namespace brindova;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// An environment in a map.
struct MapEnv {
    // The simulated environment. A missing key and a key holding an empty string are different
    // states.
    std::map<std::string, std::string> vars;
    int writes = 0;
    // The getter returns nullopt only for absent names, and the setter always reports success.
    // Both lambdas capture this, so the MapEnv must outlive the returned EnvAccess.
    EnvAccess access() {
        return {[this](const std::string& n) -> std::optional<std::string> {
                    auto it = vars.find(n);
                    if (it == vars.end()) return std::nullopt;
                    return it->second;
                },
                [this](const std::string& n, const std::string& v) {
                    vars[n] = v;
                    ++writes;
                    return true;
                }};
    }
};

using test_support::TempDir;

}  // namespace

// ------------------------------------------------------------------------------------ environment files

TEST(ShellEnvFile, ParsesLinesAndReportsTheFaultIndex) {
    struct Case {
        std::string line;
        bool ok;
        std::string name, value;  // ok: name empty = skipped line
        // fault is the byte index where parsing stopped on a failing line. In "not a line" the
        // name ends at 3, the spaces are skipped, and 'a' at 4 is found where '=' was expected.
        std::size_t fault = 0;
    };
    // Other fault indices work the same way. "A B=1" gives 2. A missing or digit-led name gives 0.
    // An unclosed quote gives the text length (7). Text after a closing quote gives the index of
    // that text (6). A quote or NUL inside a value gives its own index.
    const Case cases[] = {
        {"API_ENV=dev", true, "API_ENV", "dev"},
        {"  export API_ENV = dev  ", true, "API_ENV", "dev"},
        {"URL=https://x.example/a?b=c#frag", true, "URL", "https://x.example/a?b=c#frag"},
        {"A=value # comment", true, "A", "value"},
        {"A=", true, "A", ""},
        {"A='single # kept $X'", true, "A", "single # kept $X"},
        {"A=\"dq \\\"q\\\" \\n end\"  # c", true, "A", "dq \"q\" \n end"},
        {"A.B_c9=1", true, "A.B_c9", "1"},
        {"", true, "", ""},
        {"   ", true, "", ""},
        {"  # API_ENV=x", true, "", ""},
        {"not a line", false, "", "", 4},
        {"=value", false, "", "", 0},
        {"9A=1", false, "", "", 0},
        {"A B=1", false, "", "", 2},
        {"A='open", false, "", "", 7},
        {"A=\"x\" tail", false, "", "", 6},
        {"A=b\"c", false, "", "", 3},
        {std::string("A=b\0c", 5), false, "", "", 3},  // the environment cannot hold it
        {std::string("A='b\0'", 6), false, "", "", 4},
    };
    // A failing case checks only the index. A passing case either yields no entry (blank or
    // comment line) or a name and value pair.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = parse_env_line(c.line);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error(), c.fault);
            continue;
        }
        if (c.name.empty()) {
            EXPECT_FALSE(r->has_value());
        } else {
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->name, c.name);
            EXPECT_EQ((*r)->value, c.value);
        }
    }
}

TEST(ShellEnvFile, EnvironmentWinsAndLinesBeforeAFaultStay) {
    MapEnv env;
    env.vars["API_ENV"] = "dev";
    env.vars["BROKEN"] = std::string("\xff\xfe", 2);  // not valid text: the file's value replaces it
    // Lines are applied in order until the fault. API_ENV keeps "dev" because a held value wins,
    // BROKEN is replaced because its held bytes are not valid text, and the CRLF line is accepted.
    // B, after the bad line, is never set.
    auto err = load_env_text("API_ENV=prod\nBROKEN=fixed\r\nA=1\nthis is bad\nB=2\n", env.access());
    ASSERT_TRUE(err.has_value());
    // The index is counted within the bad line: in "this is bad", the 'i' at 5 follows the name
    // "this" where '=' was expected.
    EXPECT_EQ(err->text, "Error parsing line: 'this is bad', error at line index: 5");
    EXPECT_EQ(env.vars["API_ENV"], "dev");
    EXPECT_EQ(env.vars["BROKEN"], "fixed");
    EXPECT_EQ(env.vars["A"], "1");
    EXPECT_EQ(env.vars.count("B"), 0u);
}

TEST(ShellEnvFile, LinesBeforeALineThatIsNotUtf8Stay) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> want;
    };
    // UTF-8 is checked line by line, and the first bad line stops loading. Lines before it stay
    // applied, a bad first line applies nothing, and even a comment line holding an invalid
    // sequence stops the load.
    const Case cases[] = {
        {"REV_C=first\nREV_A=\xff\n", {{"REV_C", "first"}}},
        {"\xff\nA=1\n", {}},
        {"A=1\r\nB=2 # note \xc3\nC=3\n", {{"A", "1"}}},
        {"A=1\nB=\xe4\xb8\n", {{"A", "1"}}},
        {"A=\xe4\xb8\xad\n# \xed\xa0\x80 surrogate\nB=2\n", {{"A", "\xe4\xb8\xad"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MapEnv env;
        auto err = load_env_text(c.text, env.access());
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->text, "stream did not contain valid UTF-8");
        EXPECT_EQ(env.vars, c.want);
    }
}

// Open and read failures carry the system's error text followed by "(os error N)", with N the
// errno value.
TEST(ShellEnvFile, FileErrorsAreTheSystemsText) {
    TempDir t{"shell-unit-"};
    MapEnv env;
    fs::create_directories(t / "dir");
    auto e1 = load_env_file(t / "dir", env.access());
    ASSERT_TRUE(e1.has_value());
    EXPECT_EQ(e1->text, "Is a directory (os error 21)");
    auto e2 = load_env_file(t / "missing", env.access());
    ASSERT_TRUE(e2.has_value());
    EXPECT_EQ(e2->text, "No such file or directory (os error 2)");
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
    auto e3 = load_env_file(t / "fifo", env.access());  // must not block
    ASSERT_TRUE(e3.has_value());
    auto e4 = load_env_file(t.write("bad.env", "A=\xff\n"), env.access());
    ASSERT_TRUE(e4.has_value());
    EXPECT_EQ(e4->text, "stream did not contain valid UTF-8");
    // bad.env fails on its first line, so none of the four files set anything.
    EXPECT_TRUE(env.vars.empty());
}

// ------------------------------------------------------------------------------------ start-up

namespace {

struct StartupFixture {
    TempDir t{"shell-unit-"};
    MapEnv env;
    std::ostringstream out, err;
    // dev_files lists the .env of the working folder and then those of two parent folders, in
    // search order. local_app_data is where the user file appdata/brindova/.env is looked for.
    StartupEnvPaths paths;
    EnvDefaults defaults;
    StartupFixture() {
        const fs::path w = t / "a/b/work";
        fs::create_directories(w);
        paths.dev_files = {(w / ".env").string(), (w / "../.env").string(), (w / "../../.env").string()};
        paths.local_app_data = t / "appdata";
        defaults.prod_base_url = "https://prod.example";
        defaults.dev_base_url = "https://dev.example";
    }
    // Runs the start-up steps against the map environment, capturing the success messages in out
    // and the warnings in err.
    EnvSource run() { return prepare_environment(paths, defaults, env.access(), out, err); }
};

}  // namespace

TEST(ShellStartup, NoFilesWritesTheDefaultsWithoutMessages) {
    StartupFixture f;
    f.env.vars["API_ENV"] = "dev";  // a held value is never overwritten
    // No file is found, so only defaults are written, and only for variables not already held.
    EXPECT_EQ(f.run(), EnvSource::None);
    EXPECT_EQ(f.env.vars["API_ENV"], "dev");
    EXPECT_EQ(f.env.vars["API_PROD_BASE_URL"], "https://prod.example");
    EXPECT_EQ(f.env.vars["API_DEV_BASE_URL"], "https://dev.example");
    // The fixture does not set the timeout, so "10" is EnvDefaults' own value, the same as the
    // built-in one checked below.
    EXPECT_EQ(f.env.vars["API_TIMEOUT"], "10");
    EXPECT_EQ(f.out.str(), "");
    EXPECT_EQ(f.err.str(), "");
    EXPECT_EQ(builtin_env_defaults().api_timeout, "10");
    EXPECT_EQ(builtin_env_defaults().api_env, "prod");
}

TEST(ShellStartup, BrokenDevFileWarnsThenTheNextOneLoads) {
    StartupFixture f;
    // This file breaks on its third line, after API_ENV and API_TIMEOUT were already set. The
    // parent file a/b/.env then loads, and a/.env is never read once a file has loaded.
    f.t.write("a/b/work/.env", "API_ENV=dev\nAPI_TIMEOUT=5\nbroken line\nAPI_DEV_BASE_URL=never\n");
    f.t.write("a/b/.env", "API_TIMEOUT=7\nAPI_DEV_BASE_URL=https://from-parent.example\n");
    f.t.write("a/.env", "API_PROD_BASE_URL=never\n");
    EXPECT_EQ(f.run(), EnvSource::DevFile);
    // Paths are shown in their canonical form, with the "../" steps resolved.
    std::string shown_bad = fs::canonical(f.t / "a/b/work/.env").string();
    std::string shown_good = fs::canonical(f.t / "a/b/.env").string();
    EXPECT_EQ(f.err.str(), "⚠️  警告: .env 文件存在但加载失败: \"" + shown_bad +
                               "\", 错误: Error parsing line: 'broken line', error at line index: 7\n");
    EXPECT_EQ(f.out.str(), "✅ 开发环境：已加载环境配置文件: \"" + shown_good + "\"\n");
    EXPECT_EQ(f.env.vars["API_ENV"], "dev");    // from the broken file's first lines
    EXPECT_EQ(f.env.vars["API_TIMEOUT"], "5");  // first writer wins
    EXPECT_EQ(f.env.vars["API_DEV_BASE_URL"], "https://from-parent.example");
    EXPECT_EQ(f.env.vars.count("API_PROD_BASE_URL"), 0u);  // no defaults after a file loaded
}

TEST(ShellStartup, UserFileOnlyWithoutDevFiles) {
    {
        StartupFixture f;
        // The user file is used only because no dev file exists in this fixture.
        std::string user = f.t.write("appdata/brindova/.env", "API_ENV=dev\n");
        EXPECT_EQ(f.run(), EnvSource::UserFile);
        EXPECT_EQ(f.out.str(), "✅ 生产环境：已加载用户配置文件: \"" + user + "\"\n");
        EXPECT_EQ(f.env.vars.size(), 1u);  // defaults skipped, even for variables the file does not name
    }
    {
        StartupFixture f;
        // A quote cannot start a name, so "'bad" fails at index 0. Because no file loaded, the
        // result is None and the defaults fill API_ENV and API_TIMEOUT around the A that was
        // already applied.
        std::string user = f.t.write("appdata/brindova/.env", "A=1\n'bad\n");
        EXPECT_EQ(f.run(), EnvSource::None);
        EXPECT_EQ(f.err.str(), "⚠️  警告: 用户配置文件存在但加载失败: \"" + user +
                                   "\", 错误: Error parsing line: ''bad', error at line index: 0\n");
        EXPECT_EQ(f.env.vars["A"], "1");
        EXPECT_EQ(f.env.vars["API_ENV"], "prod");
        EXPECT_EQ(f.env.vars["API_TIMEOUT"], "10");
    }
    {
        StartupFixture f;  // no local application-data folder: skipped silently
        f.paths.local_app_data.reset();
        EXPECT_EQ(f.run(), EnvSource::None);
        EXPECT_EQ(f.err.str(), "");
    }
}

TEST(ShellStartup, ToolHostFailurePrintsTwoWarnings) {
    std::ostringstream err;
    // A setter that succeeds produces no output.
    configure_tool_host([] { return Result<void>{}; }, err);
    EXPECT_EQ(err.str(), "");
    int calls = 0;
    configure_tool_host(
        [&]() -> Result<void> {
            ++calls;
            return std::unexpected(AppError::command_failed("设置 api-host 失败: boom"));
        },
        err);
    // The failing setter is called once with no retry. Its error's display text is printed,
    // followed by a second, fixed line.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err.str(),
              "⚠️  devprobe 配置失败: 命令执行失败: 设置 api-host 失败: boom\n"
              "   这可能是因为 devprobe 尚未安装，稍后可通过界面安装\n");
}

TEST(ShellStartup, WindowModuleIsLoadedOnlyByAbsolutePath) {
    // Nothing is searched: no folder, or a relative one (the working folder), is refused outright.
    for (const char* folder : {"", ".", "brindova", "../bin"}) {
        // An empty or relative folder is refused before any file is tried, so no search path or
        // working folder is involved.
        auto r = load_window_module(folder);
        ASSERT_FALSE(r.has_value()) << folder;
        EXPECT_THAT(r.error(), HasSubstr("the program's folder is not known")) << folder;
    }
    auto missing = load_window_module("/nonexistent-brindova-dir");
    ASSERT_FALSE(missing.has_value());
    // The error begins with the full module path that was tried, quoted: the folder plus the
    // module's file name.
    EXPECT_THAT(missing.error(), ::testing::StartsWith("\"/nonexistent-brindova-dir/brindova_window.so\": "));
    // The message names the file that belongs beside the program, and where.
    EXPECT_THAT(missing.error(),
                HasSubstr("(brindova_window.so 须与程序放在同一文件夹: \"/nonexistent-brindova-dir\")"));
    // A folder named in Chinese is kept as it is, in the path tried and in the message.
    auto chinese = load_window_module("/nonexistent-用户/张三/");
    ASSERT_FALSE(chinese.has_value());
    EXPECT_THAT(chinese.error(), ::testing::StartsWith("\"/nonexistent-用户/张三/brindova_window.so\": "));
    EXPECT_THAT(chinese.error(), HasSubstr("须与程序放在同一文件夹: \"/nonexistent-用户/张三/\")"));
}

TEST(ShellStartup, ContextThreadHasAnEightMebibyteStack) {
    std::size_t stack = 0;
    pthread_t self = pthread_self(), worker{};
    // run_on_big_stack must run the body on another thread (checked below with pthread_equal)
    // whose stack is at least 8 MiB. pthread_getattr_np is the glibc call that reads the running
    // thread's attributes.
    run_on_big_stack([&] {
        worker = pthread_self();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    EXPECT_FALSE(pthread_equal(self, worker));
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

// ------------------------------------------------------------------------------------ assets

namespace {

std::string brotli(const std::string& in) {
    // The buffer is the encoder's worst-case size plus slack, then trimmed to the length the
    // encoder reports. Quality 5 is enough for test data.
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    std::size_t len = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &len, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(len);
    return out;
}

using Files = std::map<std::string, std::string>;

// The PNG signature plus an IHDR chunk header are enough for content sniffing, whatever the file
// name's extension.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest";

// A small table like the generated one (sorted keys).
struct FixtureTable {
    // entries point into the strings in keys and blobs. Entries are built in a second loop, after
    // every push_back, so no reallocation can move the strings they point into. The span is valid
    // only while the table lives.
    std::vector<std::string> keys, blobs;
    std::vector<AssetEntry> entries;
    // The input map is sorted, so keys come out ascending like the generated table. A key found in
    // raw stores its given bytes uncompressed, which yields an entry that cannot be decoded.
    explicit FixtureTable(std::map<std::string, std::string> files, std::map<std::string, std::string> raw = {}) {
        for (auto& [k, v] : files) {
            keys.push_back(k);
            blobs.push_back(raw.count(k) ? raw[k] : brotli(v));
        }
        for (std::size_t i = 0; i < keys.size(); ++i)
            entries.push_back({keys[i].data(), keys[i].size(), reinterpret_cast<const unsigned char*>(blobs[i].data()),
                               blobs[i].size()});
    }
    std::span<const AssetEntry> span() const { return entries; }
};

}  // namespace

TEST(ShellAssets, LookupFallbacksAndContentTypes) {
    FixtureTable t({{"/index.html", "<page>"},
                    {"/assets/app.js", "js"},
                    {"/assets/s.css", "css"},
                    {"/about.html", "about"},
                    {"/docs/index.html", "docs"},
                    {"/中文 名.txt", "cjk"},
                    {"/icons/pic.bin", kPng},
                    {"/corrupt.js", "x"}},
                   {{"/corrupt.js", "not brotli at all"}});
    struct Case {
        std::string path, body, type;
    };
    // Lookup order: "" and "/" give the page. One trailing "/" is dropped. A missing name is tried
    // with ".html" and then with "/index.html". The path is percent-decoded first. Anything still
    // unmatched, or undecodable, falls back to /index.html.
    const Case cases[] = {
        {"/", "<page>", "text/html"},
        {"", "<page>", "text/html"},
        {"/index.html", "<page>", "text/html"},
        {"/assets/app.js", "js", "text/javascript"},
        {"/assets/app.js/", "js", "text/javascript"},  // one trailing "/" dropped
        {"/assets/s.css", "css", "text/css"},
        {"/about", "about", "text/html"},  // + ".html"
        {"/docs", "docs", "text/html"},    // + "/index.html"
        {"/docs/", "docs", "text/html"},
        {"/%E4%B8%AD%E6%96%87%20%E5%90%8D.txt", "cjk", "text/plain"},
        {"/assets/missing.js", "<page>", "text/html"},  // unknown: the page
        {"/favicon.ico", "<page>", "text/html"},
        {"/icons/pic.bin", kPng, "image/png"},   // sniffed by content
        {"/corrupt.js", "<page>", "text/html"},  // undecodable entry counts as absent
        {"/%zz", "<page>", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto a = lookup_asset(t.span(), c.path);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->bytes, c.body);
        EXPECT_EQ(a->content_type, c.type);
    }
    FixtureTable no_page(Files{{"/a.js", "x"}});
    // Without /index.html there is nothing to fall back to, so an unknown path finds nothing.
    EXPECT_FALSE(lookup_asset(no_page.span(), "/").has_value());
    // Complete escapes are decoded, and an incomplete one such as "%4" at the end is kept as it
    // is. A decoded byte that is not UTF-8 becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(percent_decode("/a%2Fb%41%4"), "/a/bA%4");
    EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
}

TEST(ShellAssets, EmbeddedTableIsTheBuildOutputFolder) {
    // Every regular file under the folder the build embedded, and nothing else, byte for byte.
    std::map<std::string, std::string> on_disk;
    // Keys are "/" plus the generic (forward-slash) relative path, the same form the embedded
    // table uses.
    for (auto& e : fs::recursive_directory_iterator(SHELL_UI_DIST))
        if (e.is_regular_file())
            on_disk["/" + fs::relative(e.path(), SHELL_UI_DIST).generic_string()] =
                test_support::read_text(e.path().string());
    auto table = embedded_assets();
    ASSERT_EQ(table.size(), on_disk.size());
    std::size_t stored = 0, raw = 0;
    // Keys must rise strictly, so there are no duplicates. Every key must exist on disk, and each
    // entry must decompress to the file's exact bytes.
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::string key(table[i].key, table[i].key_len);
        if (i > 0) {
            EXPECT_LT(std::string(table[i - 1].key, table[i - 1].key_len), key);
        }
        ASSERT_TRUE(on_disk.count(key)) << key;
        auto bytes = asset_bytes(table, key);
        ASSERT_TRUE(bytes.has_value()) << key;
        EXPECT_EQ(*bytes, on_disk[key]) << key;
        // stored sums the compressed sizes and raw the decompressed ones, so the check below shows
        // the table is smaller than the files.
        stored += table[i].data_len;
        raw += bytes->size();
        auto a = lookup_asset(key);
        ASSERT_TRUE(a.has_value());
        if (key.ends_with(".png")) {
            EXPECT_EQ(a->content_type, "image/png");
        }
        if (key.ends_with(".js")) {
            EXPECT_EQ(a->content_type, "text/javascript");
        }
        if (key.ends_with(".css")) {
            EXPECT_EQ(a->content_type, "text/css");
        }
    }
    EXPECT_LT(stored, raw);
    EXPECT_LT(stored, 1u << 20);  // the embedded files add well under 1 MB
    // "/" must reach the built page, recognised by its root element.
    auto page = lookup_asset("/");
    ASSERT_TRUE(page.has_value());
    EXPECT_THAT(page->bytes, HasSubstr("id=\"root\""));
}

// ------------------------------------------------------------------------------------ bridge rules

TEST(ShellBridge, OnlyTheAppsOwnPageMayCall) {
    struct Case {
        std::string uri;
        // prod and dev are the expected results with the dev-server flag off and on.
        bool prod, dev;
    };
    // Scheme and host are compared without regard to case. Any port, user part or other host is
    // refused. The dev server is accepted only as http on port 1420, and only when the flag is on.
    const Case cases[] = {
        {"brindova://localhost/", true, true},
        {"brindova://localhost", true, true},
        {"BRINDOVA://LocalHost/index.html?x#y", true, true},
        {"brindova://localhost.evil/", false, false},
        {"brindova://localhost:80/", false, false},
        {"brindova://user@localhost/", false, false},
        {"brindova://other/", false, false},
        {"http://localhost:1420/", false, true},
        {"http://localhost:1421/", false, false},
        {"https://localhost:1420/", false, false},
        {"file:///tmp/x.html", false, false},
        {"about:blank", false, false},
        {"data:text/html,hi", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_app_origin(c.uri, false), c.prod);
        EXPECT_EQ(is_app_origin(c.uri, true), c.dev);
    }
}

TEST(ShellBridge, NavigationStaysOnThePageAndLinksGoOutside) {
    using V = NavigationVerdict;
    // The second argument allows the dev server. The third marks a navigation the user started:
    // outside links open in the system handler only then, and a script-driven one is refused.
    EXPECT_EQ(decide_navigation("brindova://localhost/x", false, false), V::Allow);
    EXPECT_EQ(decide_navigation("https://example.com/a", false, true), V::OpenExternal);
    EXPECT_EQ(decide_navigation("https://example.com/a", false, false), V::Refuse);  // script-driven: refused
    EXPECT_EQ(decide_navigation("mailto:ops@example.com", false, true), V::OpenExternal);
    EXPECT_EQ(decide_navigation("file:///etc/passwd", false, true), V::Refuse);
    EXPECT_EQ(decide_navigation("javascript:alert(1)", false, true), V::Refuse);
    EXPECT_EQ(decide_navigation("http://localhost:1420/", false, false), V::Refuse);
    EXPECT_EQ(decide_navigation("http://localhost:1420/", true, false), V::Allow);

    // Only http and https links with a host, mailto, and tel with a number may be opened. Files,
    // other schemes, bare paths and an empty host are refused.
    for (const char* ok : {"https://example.com", "http://a.b/c", "mailto:x@y.z", "tel:12345"})
        EXPECT_TRUE(shell_open_allowed(ok)) << ok;
    for (const char* no : {"file:///etc/passwd", "https://", "https:///x", "ftp://a.b", "tel:", "/bin/sh", "smb://h/s"})
        EXPECT_FALSE(shell_open_allowed(no)) << no;
}

TEST(ShellBridge, LinksOfAnyLengthAndDeepCallsAreDecidedWithoutACrash) {
    struct Case {
        std::string target;
        bool allowed;
    };
    // The cases pair boundaries: "tel:1" is refused and "tel:12" allowed, a newline inside the
    // link is refused and a trailing one accepted, and a non-ASCII host is refused. Very long
    // inputs must still return a decision.
    const Case cases[] = {
        {"https://x/" + std::string(30000, 'a'), true},
        {"https://" + std::string(1000000, 'a'), true},
        {"https://x" + std::string(100000, '/'), true},
        {"mailto:" + std::string(50000, '.'), false},
        {"https://x\n/rest", false},
        {"https://xy\n", true},
        {"tel:1", false},
        {"tel:12", true},
        {"http://_a", true},
        {"https://\xe4\xb8\xad/x", false},
        {std::string(100000, 'h'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_open_allowed(c.target), c.allowed) << c.target.substr(0, 40);
    // A page call nested beyond 128 levels is a malformed message, whatever its depth.
    for (std::size_t depth : {129u, 100000u}) {
        std::string msg = R"({"cmd":"x","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
        EXPECT_FALSE(parse_page_call(msg).has_value()) << depth;
    }
    // 126 nested arrays inside the outer object stay within the 128-level limit.
    EXPECT_TRUE(
        parse_page_call(R"({"cmd":"x","args":)" + std::string(126, '[') + std::string(126, ']') + "}").has_value());
}

TEST(ShellBridge, CallMessagesAndReplies) {
    auto c = parse_page_call(R"({"cmd":"get_device_battery","args":{"udid":"u1","extra":[1]}})");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->cmd, "get_device_battery");
    // args are written back out with their keys sorted, so "extra" comes before "udid".
    EXPECT_EQ(c->args_json, R"({"extra":[1],"udid":"u1"})");
    auto d = parse_page_call(R"({"cmd":"detect_devices"})");
    ASSERT_TRUE(d.has_value());
    // Missing args become "{}". Args that are not an object, such as 5, are passed through as they
    // are.
    EXPECT_EQ(d->args_json, "{}");
    auto e = parse_page_call(R"({"cmd":"remove","args":5})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->args_json, "5");  // the dispatcher reports the missing key
    // A call is refused when it is empty, not JSON, an array, missing cmd, or has a cmd that is
    // not a string.
    for (const char* bad : {"", "nope", "[]", R"({"args":{}})", R"({"cmd":3})"})
        EXPECT_FALSE(parse_page_call(bad).has_value()) << bad;
    // A reply is "1" or "0" followed directly by the payload, with no separator.
    EXPECT_EQ(encode_reply(true, R"({"a":1})"), R"(1{"a":1})");
    EXPECT_EQ(encode_reply(false, "Command x not found"), "0Command x not found");
    // The event delivery never carries data in its script text.
    EXPECT_EQ(std::string(kDeliverBody).find('"'), std::string::npos);
}

// Every page call is answered exactly once: refused from a foreign page or when unreadable, by the shell's
// own `open` operation, or by the program's commands, with "not found" for any other name.
TEST(ShellBridge, PageCallsAreRoutedAndAnsweredOnce) {
    const std::string app = "brindova://localhost/index.html";
    struct Case {
        std::string page;
        std::optional<std::string> message;
        bool dev_server;
        std::string reply;         // encoded: "1" + result or "0" + failure text
        std::string opened;        // what went to the system's handler
        std::string command_call;  // "name args" the commands received
    };
    // Foreign pages, including the dev server without the flag and an empty page, are refused
    // before any parsing. An absent message is malformed. plugin:shell|open is handled by the
    // router itself and never reaches the commands. Other plugin names are answered "not found"
    // without calling the commands.
    const Case cases[] = {
        {"https://evil.example/", R"({"cmd":"known"})", false, std::string("0") + kForeignOriginText, "", ""},
        {"", R"({"cmd":"known"})", false, std::string("0") + kForeignOriginText, "", ""},
        {"http://localhost:1420/", R"({"cmd":"known"})", false, std::string("0") + kForeignOriginText, "", ""},
        {"http://localhost:1420/", R"({"cmd":"known"})", true, R"(1{"ran":"known"})", "", "known {}"},
        {app, std::nullopt, false, "0malformed call message", "", ""},
        {app, "nope", false, "0malformed call message", "", ""},
        {app, R"({"args":{}})", false, "0call message without a command", "", ""},
        {app, R"({"cmd":"known","args":{"a":[1]}})", false, R"(1{"ran":"known"})", "", R"(known {"a":[1]})"},
        {app, R"({"cmd":"failing"})", false, "0boom", "", "failing {}"},
        {app, R"({"cmd":"unknown"})", false, "0Command unknown not found", "", "unknown {}"},
        {app, R"({"cmd":"plugin:shell|open","args":{"path":"https://example.com/a"}})", false, "1null",
         "https://example.com/a", ""},
        {app, R"({"cmd":"plugin:shell|open","args":{"path":"file:///etc/passwd"}})", false,
         "0Scoped shell IO error: Not allowed to open path file:///etc/passwd", "", ""},
        {app, R"({"cmd":"plugin:shell|open","args":{"path":5}})", false, "0invalid args `path` for command `open`", "",
         ""},
        {app, R"({"cmd":"plugin:shell|open"})", false, "0invalid args `path` for command `open`", "", ""},
        {app, R"({"cmd":"plugin:fs|read","args":{}})", false, "0Command plugin:fs|read not found", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page + " " + c.message.value_or("(not text)"));
        std::vector<std::string> replies;
        std::string opened, command_call;
        PageCallTargets targets;
        targets.allow_dev_server = c.dev_server;
        targets.open_outside = [&](const std::string& target) { opened = target; };
        // The stub answers "known" and "failing" itself. Returning false for "unknown" tells the
        // router that no command took the call, so the router sends the "not found" reply.
        targets.commands = [&](std::string_view name, std::string_view args, Answer answer) {
            command_call = std::string(name) + " " + std::string(args);
            if (name == "known") answer(true, R"({"ran":"known"})");
            if (name == "failing") answer(false, "boom");
            return name != "unknown";
        };
        std::optional<std::string_view> message;
        if (c.message) message = *c.message;
        route_page_call(c.page, message, targets,
                        [&](bool ok, std::string v) { replies.push_back(encode_reply(ok, v)); });
        // Each case must produce exactly one reply, whichever path answered it.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], c.reply);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(command_call, c.command_call);
    }
}

// ------------------------------------------------------------------------------------ context

TEST(ShellAppContext, IdentityWindowAndIcon) {
    // With no arguments, build_app_context uses the embedded asset table and the embedded icon.
    auto ctx = build_app_context();
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    EXPECT_EQ(ctx->identity.product_name, "Brindova");
    EXPECT_EQ(ctx->identity.version, "1.2.3");
    EXPECT_EQ(ctx->identity.package_name, "brindova");
    EXPECT_EQ(ctx->window.label, "main");
    EXPECT_EQ(ctx->window.title, "Brindova");
    EXPECT_EQ(ctx->window.width, 1400);
    EXPECT_EQ(ctx->window.height, 900);
    EXPECT_TRUE(ctx->window.centered && ctx->window.focused && ctx->window.resizable);
    EXPECT_EQ(ctx->icon.width, 64);
    EXPECT_EQ(ctx->icon.height, 64);
    // 64 × 64 pixels × 4 bytes (RGBA) = 16384 bytes.
    EXPECT_EQ(ctx->icon.rgba.size(), 16384u);
    EXPECT_EQ(ctx->icon.rgba[3], 0);                        // transparent corner
    // Row 32, column 4 gives byte (32 × 64 + 4) × 4 + 3 = 8211, the alpha value of that pixel.
    EXPECT_EQ(ctx->icon.rgba[(32 * 64 + 4) * 4 + 3], 255);  // opaque inside
    // BRINDOVA_DEV_SERVER is a build setting that selects the dev server's address instead of the
    // app's own scheme.
    EXPECT_EQ(ctx->start_url, BRINDOVA_DEV_SERVER ? "http://localhost:1420/" : "brindova://localhost/");
    std::string png = test_support::read_text(SHELL_ICON_PNG);
    auto same = embedded_app_icon_png();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(same.data()), same.size()), png);

    FixtureTable no_page(Files{{"/a.js", "x"}});
    // A table without /index.html is rejected, with a message naming that file.
    auto bad = build_app_context(no_page.span(), embedded_app_icon_png());
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error(), HasSubstr("index.html"));
    FixtureTable page(Files{{"/index.html", "<p>"}});
    const unsigned char junk[] = {1, 2, 3};
    // Icon bytes that are not a PNG image are rejected.
    EXPECT_FALSE(build_app_context(page.span(), junk).has_value());
}

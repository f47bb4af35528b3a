// Runs the real `brindova` executable: start-up without a display (the environment its tool run sees),
// and the real window on a private Xvfb, driven by the test hook's script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "build_config.hpp"
#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

const std::string kFake = std::string(SHELL_TESTS_DIR) + "/shell_fake_devprobe.py";

using test_support::TempDir;

// Splits `text` into lines, keeps those that start with `prefix` (an `rfind` at position 0 is a
// starts-with test, and the empty default prefix matches every line), strips the prefix and parses
// the rest without throwing. Lines that are not valid JSON are dropped silently. For example,
// "TEST: {\"kind\":\"a\"}" with prefix "TEST: " yields {"kind":"a"}, while a plain log line such
// as "loading" yields nothing.
std::vector<json> json_lines(const std::string& text, const std::string& prefix = "") {
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        // With exceptions turned off, bad input comes back as a discarded value instead of
        // throwing, so one malformed line cannot abort the whole read.
        json j = json::parse(line.substr(prefix.size()), nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

// Reads a child's standard output until a line has ended there, the output ends or `limit` passes; all that
// was read.
std::string output_through_first_line(platform::Child& child, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    // The loop stops at the first newline anywhere in `got`. One `read` takes up to 256 bytes, so
    // the result can hold more than one line and callers cut at the first '\n' themselves.
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{child.stdout_stream().native(), POLLIN, 0};
        // The 100 ms poll timeout makes the deadline be rechecked at least that often. A timeout
        // or a poll error (result <= 0) just loops again until `until` passes.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(child.stdout_stream().native(), buf, sizeof buf);
        // Zero means the child closed its output and a negative value is a read error. Either way
        // reading stops and what was collected so far is returned.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A private X server: Xvfb picks a free display and tells it on its standard output.
class XServer {
public:
    // `-displayfd 1` makes Xvfb write the display number it picked to its standard output, which
    // is piped back here. `-nolisten tcp` keeps the server local, and stdin is not piped.
    XServer() {
        platform::ProcessSpec spec;
        spec.program = "Xvfb";
        spec.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        platform::Child::Options opts;
        opts.pipe_stdin = false;
        std::string err;
        child_ = platform::Child::spawn(spec, opts, err);
        // If spawning fails, `display_` stays empty; `ShellWindow::SetUp` turns that into the
        // "Xvfb did not start" failure.
        if (!child_) return;
        // The limit only guards against a hang: on a loaded machine Xvfb can take well over 15 s to start.
        const std::string got = output_through_first_line(*child_, std::chrono::seconds(120));
        // The text before the first newline is the display number, e.g. "99\n" becomes ":99".
        // Without a newline within the limit `display_` stays empty.
        if (got.find('\n') != std::string::npos) display_ = ":" + got.substr(0, got.find('\n'));
    }
    // Stops the whole process group, gives it 5 s to exit, then kills it. A server that never
    // started has nothing to stop.
    ~XServer() {
        if (!child_) return;
        child_->terminate_group();
        if (!child_->wait_for(std::chrono::seconds(5))) child_->kill_group();
    }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<platform::Child> child_;
    std::string display_;
};

// A private home for one program run; the working folder is three levels deep so that ".env",
// "../.env" and "../../.env" all lie inside it.
struct Sandbox {
    // Members are initialised in declaration order, so `t` must come first: `home`, `work` and
    // `log` are all derived from it.
    TempDir t{"shell-win-"};
    fs::path home = t / "home";
    // Resolves to `<tmp>/w1/w2/work`, which becomes the program's working folder in `run`.
    fs::path work = t / kWork;
    fs::path log = t / "fake.log";
    // Variables set on every run. Tests may append to them or edit them before calling `run`; see
    // `EventsReachListenersAsData`.
    std::vector<std::pair<std::string, std::string>> env;
    // The executable to start; a test may point it at a copy or a link of the real one.
    std::string program = BRINDOVA_EXE;
    Sandbox() {
        fs::create_directories(work);
        fs::create_directories(home / "run");
        // Owner-only permissions on the runtime folder, as the XDG base directory rules require
        // for `XDG_RUNTIME_DIR`.
        fs::permissions(home / "run", fs::perms::owner_all);
        // HOME and every XDG folder lie inside the sandbox, so the program's stored data,
        // including the page's local storage, belongs to this Sandbox alone. Two runs of the same
        // Sandbox share it.
        env = {{"HOME", home.string()},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_CACHE_HOME", (home / "cache").string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_RUNTIME_DIR", (home / "run").string()},
               {"DEVPROBE_PATH", kFake},
               {"SHELL_FAKE_LOG", log.string()},
               {"NO_AT_BRIDGE", "1"}};
    }
    // Starts the program once and waits for it. With a `wrapper`, wrapper[0] is started with the
    // rest of the wrapper, then the program path, as arguments. For example {SHELL_HIDE_RUN,
    // SHELL_UI_DIST} runs `SHELL_HIDE_RUN SHELL_UI_DIST <brindova>`.
    platform::ProcessResult run(const std::string& display, const std::string& script,
                                std::vector<std::pair<std::string, std::string>> extra = {},
                                std::vector<std::string> wrapper = {}) {
        platform::ProcessSpec spec;
        if (wrapper.empty()) {
            spec.program = program;
        } else {
            spec.program = wrapper[0];
            spec.args.assign(wrapper.begin() + 1, wrapper.end());
            spec.args.push_back(program);
        }
        spec.env_set = env;
        // The script goes to test.js in the temp folder and its path is passed as
        // BRINDOVA_TEST_SCRIPT. An empty script sets no hook variable at all.
        if (!script.empty()) {
            spec.env_set.emplace_back("BRINDOVA_TEST_SCRIPT", t.write("test.js", script));
        }
        // An empty display unsets DISPLAY; the start-up tests use this so the window cannot open.
        if (display.empty())
            spec.env_unset.push_back("DISPLAY");
        else
            spec.env_set.emplace_back("DISPLAY", display);
        // `extra` is appended after the sandbox variables and the display.
        for (auto& e : extra) spec.env_set.push_back(e);
        // Each listed variable inherited from the test runner's environment is removed, unless
        // `extra` names it. Passing {"API_ENV", "staging"} therefore keeps API_ENV off the unset
        // list, so the given value reaches the program instead of being cleared.
        for (const char* v : {"API_ENV", "API_PROD_BASE_URL", "API_DEV_BASE_URL", "API_TIMEOUT", "WAYLAND_DISPLAY",
                              "BRINDOVA_USER_AGENT", "DBUS_SESSION_BUS_ADDRESS", "SHELL_FROM_FILE",
                              "DESKTOP_STARTUP_ID", "LD_PRELOAD", "LD_LIBRARY_PATH"}) {
            bool overridden = false;
            for (auto& e : extra) overridden |= e.first == v;
            if (!overridden) spec.env_unset.push_back(v);
        }
        spec.working_dir = work.string();
        spec.timeout = std::chrono::seconds(240);  // only a hang (the tests' own waits are two minutes)
        return platform::run_process(spec);
    }
    // Each JSON line in the fake tool's log is one run of the tool, read back in logged order.
    // Tests check `argv`, `env` and the start time `t`.
    std::vector<json> tool_runs() const { return json_lines(test_support::read_text(log.string())); }
    // Writes a file in the working folder (or, through "..", above it).
    void write_work(const std::string& rel, const std::string& text) const {
        // `rel` is relative to the working folder. "../.env" lands in w1/w2/.env, "../../.env" in
        // w1/.env, and "../../../home/data/brindova/.env" in the sandbox's
        // XDG_DATA_HOME/brindova/.env.
        t.write(std::string(kWork) + "/" + rel, text);
    }

private:
    // Three levels, so that a path up to two ".." above the working folder still lies inside the
    // temp folder.
    static constexpr std::string_view kWork = "w1/w2/work";
};

// The start of every test script: helpers over the test hook.
const char* const kPrelude = R"JS(
const T = window.__BRINDOVA_TEST__;
const B = window.__BRINDOVA__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rep = (kind, data) => T.report(JSON.stringify(Object.assign({ kind: kind }, data || {})));
async function waitRoot() {
  for (let i = 0; i < 1200 && !document.querySelector('#root > *'); i++) await sleep(100);
  return document.querySelectorAll('#root *').length;
}
async function outcome(cmd, args) {
  try { return { ok: true, value: await B.invoke(cmd, args) }; }
  catch (e) { return { ok: false, type: typeof e, value: e }; }
}
function run(body) {
  (async () => {
    try { await body(); } catch (e) { await rep('error', { text: String(e && e.stack || e) }); }
    await T.exit(0);
  })();
}
)JS";

// Collects the reports the test script wrote as stdout lines prefixed "TEST: ", keyed by their
// "kind". A later report of the same kind replaces an earlier one, and objects without "kind" are
// skipped. Looking up a kind that was never reported through `operator[]` gives a null json.
std::map<std::string, json> reports(const platform::ProcessResult& r) {
    std::map<std::string, json> out;
    for (auto& j : json_lines(r.out, "TEST: "))
        if (j.is_object() && j.contains("kind")) out[j["kind"].get<std::string>()] = j;
    return out;
}

// Failure-message text: exit code, the status enum as an integer, and all of stdout and stderr.
std::string describe(const platform::ProcessResult& r) {
    return "exit " + std::to_string(r.exit_code) + " status " + std::to_string(static_cast<int>(r.status)) +
           "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

}  // namespace

// ------------------------------------------------------------------------------------ start-up (no window)

TEST(ShellStartupRun, EnvironmentTheToolSees) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // relative to the working folder
        std::vector<std::pair<std::string, std::string>> env;
        // The marker "<unset>" means the variable must be absent from the environment the tool saw
        // (null in the logged env).
        std::map<std::string, std::string> expect;  // variable -> value ("<unset>")
        std::string host;
        std::vector<std::string> stdout_has, stderr_has;
    };
    // The two build-time base URLs. `host` is the value expected as the last argument of `config
    // set-api-host`.
    const std::string prod = build_config::kProdBaseUrl, dev = build_config::kDevBaseUrl;
    // "clean" fills all four defaults and uses the prod host. In "broken then good", the working
    // folder's .env fails on its invalid line and is reported, then ../.env loads; grandparent
    // values do not appear and the prod URL stays unset. In "preset API_ENV", the preset value
    // "staging" leads to the dev host. In "user file", the file in the data folder is loaded when
    // the folder chain has none, and API_TIMEOUT stays unset.
    const Case cases[] = {
        {"clean",
         {},
         {},
         {{"API_ENV", "prod"}, {"API_PROD_BASE_URL", prod}, {"API_DEV_BASE_URL", dev}, {"API_TIMEOUT", "10"}},
         prod,
         {},
         {}},
        {"broken then good",
         {{".env", "API_ENV=dev\nnot valid\n"},
          {"../.env", "API_TIMEOUT=25\nSHELL_FROM_FILE=parent\n"},
          {"../../.env", "SHELL_FROM_FILE=grandparent\n"}},
         {},
         {{"API_ENV", "dev"}, {"API_TIMEOUT", "25"}, {"SHELL_FROM_FILE", "parent"}, {"API_PROD_BASE_URL", "<unset>"}},
         dev,
         {"✅ 开发环境：已加载环境配置文件: \"<root>/w1/w2/.env\"\n"},
         {"⚠️  警告: .env 文件存在但加载失败: \"<root>/w1/w2/work/.env\", 错误: Error parsing line: "
          "'not "
          "valid', "
          "error at line index: 4\n"}},
        {"preset API_ENV",
         {},
         {{"API_ENV", "staging"}},
         {{"API_ENV", "staging"}, {"API_PROD_BASE_URL", prod}, {"API_TIMEOUT", "10"}},
         dev,
         {},
         {}},
        {"user file",
         {{"../../../home/data/brindova/.env", "API_ENV=prod\n"}},
         {},
         {{"API_ENV", "prod"}, {"API_TIMEOUT", "<unset>"}},
         prod,
         {"✅ 生产环境：已加载用户配置文件: \"<root>/home/data/brindova/.env\"\n"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        // The program prints resolved paths, so the expected messages use the canonical root (the
        // temp folder may be reached through a link).
        std::string root = fs::canonical(sb.t.path()).string();
        for (auto& [rel, text] : c.files) sb.write_work(rel, text);
        // No display and no script, so only start-up runs; the case's variables go in as `extra`.
        auto r = sb.run("", "", c.env);
        // Without a display the window cannot open: the process ends with 101 after the tool step.
        EXPECT_EQ(r.exit_code, 101) << describe(r);
        EXPECT_THAT(r.err, HasSubstr("运行应用失败"));
        auto runs = sb.tool_runs();
        // Start-up must run the tool exactly once; the loop's later checks read this single run.
        ASSERT_EQ(runs.size(), 1u) << describe(r);
        // The whole argument list must match, including the "--" before the host.
        EXPECT_EQ(runs[0]["argv"], json({"config", "set-api-host", "--", c.host}));
        for (auto& [k, v] : c.expect) {
            if (v == "<unset>")
                EXPECT_TRUE(runs[0]["env"][k].is_null()) << k;
            else
                EXPECT_EQ(runs[0]["env"][k], v) << k;
        }
        // Replaces every "<root>" (6 characters) with the canonical root, searching again from the
        // start after each replacement.
        auto fill = [&](std::string s) {
            for (std::size_t p; (p = s.find("<root>")) != std::string::npos;) s.replace(p, 6, root);
            return s;
        };
        std::string out_lines, err_lines;
        for (auto& s : c.stdout_has) out_lines += fill(s);
        for (auto& s : c.stderr_has) err_lines += fill(s);
        // Stdout must be exactly the expected lines, while stderr only has to begin with the
        // expected warnings.
        EXPECT_EQ(r.out, out_lines);
        EXPECT_EQ(r.err.substr(0, err_lines.size()), err_lines);
        // Searching from the end of the expected prefix, any further occurrence of the warning
        // word fails the case. This is how "exactly the expected warnings" is enforced.
        EXPECT_EQ(r.err.find("警告", err_lines.size()), std::string::npos);  // exactly the expected warnings
    }
}

// ------------------------------------------------------------------------------------ threads and module

namespace {

// One write to the environment seen by the preloaded probe (shell_setenv_probe.cpp) in the program
// itself (its child processes inherit the probe and are left out).
struct EnvWrite {
    // `fn` is the function the probe saw (setenv or unsetenv) and `name` the variable. `threads`
    // is the thread count logged at the call, or -1 if that field is not in "threads=N" form.
    std::string fn, name;
    int threads = 0;
    bool present = true;  // unsetenv: whether there was anything to remove
    std::string line;
};

// Parses probe log lines of the form "prog fn name threads=N present=X". For example, "brindova
// setenv API_ENV threads=1 present=1" gives fn "setenv", name "API_ENV", threads 1, present true.
// Lines whose first field is not "brindova" come from child processes and are skipped.
std::vector<EnvWrite> program_env_writes(const fs::path& log) {
    std::vector<EnvWrite> out;
    std::istringstream in(test_support::read_text(log.string()));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string prog, threads, present;
        EnvWrite w;
        f >> prog >> w.fn >> w.name >> threads >> present;
        if (prog != "brindova") continue;
        // `substr(8)` drops the 8 characters of "threads=" before `stoi`.
        w.threads = threads.rfind("threads=", 0) == 0 ? std::stoi(threads.substr(8)) : -1;
        // Anything other than exactly "present=0", including a missing field, counts as present.
        w.present = present != "present=0";
        w.line = line;
        out.push_back(w);
    }
    return out;
}

// Every change to the environment happened while the program had exactly one thread. (The toolkit's own
// clearing of DESKTOP_STARTUP_ID at its start finds the variable already gone: no change.)
void expect_single_threaded_writes(const std::vector<EnvWrite>& writes) {
    for (const auto& w : writes) {
        // A write that found nothing to remove changed nothing, so its thread count does not
        // matter.
        if (!w.present) continue;
        EXPECT_EQ(w.threads, 1) << w.line;
    }
}

// "fn name" strings, in log order, for the writes that actually changed the environment; tests
// compare them with an exact expected list.
std::vector<std::string> changed_names(const std::vector<EnvWrite>& writes) {
    std::vector<std::string> names;
    for (const auto& w : writes)
        if (w.present) names.push_back(w.fn + " " + w.name);
    return names;
}

// Lists a binary's NEEDED entries by running `readelf -d -W` (wide output keeps each entry on one
// line). The bracketed name is taken, e.g. "(NEEDED) Shared library: [libc.so.6]" gives
// "libc.so.6".
std::vector<std::string> needed_libraries(const std::string& file) {
    platform::ProcessSpec spec;
    spec.program = "readelf";
    spec.args = {"-d", "-W", file};
    spec.timeout = std::chrono::seconds(30);
    auto r = platform::run_process(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> libs;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto a = line.find("(NEEDED)"), b = line.find('['), e = line.find(']');
        if (a != std::string::npos && b != std::string::npos && e > b) libs.push_back(line.substr(b + 1, e - b - 1));
    }
    return libs;
}

}  // namespace

TEST(ShellStartupRun, EnvironmentWritesHappenWhileTheProgramHasOneThread) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::vector<std::pair<std::string, std::string>> env;
        // Expected changes, in the order the probe logged them.
        std::vector<std::string> changes;  // in order
    };
    // "defaults" sets the four API variables. "env file" sets only what the file holds, with no
    // defaults added. In the third case API_ENV is already present, so it is not written, and the
    // only removal is of the start-up id the program was given.
    const Case cases[] = {
        {"defaults",
         {},
         {},
         {"setenv API_ENV", "setenv API_PROD_BASE_URL", "setenv API_DEV_BASE_URL", "setenv API_TIMEOUT"}},
        {"env file",
         {{"../.env", "API_ENV=dev\nAPI_TIMEOUT=25\nSHELL_FROM_FILE=x\n"}},
         {},
         {"setenv API_ENV", "setenv API_TIMEOUT", "setenv SHELL_FROM_FILE"}},
        {"start-up id and a preset variable",
         {},
         {{"DESKTOP_STARTUP_ID", "launcher-1_TIME42"}, {"API_ENV", "dev"}},
         {"setenv API_PROD_BASE_URL", "setenv API_DEV_BASE_URL", "setenv API_TIMEOUT", "unsetenv DESKTOP_STARTUP_ID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        for (auto& [rel, text] : c.files) sb.write_work(rel, text);
        fs::path log = sb.t / "probe.log";
        auto extra = c.env;
        // LD_PRELOAD in `extra` loads the probe and also keeps `run` from unsetting it.
        extra.emplace_back("LD_PRELOAD", SHELL_SETENV_PROBE);
        extra.emplace_back("SHELL_SETENV_PROBE_LOG", log.string());
        // No display: the window module loads, the toolkit starts and fails; start-up is complete by then.
        auto r = sb.run("", "", extra);
        EXPECT_EQ(r.exit_code, 101) << describe(r);
        EXPECT_THAT(r.err, HasSubstr("无法初始化图形界面")) << describe(r);
        auto writes = program_env_writes(log);
        // Asserted so that a probe that never loaded cannot pass the single-thread check with an
        // empty list.
        ASSERT_FALSE(writes.empty()) << "the probe saw nothing: " << describe(r);
        expect_single_threaded_writes(writes);
        EXPECT_EQ(changed_names(writes), c.changes);
        ASSERT_EQ(sb.tool_runs().size(), 1u);
    }
}

TEST(ShellStartupRun, ExecutableLinksNoToolkitOrWebEngine) {
    // The window module sits beside the executable and holds everything of the toolkit and web engine.
    EXPECT_EQ(fs::path(BRINDOVA_WINDOW_MODULE), fs::path(BRINDOVA_EXE).parent_path() / "brindova_window.so");
    auto exe = needed_libraries(BRINDOVA_EXE);
    ASSERT_FALSE(exe.empty());
    // Each NEEDED name of the executable is checked against every banned substring.
    for (const auto& lib : exe)
        for (const char* banned :
             {"gtk", "gdk", "webkit", "javascriptcore", "glib", "gio-", "gobject", "soup", "cairo"})
            EXPECT_EQ(lib.find(banned), std::string::npos) << lib;
    auto module = needed_libraries(BRINDOVA_WINDOW_MODULE);
    // The module must need at least these three libraries; other entries are allowed.
    EXPECT_THAT(module,
                ::testing::IsSupersetOf({"libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0", "libgtk-3.so.0"}));
}

TEST(ShellStartupRun, WindowModuleComesOnlyFromTheProgramsOwnFolder) {
    const fs::path module_dir = fs::path(BRINDOVA_WINDOW_MODULE).parent_path();
    struct Case {
        std::string name;
        bool copy_exe;       // a copy of the executable alone in a folder (else a link to the real one)
        // In the first three cases the copy sits alone in `bin`, so only what is placed there sits
        // beside it. In "real", the genuine module lies in the working folder and its real folder
        // is on LD_LIBRARY_PATH, yet loading still fails. In the link case the module is found
        // through the link, so the failure moves on to the graphical start.
        std::string module;  // what lies beside the copy: "" nothing, "junk", "real" (in the working folder)
        std::string err_has;
    };
    const Case cases[] = {
        {"missing", true, "", "无法加载窗口模块"},
        {"not a module", true, "junk", "无法加载窗口模块"},
        {"only in the working folder and the library path", true, "real", "无法加载窗口模块"},
        {"program started through a link", false, "", "无法初始化图形界面"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        fs::path bin = sb.t / "bin";
        fs::create_directories(bin);
        std::vector<std::pair<std::string, std::string>> extra;
        if (c.copy_exe) {
            fs::copy_file(BRINDOVA_EXE, bin / "brindova");
            // Gives the owner read, write and execute on the copy so it can be started.
            fs::permissions(bin / "brindova", fs::perms::owner_all);
        } else {
            fs::create_symlink(BRINDOVA_EXE, bin / "brindova");
        }
        if (c.module == "junk") sb.t.write("bin/brindova_window.so", "not a shared object\n");
        if (c.module == "real") {
            fs::copy_file(BRINDOVA_WINDOW_MODULE, sb.work / "brindova_window.so");
            // Passed through `extra`, so `run` does not unset LD_LIBRARY_PATH for this case.
            extra.emplace_back("LD_LIBRARY_PATH", module_dir.string());
        }
        sb.program = (bin / "brindova").string();
        auto r = sb.run("", "", extra);
        EXPECT_EQ(r.exit_code, 101) << describe(r);
        EXPECT_THAT(r.err, HasSubstr(c.err_has)) << describe(r);
        if (c.copy_exe) {
            // The message names the canonical path beside the copy, in quotes, followed by ": "
            // and the loader's reason.
            std::string quoted = "\"" + (fs::canonical(bin) / "brindova_window.so").string() + "\"";
            EXPECT_THAT(r.err, HasSubstr("✗ 运行应用失败: 无法加载窗口模块 " + quoted + ": ")) << describe(r);
        }
        EXPECT_EQ(sb.tool_runs().size(), 1u);  // start-up ran in full before the module was needed
    }
}

// ------------------------------------------------------------------------------------ the real window

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Without Xvfb the whole fixture is skipped; GTEST_SKIP in SetUp also skips the test body.
        if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        x_ = std::make_unique<XServer>();
        // A fresh server for each test; an ASSERT failure here ends the test before its body runs.
        ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    }
    // Destroyed with the fixture, which stops Xvfb after each test.
    std::unique_ptr<XServer> x_;
};

TEST_F(ShellWindow, PageBridgeWindowAndStorage) {
    Sandbox sb;
    fs::path shot = sb.t / "login.png";
    std::string script = std::string(kPrelude) + R"JS(
run(async () => {
  const nodes = await waitRoot();
  await rep('page', { nodes: nodes, text: document.body.innerText.slice(0, 400), href: location.href });
  await rep('window', await T.windowInfo());
  await rep('notfound', await outcome('Detect_Devices', {}));
  await rep('argerr1', await outcome('get_device_battery', {}));
  await rep('argerr2', await outcome('remove', { ids: 5 }));
  await rep('argerr3', await outcome('inbound', { req_list: [] }));
  await rep('extra', await outcome('check_apple_mobile_device_support', { anything: 1 }));
  const t1 = Date.now();
  const alone = await outcome('set_devprobe_token', { token: 'alone' });
  const one = Date.now() - t1;
  const t0 = Date.now();
  const all = await Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map((i) => outcome('set_devprobe_token', { token: 'tok' + i })));
  await rep('parallel', { one: one, alone: alone, ms: Date.now() - t0, results: all });
  localStorage.setItem('shell_probe', 'kept across starts');
  await rep('shot', await T.screenshot(SHOT));
  location.href = 'file:///etc/hostname';
  await sleep(800);
  await rep('afternav', { href: location.href });
});
)JS";
    // Replaces the first "SHOT" placeholder with the JSON-quoted path, so it becomes a valid JS
    // string literal, e.g. /tmp/x/login.png becomes "/tmp/x/login.png".
    script.replace(script.find("SHOT"), 4, json(shot.string()).dump());
    // Each `config set-token` run of the fake tool takes 3 s, which the parallel timing below
    // relies on.
    auto r = sb.run(x_->display(), script, {{"SHELL_FAKE_TOKEN_SLEEP_MS", "3000"}});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    auto rep = reports(r);
    // An "error" report means the script body threw; its stack text is in the dump.
    ASSERT_FALSE(rep.count("error")) << rep["error"].dump();

    EXPECT_GT(rep["page"]["nodes"].get<int>(), 5) << describe(r);
    EXPECT_THAT(rep["page"]["text"].get<std::string>(), HasSubstr("登陆"));  // the login page
    EXPECT_EQ(rep["page"]["href"], "brindova://localhost/");

    auto w = rep["window"];
    EXPECT_EQ(w["width"], 1400);
    EXPECT_EQ(w["height"], 900);
    EXPECT_EQ(w["title"], "Brindova");
    EXPECT_EQ(w["iconWidth"], 64);
    // The window must be centred: on Xvfb's 1920x1080 screen x = (1920 - 1400) / 2 = 260 and y =
    // (1080 - 900) / 2 = 90.
    EXPECT_EQ(w["x"].get<int>(), (w["screenWidth"].get<int>() - 1400) / 2);
    EXPECT_EQ(w["y"].get<int>(), (w["screenHeight"].get<int>() - 900) / 2);

    // An unknown command rejects with a plain string, not an error object.
    EXPECT_EQ(
        rep["notfound"],
        json({{"kind", "notfound"}, {"ok", false}, {"type", "string"}, {"value", "Command Detect_Devices not found"}}));
    EXPECT_EQ(rep["argerr1"]["type"], "string");
    EXPECT_EQ(
        rep["argerr1"]["value"],
        "invalid args `udid` for command `get_device_battery`: command get_device_battery missing required key udid");
    EXPECT_EQ(rep["argerr2"]["type"], "string");
    EXPECT_THAT(rep["argerr2"]["value"].get<std::string>(), HasSubstr("invalid args `ids` for command `remove`: "));
    // The page passed `req_list` but the error names `reqList`, so a snake_case key does not
    // satisfy the camelCase argument.
    EXPECT_EQ(rep["argerr3"]["value"],
              "invalid args `reqList` for command `inbound`: command inbound missing required key reqList");
    EXPECT_EQ(rep["extra"]["ok"], true) << rep["extra"].dump();  // a window-thread command, extra member ignored

    // Eight task commands, each held 3 s by the tool, answer together: in about the time one takes alone
    // (measured first, on this machine as loaded as it is now); two at a time would take four tool runs
    // (12 s), one after another eight (24 s).
    auto par = rep["parallel"];
    EXPECT_EQ(par["alone"], json({{"ok", true}, {"value", nullptr}}));
    ASSERT_EQ(par["results"].size(), 8u);
    for (auto& res : par["results"]) EXPECT_EQ(res, json({{"ok", true}, {"value", nullptr}}));
    // With `one` about 3000 ms, the eight calls must finish in under about 6000 ms. Two at a time
    // (12 s) or one after another (24 s) would fail.
    EXPECT_LT(par["ms"].get<int>(), 2 * par["one"].get<int>()) << par.dump();
    int token_runs = 0;
    for (auto& run : sb.tool_runs())
        if (run["argv"] == json({"config", "set-token", "-"})) ++token_runs;
    // Nine set-token runs: the single timed call plus the eight parallel ones.
    EXPECT_EQ(token_runs, 9);

    EXPECT_EQ(rep["shot"]["ok"], true) << rep["shot"].dump();
    EXPECT_EQ(rep["shot"]["width"], 1400);
    EXPECT_TRUE(fs::exists(shot));
    // Setting SHELL_KEEP_SCREENSHOT copies the picture to that path, overwriting any earlier copy.
    if (const char* keep = getenv("SHELL_KEEP_SCREENSHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

    EXPECT_EQ(rep["afternav"]["href"], "brindova://localhost/");  // navigation elsewhere refused

    // Second start, same user: the page's local storage is still there.
    auto r2 = sb.run(x_->display(), std::string(kPrelude) + R"JS(
run(async () => { await waitRoot(); await rep('storage', { value: localStorage.getItem('shell_probe') }); });
)JS");
    ASSERT_EQ(r2.exit_code, 0) << describe(r2);
    EXPECT_EQ(reports(r2)["storage"]["value"], "kept across starts") << describe(r2);
}

TEST_F(ShellWindow, ForeignPageCannotCallCommands) {
    Sandbox sb;
    std::string url = "file://" + sb.t.write("foreign.html", "<!doctype html><title>foreign</title><p>elsewhere</p>");
    std::string script = std::string(kPrelude) + R"JS(
run(async () => {
  if (location.protocol === 'brindova:') {
    await waitRoot();
    await T.loadUrl(URL);
    await sleep(600000);  // the foreign page's own run of this script ends the process
    return;
  }
  const viaBridge = B ? await outcome('set_devprobe_token', { token: 'stolen' }) : { ok: false, value: 'no bridge' };
  let raw;
  try {
    raw = await window.webkit.messageHandlers.brindova.postMessage(JSON.stringify({ cmd: 'set_devprobe_token', args: { token: 'stolen' } }));
  } catch (e) { raw = 'rejected: ' + e; }
  await rep('foreign', { href: location.href, viaBridge: viaBridge, raw: String(raw) });
});
)JS";
    // Replaces the first "URL" placeholder with the JSON-quoted file URL.
    script.replace(script.find("URL"), 3, json(url).dump());
    auto r = sb.run(x_->display(), script);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    auto f = reports(r)["foreign"];
    ASSERT_TRUE(f.is_object()) << describe(r);
    EXPECT_EQ(f["href"], url);
    EXPECT_EQ(f["viaBridge"]["ok"], false);
    EXPECT_EQ(f["viaBridge"]["value"], "调用被拒绝: 页面来源不受信任");
    // The raw message handler returns the same refusal text prefixed with "0".
    EXPECT_EQ(f["raw"], "0调用被拒绝: 页面来源不受信任");
    // No set-token run may appear; the start-up run's second argument is "set-api-host".
    for (auto& run : sb.tool_runs()) EXPECT_NE(run["argv"][1], "set-token") << run.dump();
}

TEST_F(ShellWindow, EventsReachListenersAsData) {
    Sandbox sb;
    // The shared fake devprobe: its watch daemon announces one phone at start.
    json fake = {{"daemons",
                  {{{"on_start",
                     {{{"sleep_ms", 200}},
                      {{"event", "device_attached"},
                       {"data",
                        {{"udid", "u-1"},
                         {"deviceName", "张三的 \"iPhone\" </script>${x}`"},
                         {"productType", "iPhone14,2"},
                         {"modelName", "iPhone 13 Pro"},
                         {"serialNumber", "SN1"}}}}}}}}}};
    // Scripts the shared fake tool: its watch daemon sleeps 200 ms and then emits one attach
    // event. The device name mixes quotes, a closing script tag, template syntax and a backtick,
    // so an exact match below shows the event reaches the listener unchanged.
    sb.env.emplace_back("FAKE_DEVPROBE_SCRIPT", sb.t.write("fake.json", fake.dump()));
    sb.env.emplace_back("FAKE_DEVPROBE_LOG", sb.t / "shared-fake.log");
    // Edits the existing DEVPROBE_PATH entry in place, so the shared fake replaces the default one
    // for this run.
    for (auto& e : sb.env)
        if (e.first == "DEVPROBE_PATH") e.second = BRINDOVA_FAKE_DEVPROBE;
    auto r = sb.run(x_->display(), std::string(kPrelude) + R"JS(
run(async () => {
  await waitRoot();
  let got = null;
  const unlisten = await B.listen('device-event', (e) => { got = got || e; });
  const started = await outcome('start_daemon_watch', {});
  for (let i = 0; i < 1200 && !got; i++) await sleep(100);
  unlisten();
  await rep('event', { started: started, got: got });
});
)JS");
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    auto ev = reports(r)["event"];
    EXPECT_EQ(ev["started"], json({{"ok", true}, {"value", nullptr}})) << describe(r);
    ASSERT_TRUE(ev["got"].is_object()) << describe(r);
    EXPECT_EQ(ev["got"]["event"], "device-event");
    EXPECT_EQ(ev["got"]["payload"]["eventType"], "device_attached");
    EXPECT_EQ(ev["got"]["payload"]["data"]["deviceName"], "张三的 \"iPhone\" </script>${x}`");
}

TEST_F(ShellWindow, FailingToolWarnsAndTheWindowStillOpens) {
    Sandbox sb;
    auto r = sb.run(x_->display(), std::string(kPrelude) + R"JS(
run(async () => { await rep('opened', { nodes: await waitRoot(), ua: navigator.userAgent }); });
)JS",
                    {{"SHELL_FAKE_EXIT", "3"},
                     {"SHELL_FAKE_STDERR", "boom"},
                     {"BRINDOVA_USER_AGENT", "(Windows NT 10.0; Win64; x64)"}});
    // The window still opens and the run exits 0 even though the tool failed during start-up.
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The warning quotes the fake tool's stderr ("boom") and adds a second, indented hint line.
    EXPECT_THAT(r.err, HasSubstr("⚠️  devprobe 配置失败: 命令执行失败: 设置 api-host 失败: boom\n"
                                 "   这可能是因为 devprobe 尚未安装，稍后可通过界面安装\n"));
    EXPECT_GT(reports(r)["opened"]["nodes"].get<int>(), 5) << describe(r);
    // The configured user agent text is appended after the engine's own string.
    EXPECT_THAT(reports(r)["opened"]["ua"].get<std::string>(), ::testing::EndsWith(" (Windows NT 10.0; Win64; x64)"));
}

TEST_F(ShellWindow, SlowToolDelaysTheWindow) {
    Sandbox sb;
    auto r = sb.run(x_->display(), std::string(kPrelude) + R"JS(
run(async () => { await rep('opened', { at: Date.now() }); });
)JS",
                    {{"SHELL_FAKE_SLEEP_MS", "3000"}});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    auto runs = sb.tool_runs();
    ASSERT_EQ(runs.size(), 1u);
    // `t` is when the fake tool's run started, in milliseconds, on the same scale as the page's
    // `Date.now()`.
    long long tool_start = runs[0]["t"].get<long long>();
    long long opened = reports(r)["opened"]["at"].get<long long>();
    // 2900 rather than 3000 leaves 100 ms of slack for timing granularity.
    EXPECT_GE(opened - tool_start, 2900) << describe(r);  // the page ran only after the 3 s tool run
}

TEST_F(ShellWindow, RendersWithTheBuildOutputFolderHidden) {
    Sandbox sb;
    auto r = sb.run(x_->display(), std::string(kPrelude) + R"JS(
run(async () => {
  const nodes = await waitRoot();
  // The page can show before its style sheet has arrived on a busy machine: wait for it (up to 120 s).
  const countRules = () => {
    let n = 0;
    for (const s of Array.from(document.styleSheets)) { try { n += s.cssRules.length; } catch (e) {} }
    return n;
  };
  let rules = countRules();
  for (let i = 0; i < 1200 && rules <= 10; i++) { await sleep(100); rules = countRules(); }
  const icon = await fetch('/icons/common/search.png').then((r) => r.headers.get('content-type') + ' ' + r.status, (e) => 'fetch failed: ' + e);
  await rep('hidden', { nodes: nodes, rules: rules, icon: icon });
});
)JS",
                    {}, {SHELL_HIDE_RUN, SHELL_UI_DIST});
    // Exit code 77 from the wrapper means it could not create a private mount namespace, so the
    // test is skipped rather than failed.
    if (r.exit_code == 77) GTEST_SKIP() << "no private mount namespace here: " << r.err;
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    auto h = reports(r)["hidden"];
    EXPECT_GT(h["nodes"].get<int>(), 5) << describe(r);
    // The same threshold the script waited for: more than 10 style rules means the style sheet
    // loaded.
    EXPECT_GT(h["rules"].get<int>(), 10);
    EXPECT_EQ(h["icon"], "image/png 200");
}

TEST_F(ShellWindow, ClosingTheWindowEndsTheProcessAtOnce) {
    Sandbox sb;
    // The page sees the tool start through a window-thread command: the fake `reg` first on PATH says the
    // driver is installed once the tool's run is in the fake's log.
    fs::path bin = sb.t / "bin";
    // The fake `reg` succeeds only once the fake tool's log contains "set-token". The page's
    // support check therefore reports "installed" exactly when the slow token task has started.
    sb.t.write("bin/reg", "#!/bin/sh\ngrep -q set-token '" + sb.log.string() + "' 2>/dev/null\n");
    sb.t.write("bin/sc", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "reg", fs::perms::owner_all);
    fs::permissions(bin / "sc", fs::perms::owner_all);
    // PATH may be unset in the test runner; "/usr/bin:/bin" is then appended after the fake
    // folder.
    const char* path = getenv("PATH");
    // A task command is still waiting for the tool (ten minutes) when the window closes.
    auto r = sb.run(
        x_->display(), std::string(kPrelude) + R"JS(
(async () => {
  await waitRoot();
  B.invoke('set_devprobe_token', { token: 'slow' });
  for (let i = 0; i < 1200; i++) {  // until the tool has started; it then holds the task ten minutes
    const o = await outcome('check_apple_mobile_device_support', {});
    const v = o.ok && (typeof o.value === 'string' ? JSON.parse(o.value) : o.value);
    if (v && v.installed) break;
    await sleep(100);
  }
  await rep('closing', {});
  await T.closeWindow();
  await sleep(120000);
  await rep('still-running', {});
})();
)JS",
        {{"SHELL_FAKE_TOKEN_SLEEP_MS", "600000"}, {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    // Wall-clock milliseconds since the epoch, compared below with the fake tool's `t`.
    auto ended_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_EQ(r.status, platform::ProcessResult::Status::Exited) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    auto rep = reports(r);
    EXPECT_TRUE(rep.count("closing")) << describe(r);
    // The script sleeps 120 s after closing; a "still-running" report would mean the process
    // outlived its window.
    EXPECT_FALSE(rep.count("still-running"));
    // The process ended while the task still waited for the tool.
    long long token_started = 0;
    for (auto& run : sb.tool_runs())
        if (run["argv"] == json({"config", "set-token", "-"})) token_started = run["t"].get<long long>();
    ASSERT_GT(token_started, 0);
    // Ending within 120 s of the token run's start shows the process did not wait for the 600 s
    // tool run.
    EXPECT_LT(ended_ms - token_started, 120000);  // the tool holds the task ten minutes
}

TEST_F(ShellWindow, FramesOfOtherOriginsAreNotLoaded) {
    Sandbox sb;
    sb.t.write("site/frame.html", "<p>foreign frame</p>");
    // A local web server on a free port (the standard library's, quiet; its request log on stderr).
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    // Port 0 lets the server pick a free port. `-u` keeps output unbuffered, so its banner line
    // arrives at once, and `-S` skips site initialisation.
    spec.args = {"-S", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", sb.t / "site"};
    platform::Child::Options opts;
    opts.capture_stderr = true;
    std::string err;
    auto server = platform::Child::spawn(spec, opts, err);
    // A failed spawn ends the test here, with the reason `spawn` wrote to `err`.
    ASSERT_TRUE(server) << err;
    const std::string banner = output_through_first_line(*server, std::chrono::seconds(120));
    auto port_at = banner.find(" port ");
    ASSERT_NE(port_at, std::string::npos) << banner;
    std::string port = banner.substr(port_at + 6, banner.find(' ', port_at + 6) - port_at - 6);
    std::string url = "http://127.0.0.1:" + port + "/frame.html";

    std::string script = std::string(kPrelude) + R"JS(
run(async () => {
  await waitRoot();
  const f = document.createElement('iframe');
  f.src = URL;
  document.body.appendChild(f);
  await sleep(1500);
  let doc;
  try { doc = f.contentDocument ? f.contentDocument.URL : 'cross-origin document'; } catch (e) { doc = 'threw ' + e; }
  await rep('frame', { doc: doc });
});
)JS";
    script.replace(script.find("URL"), 3, json(url).dump());
    auto r = sb.run(x_->display(), script);
    // The server is stopped right after the program's run, before any assertion can end the test
    // early.
    server->terminate_group();
    server->wait_for(std::chrono::seconds(5));
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The frame stays on its empty initial document: the foreign page was never requested.
    EXPECT_EQ(reports(r)["frame"]["doc"], "about:blank") << describe(r);
}

// A Windows-like user agent with a cached login: at start the page checks Apple Mobile Device Support
// through the window-thread commands (fake `reg` and `sc` first on PATH: not installed, not running) and
// shows the installation dialog in the real window. Its screenshot is kept in the build folder.
TEST_F(ShellWindow, AppleMobileDeviceSupportDialogAtStart) {
    Sandbox sb;
    fs::path bin = sb.t / "bin";
    // Both fake system commands append their arguments here so the test can check what the page
    // asked.
    fs::path calls = sb.t / "system-calls.log";
    // `reg query …` exits 1 (the key is absent); `sc query …` answers without "RUNNING".
    sb.t.write("bin/reg",
               "#!/bin/sh\necho \"reg $*\" >> '" + calls.string() +
                   "'\necho 'ERROR: The system was unable to find the specified registry key or value.' >&2\n"
                   "exit 1\n");
    sb.t.write("bin/sc", "#!/bin/sh\necho \"sc $*\" >> '" + calls.string() +
                             "'\necho '[SC] EnumQueryServicesStatus:OpenService FAILED 1060:'\necho\n"
                             "echo 'The specified service does not exist as an installed service.'\nexit 1\n");
    fs::permissions(bin / "reg", fs::perms::owner_all);
    fs::permissions(bin / "sc", fs::perms::owner_all);
    // The picture goes to the build folder and any old copy is removed first, so the `exists`
    // check below proves this run wrote it.
    fs::path shot = fs::path(SHELL_SCREENSHOT_DIR) / "ams-dialog.png";
    fs::create_directories(shot.parent_path());
    fs::remove(shot);

    // First pass: the page finds no cached login, stores one along with the page and modal
    // settings, and reloads. The reloaded page runs the script again, now past the `if`, waits up
    // to 120 s for the dialog, reports its text and takes the screenshot.
    std::string script = std::string(kPrelude) + R"JS(
run(async () => {
  await waitRoot();
  if (localStorage.getItem('auth_data') === null) {
    // A valid cached login (as the login page stores it), then the page starts afresh with it.
    localStorage.setItem('auth_data', JSON.stringify({ nick_name: '测试员', expire_time: 86400,
      login_time: Math.floor(Date.now() / 1000), shop_qr: '', shop_name: '测试门店' }));
    localStorage.setItem('app_current_page', 'main');
    localStorage.setItem('dontShowDeviceModal', 'true');
    location.reload();
    await sleep(600000);  // the reloaded page's own run of this script ends the process
    return;
  }
  const want = '需要安装 Apple Mobile Device Support';
  for (let i = 0; i < 1200 && !document.body.innerText.includes(want); i++) await sleep(100);
  await sleep(400);  // let the dialog's opening transition finish before the picture
  const text = document.body.innerText;
  const at = text.indexOf(want);
  await rep('dialog', { shown: at >= 0, text: at >= 0 ? text.slice(at, at + 200) : text.slice(0, 300),
                        ua: navigator.userAgent });
  await rep('shot', await T.screenshot(SHOT));
});
)JS";
    // Replaces the first "SHOT" placeholder with the JSON-quoted screenshot path.
    script.replace(script.find("SHOT"), 4, json(shot.string()).dump());
    const char* path = getenv("PATH");
    // The user agent and processor variable make the page take its Windows-like path. The fake
    // folder comes first on PATH so its `reg` and `sc` are the ones run.
    auto r = sb.run(x_->display(), script,
                    {{"BRINDOVA_USER_AGENT", "(Windows NT 10.0; Win64; x64)"},
                     {"PROCESSOR_ARCHITECTURE", "AMD64"},
                     {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                     // The record list asks the service: a closed local port answers at once.
                     {"API_ENV", "prod"},
                     {"API_PROD_BASE_URL", "http://127.0.0.1:9"}});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    auto rep = reports(r);
    ASSERT_FALSE(rep.count("error")) << rep["error"].dump();
    auto d = rep["dialog"];
    ASSERT_TRUE(d.is_object()) << describe(r);
    EXPECT_EQ(d["shown"], true) << d.dump() << "\n" << describe(r);
    EXPECT_THAT(d["text"].get<std::string>(), HasSubstr("检测到您的系统未安装"));
    // The page must have queried both the registry key and the service through the fake commands.
    EXPECT_THAT(
        test_support::read_text(calls.string()),
        ::testing::AllOf(HasSubstr("reg query HKLM\\SOFTWARE\\Apple Inc.\\Apple Mobile Device Support /v InstallDir\n"),
                         HasSubstr("sc query Apple Mobile Device Service\n")));
    EXPECT_EQ(rep["shot"]["ok"], true) << rep["shot"].dump();
    EXPECT_EQ(rep["shot"]["width"], 1400);
    EXPECT_TRUE(fs::exists(shot));
}

// Same probe as the start-up test, but with the window and web engine running: only the start-up
// writes may appear, each made with one thread.
TEST_F(ShellWindow, NoEnvironmentChangeOnceTheWebEngineRuns) {
    Sandbox sb;
    fs::path log = sb.t / "probe.log";
    auto r = sb.run(x_->display(), std::string(kPrelude) + R"JS(
run(async () => {
  const nodes = await waitRoot();
  const bad = await outcome('Detect_Devices', {});
  await rep('up', { nodes: nodes, bad: bad });
});
)JS",
                    {{"LD_PRELOAD", SHELL_SETENV_PROBE},
                     {"SHELL_SETENV_PROBE_LOG", log.string()},
                     {"DESKTOP_STARTUP_ID", "launcher-2_TIME7"}});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    auto up = reports(r)["up"];
    EXPECT_GT(up["nodes"].get<int>(), 5) << describe(r);
    EXPECT_EQ(up["bad"]["value"], "Command Detect_Devices not found");
    auto writes = program_env_writes(log);
    expect_single_threaded_writes(writes);
    // The four default variables, then the removal of the start-up id passed in; no change is
    // logged once the engine's threads exist.
    EXPECT_EQ(changed_names(writes),
              (std::vector<std::string>{"setenv API_ENV", "setenv API_PROD_BASE_URL", "setenv API_DEV_BASE_URL",
                                        "setenv API_TIMEOUT", "unsetenv DESKTOP_STARTUP_ID"}));
}

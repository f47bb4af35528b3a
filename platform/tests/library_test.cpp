#include "platform/library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "test_util.hpp"

using platform_test::on_windows;
using ::testing::HasSubstr;

namespace {

// A library every system of its kind has, and a function of it: x -> result.
struct Known {
    std::string file, function;
    double x, result;
};
const Known kKnown = on_windows ? Known{"msvcrt.dll", "sqrt", 9.0, 3.0} : Known{"libm.so.6", "cbrt", 27.0, 3.0};

// The loader's reason for a file that is not there (Windows says "The specified module could not be
// found", wine "Module not found").
const ::testing::Matcher<const std::string&> kMissing =
    on_windows ? ::testing::Matcher<const std::string&>(
                     ::testing::AnyOf(HasSubstr("module could not be found"), HasSubstr("Module not found")))
               : ::testing::Matcher<const std::string&>(HasSubstr("No such file or directory"));

}  // namespace

// A bare name is looked up where the system keeps libraries; a path with a folder is loaded from there
// only; a failure names the file and the loader's reason.
TEST(PlatformLibrary, LoadsByNameOrExactPath) {
    test_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string not_a_library = dir / (on_windows ? "notes.dll" : "notes.so");
    test_support::write_text(not_a_library, "not a shared object\n");

    struct Case {
        std::string file;
        bool loads;
        ::testing::Matcher<const std::string&> reason;  // the error when it does not load
    };
    const std::vector<Case> cases = {
        {kKnown.file, true, ::testing::_},
        {dir / kKnown.file, false, kMissing},  // not searched for elsewhere
        {on_windows ? "no-such-library-9.dll" : "libno-such-library.so.9", false, kMissing},
        {not_a_library, false, ::testing::_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto lib = platform::Library::load(c.file);
        ASSERT_EQ(lib.has_value(), c.loads) << (lib ? "" : lib.error());
        if (!c.loads) {
            EXPECT_THAT(lib.error(), HasSubstr(c.file));
            EXPECT_THAT(lib.error(), c.reason);
        }
    }
}

TEST(PlatformLibrary, ModuleFileNamesFollowTheSystem) {
    EXPECT_EQ(platform::module_file_name("brindova_window"), on_windows ? "brindova_window.dll" : "brindova_window.so");
    EXPECT_EQ(platform::module_file_name("a.b"), on_windows ? "a.b.dll" : "a.b.so");
}

TEST(PlatformLibrary, FunctionsAndMissingSymbols) {
    auto lib = platform::Library::load(kKnown.file);
    ASSERT_TRUE(lib.has_value()) << lib.error();
    auto fn = lib->function<double (*)(double)>(kKnown.function.c_str());
    ASSERT_TRUE(fn.has_value()) << fn.error();
    EXPECT_DOUBLE_EQ((*fn)(kKnown.x), kKnown.result);

    auto missing = lib->symbol("no_such_symbol_in_it");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), HasSubstr("no_such_symbol_in_it"));
    // A miss does not spoil the next lookup.
    EXPECT_TRUE(lib->symbol(kKnown.function.c_str()).has_value());
}

// A DLL of a system library's name planted beside the program (a download folder, a shared folder) is
// never loaded: not through an import (the programs import only libraries the system always takes from
// System32), not when the platform layer loads WinHTTP for a request, and not by any later plain load
// once the program has started. The first row shows that the system would take the planted copy.
TEST(PlatformLibrary, APlantedSystemDllBesideTheProgramIsNeverLoaded) {
    if (!on_windows) GTEST_SKIP() << "Linux looks up shared objects in the system's folders only";
#if defined(_WIN32)
    test_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string program = dir / "planted-dll-tool.exe", planted = dir / "winhttp.dll",
                      marker = planted + ".loaded";
    // wine takes its own WinHTTP wherever a file of that name lies, unless told to prefer a real one for
    // this program (its settings per program name, removed again at the end).
    const wchar_t* const wine_settings = L"Software\\Wine\\AppDefaults\\planted-dll-tool.exe";
    struct WineSettings {
        const wchar_t* key;
        ~WineSettings() {
            if (key) ::RegDeleteTreeW(HKEY_CURRENT_USER, key);
        }
    } settings{platform_test::under_wine() ? wine_settings : nullptr};
    if (settings.key) {
        const std::wstring key = std::wstring(settings.key) + L"\\DllOverrides";
        const std::wstring order = L"native,builtin";
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"winhttp", REG_SZ, order.c_str(),
                                    static_cast<DWORD>((order.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    namespace fs = std::filesystem;
    ASSERT_TRUE(fs::copy_file(fs::u8path(PLATFORM_CHILD_TOOL), fs::u8path(program)));
    ASSERT_TRUE(fs::copy_file(fs::u8path(PLATFORM_PLANTED_DLL), fs::u8path(planted)));
    struct Row {
        std::vector<std::string> steps;
        bool loaded;
    };
    const std::vector<Row> rows = {
        {{"load", "winhttp.dll"}, true},  // a program that does not start as ours do
        {{"start", "http", "http://127.0.0.1:9/"}, false},
        {{"start", "load", "winhttp.dll"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.steps[0] + " " + row.steps[1]);
        std::error_code ec;
        fs::remove(fs::u8path(marker), ec);
        platform::ProcessSpec spec;
        spec.program = program;
        spec.args = row.steps;
        spec.timeout = std::chrono::seconds(60);
        auto r = platform::run_process(spec);
        EXPECT_EQ(r.status, platform::ProcessResult::Status::Exited) << r.start_error;
        EXPECT_EQ(fs::exists(fs::u8path(marker)), row.loaded);
    }
#endif
}

#include "platform/library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portable_test_util.hpp"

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
    platform_test::PortableTempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string not_a_library = dir / (on_windows ? "notes.dll" : "notes.so");
    platform_test::put_text(not_a_library, "not a shared object\n");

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

#include "platform/library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

using ::testing::HasSubstr;

// A bare name is looked up where the system keeps libraries; a path with a folder is loaded from there
// only; a failure names the file and the loader's reason.
TEST(PlatformLibrary, LoadsByNameOrExactPath) {
    platform_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string not_a_library = dir / "notes.so";
    platform_test::write_text(not_a_library, "not a shared object\n");

    struct Case {
        std::string file;
        bool loads;
        std::string reason;  // part of the error when it does not load
    };
    const std::vector<Case> cases = {
        {"libm.so.6", true, ""},
        {dir / "libm.so.6", false, "No such file or directory"},  // not searched for elsewhere
        {"libno-such-library.so.9", false, "No such file or directory"},
        {not_a_library, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto lib = platform::Library::load(c.file);
        ASSERT_EQ(lib.has_value(), c.loads) << (lib ? "" : lib.error());
        if (!c.loads) {
            EXPECT_THAT(lib.error(), HasSubstr(c.file));
            EXPECT_THAT(lib.error(), HasSubstr(c.reason));
        }
    }
}

TEST(PlatformLibrary, FunctionsAndMissingSymbols) {
    auto lib = platform::Library::load("libm.so.6");
    ASSERT_TRUE(lib.has_value()) << lib.error();
    auto cbrt = lib->function<double (*)(double)>("cbrt");
    ASSERT_TRUE(cbrt.has_value()) << cbrt.error();
    EXPECT_DOUBLE_EQ((*cbrt)(27.0), 3.0);

    auto missing = lib->symbol("no_such_symbol_in_libm");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), HasSubstr("no_such_symbol_in_libm"));
    // A miss does not spoil the next lookup.
    EXPECT_TRUE(lib->symbol("cbrt").has_value());
}

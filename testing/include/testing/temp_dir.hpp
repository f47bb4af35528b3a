#pragma once
// Private temporary folders of the tests, on both systems.
#include <string>
#include <string_view>

namespace test_support {

// How a folder's path is written: with '/' between names on every system (Generic), or in the system's own
// form ('\' on Windows; the folder's canonical name), as the platform layer answers paths (Native).
enum class PathForm { Generic, Native };

// A new, empty folder under the system's temporary folder, readable by its owner only, whose name starts
// with `prefix`; "" when none can be made.
std::string make_temp_dir(std::string_view prefix, PathForm form = PathForm::Generic);

// A private temporary folder, removed with everything in it when the value goes.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "test-", PathForm form = PathForm::Generic);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // `name` (which may hold '/') inside the folder, in the folder's path form.
    std::string operator/(std::string_view name) const;
    std::string file(std::string_view name) const { return *this / name; }
    // Writes `text` to the file `name` inside the folder (making the folders on its way); its path, as `/`
    // gives it.
    std::string write(std::string_view name, std::string_view text) const;

private:
    std::string path_;
    PathForm form_;
};

}  // namespace test_support

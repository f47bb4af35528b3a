#pragma once
// This process's environment in the tests: set, removed and restored, in both the system's and the C
// runtime's view (Windows keeps two).
#include <optional>
#include <string>

namespace test_support {

bool set_env(const std::string& name, const std::string& value);
// Removes a variable; true also when it was not set.
bool unset_env(const std::string& name);
std::optional<std::string> get_env(const std::string& name);

#if defined(_WIN32)
// UTF-8 text in the UTF-16 form the system's wide calls take.
std::wstring wide(const std::string& s);
#endif

// Sets (or, with nullptr, removes) a variable for the duration of a scope.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    // Sets (or, with nullptr, removes) the variable again; the end still brings back the value it had
    // before this object.
    void set(const char* value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace test_support

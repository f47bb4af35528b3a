#pragma once
// Start-up of the desktop program, before any window: the environment files or the built-in defaults,
// and the tool's service host. Every step takes its paths, environment and output streams as arguments
// so that it can be exercised without a window. (The application context is built by the window module,
// shell/window_module.hpp, on a thread of its own: shell/big_stack.hpp.)
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "shell/env_file.hpp"

namespace brindova {

struct StartupEnvPaths {
    // Development files, tried in order, relative to the working folder.
    std::vector<std::string> dev_files{".env", "../.env", "../../.env"};
    // The local application-data folder (nothing: the user file is skipped).
    std::optional<std::string> local_app_data;
};

struct EnvDefaults {
    std::string api_env = "prod";
    std::string prod_base_url;
    std::string dev_base_url;
    std::string api_timeout = "10";  // whole seconds
};
// The program's defaults (the base URLs are build settings).
EnvDefaults builtin_env_defaults();

enum class EnvSource { DevFile, UserFile, None };

// Steps 1 and 2: loads the first development file that loads, else the user file
// (<local app data>/brindova/.env). "✅ …" lines go to `out`, "⚠️ …" warnings to `err`.
EnvSource load_startup_env_files(const StartupEnvPaths& paths, const EnvAccess& env, std::ostream& out,
                                 std::ostream& err);
// Step 3: sets each default whose variable is absent or not valid UTF-8. A failed write terminates the
// process.
void apply_env_defaults(const EnvDefaults& defaults, const EnvAccess& env);
// Steps 1 to 3 together: the defaults only when no file loaded.
EnvSource prepare_environment(const StartupEnvPaths& paths, const EnvDefaults& defaults, const EnvAccess& env,
                              std::ostream& out, std::ostream& err);

// Step 4: runs `set_host` once and waits; a failure prints the two warning lines to `err`.
void configure_tool_host(const std::function<Result<void>()>& set_host, std::ostream& err);

}  // namespace brindova

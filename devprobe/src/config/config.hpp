#pragma once
// The tool's settings file <home>/.devprobe/devprobe.json: the default token of the SKU lookup and the
// host of the intake service. One shared record per process (GetConfig); every operation holds the
// record's lock for its whole length. The folder is private (0700), the file private (0600) and written
// atomically.
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "errors/errors.hpp"

namespace devprobe::config {

// Fixed path of the SKU lookup, appended to the host.
inline constexpr const char* QuerySkuPath = "/wexlo/api/lurmo/desktop/QuerySku";

// The built-in default host (base URL of the production service, no trailing "/").
const char* DefaultAPIHost();

class Config {
public:
    // The settings path is computed from the user's home folder.
    Config();
    // Tests: compute the settings path under this home folder instead (empty: no home folder).
    explicit Config(std::optional<std::string> home_override);

    // Re-read the file into the record. A missing file empties the token and keeps the host.
    std::expected<void, Error> load();
    // Write the record to the file. A file there whose bytes do not read as settings is first kept as
    // devprobe.json.bad (.bad.1, .bad.2, … beside earlier copies), said on standard error; a file that
    // cannot be read at all is not replaced (the save fails with the reason).
    std::expected<void, Error> save();

    std::expected<void, Error> SetDefaultToken(std::string token);  // set, then save
    std::string GetDefaultToken();                                  // load (failure ignored), token
    std::expected<void, Error> ClearDefaultToken();                 // empty, then save
    std::expected<void, Error> SetAPIHost(std::string host);        // set, then save
    std::string GetAPIHost();      // load (failure ignored), then the host or the default host
    std::string GetAPIEndpoint();  // load (failure ignored), then host + QuerySkuPath
    std::string GetConfigPath();   // the settings path (creates the folder when missing)

    // The fields as they are now, without touching the file.
    std::string default_token() const;
    std::string api_host() const;

private:
    std::expected<void, Error> load_locked();
    std::expected<void, Error> save_locked();
    std::string path_locked();
    std::string endpoint_locked() const;

    mutable std::mutex mu_;
    bool use_override_ = false;
    std::optional<std::string> home_override_;
    std::string default_token_;
    std::string api_host_;
    std::string config_path_;  // remembered after the first successful read
    // Why the settings folder, which exists, could not be made private (a save then fails).
    std::optional<std::string> dir_error_;
};

// The process's shared record; the first call reads the file (failure ignored).
Config& GetConfig();
// The settings path of the shared record.
std::string GetConfigPath();
// The shared record's host / endpoint (each re-reads the file).
std::string GetAPIHost();
std::string GetAPIEndpoint();

// Encoding of the file: "{\n  \"default_token\": T,\n  \"api_host\": H\n}" (no final line break).
std::string encode(const std::string& default_token, const std::string& api_host);

}  // namespace devprobe::config

#pragma once
// The tool's settings file <home>/.devprobe/devprobe.json: the default token of the SKU lookup and the
// host of the intake service. One shared record per process (GetConfig). The record's lock is held only to
// copy fields in or out, never across the file's I/O: readers never wait for a save. Saves (and the
// changes they write) follow one another under a save lock that no reader takes, so concurrent saves lose
// no change. The folder is private (0700), the file private (0600) and written atomically.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "errors/errors.hpp"

namespace devprobe::config {

// Fixed path of the SKU lookup, appended to the host.
inline constexpr const char* QuerySkuPath = "/wexlo/api/lurmo/desktop/QuerySku";

// The built-in default host (base URL of the production service, no trailing "/").
const char* default_api_host();

class Config {
public:
    // The settings path is computed from the user's home folder.
    Config();
    // Tests: compute the settings path under this home folder instead (empty: no home folder).
    explicit Config(std::optional<std::string> home_override);

    // Re-read the file into the record. A missing file empties the token and keeps the host. What a read
    // that overlapped a save of this record found is not taken: the record is newer.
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
    // The settings path and why its folder could not be made private (a save then fails).
    struct Place {
        std::string path;
        std::optional<std::string> dir_error;
    };
    // Computes the place (making the folder when missing) without holding the record's lock.
    Place place();
    // Under the save lock: `change` applied to the record, then the record written.
    std::expected<void, Error> save_with(const std::function<void()>& change);
    std::string host_or_default() const;

    mutable std::mutex mu_;  // the fields below; held only to copy them in or out
    bool use_override_ = false;
    std::optional<std::string> home_override_;
    std::string default_token_;
    std::string api_host_;
    std::string config_path_;  // remembered after the first successful read
    // Why the settings folder, which exists, could not be made private (a save then fails).
    std::optional<std::string> dir_error_;
    // Saves under way, and a count that each save moves at its start and its end: a read of the file
    // that a save overlapped does not overwrite the record.
    int saves_running_ = 0;
    std::uint64_t save_marks_ = 0;

    // Held by a save across its change, the file's read and write; taken by nothing else.
    std::mutex save_mu_;
};

// The process's shared record; the first call reads the file (failure ignored).
Config& GetConfig();
// The settings path of the shared record.
std::string GetConfigPath();
// The shared record's host / endpoint (each re-reads the file).
std::string GetAPIHost();
std::string GetAPIEndpoint();

// The token in force: `flag` (the --token flag, or a token set beforehand) when not empty, then the environment's
// DEVPROBE_TOKEN when not empty, then the settings file's default token (the file re-read into `cfg`; a failed read
// keeps the record as it was). Logs nothing. The reports and the daemon take it (ConfigFile.TokenInForcePrecedence).
std::string token_in_force(const std::string& flag, Config& cfg);
// The same over the process's shared record.
std::string token_in_force(const std::string& flag);

// Encoding of the file: "{\n  \"default_token\": T,\n  \"api_host\": H\n}" (no final line break).
std::string encode(const std::string& default_token, const std::string& api_host);

}  // namespace devprobe::config

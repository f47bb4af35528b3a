#pragma once
// The lines of the devprobe daemon protocol as the desktop program writes and reads them.
#include <optional>
#include <string>

#include "error.hpp"
#include "models/device_event.hpp"

namespace brindova {

// The request line the client writes (compact, keys id, cmd, udid, token, params; absent keys left out),
// without the line feed.
std::string build_request_line(const std::string& id, const std::string& cmd, const std::optional<std::string>& udid,
                               const std::optional<std::string>& token, bool refresh);

// One line of the daemon's output as the client takes it: nothing (empty, not JSON-looking, or not a
// reply or event it can read), the exit signal, an unreadable JSON text (error: the reader's message with
// its position), an event, or a reply (id, success, data — null when absent —, error text).
struct DaemonLine {
    enum class Kind { Ignored, Exit, Unreadable, Event, Reply };
    Kind kind = Kind::Ignored;
    DeviceEvent event;
    std::string id;
    bool success = false;
    ojson data;
    std::string error;
};
DaemonLine classify_daemon_line(const std::string& line);

}  // namespace brindova

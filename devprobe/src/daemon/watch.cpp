// Watch mode of the daemon: the poll (run every period by a PeriodicTask) that scans the phones and
// queues attach/detach events, and the event writer that writes them under the output lock.
#include "daemon/daemon.hpp"
#include "platform/timefmt.hpp"

namespace devprobe::daemon {

void Daemon::checkDevices() {
    // No lock is taken here: the scan and the event offers wait, and the set of announced phones
    // belongs to this poll alone (its passes never overlap).
    auto scan = scanner_->ScanDevices(service::Context::with_timeout(o_.scan_timeout));
    if (!scan) return;
    cache_->Set(*scan);
    // A phone whose identity could not be read (say, one still asking "Trust this computer?") counts as
    // missing, like one whose read timed out: no attach for it yet, and a detach if it was announced.
    // Once its identity answers, it is announced with its identity.
    std::set<std::string> current;
    for (const auto& d : *scan)
        if (!d.IdentityUnread) current.insert(d.UDID);

    for (const auto& d : *scan) {
        if (d.IdentityUnread || knownDevices_.count(d.UDID)) continue;
        DeviceEvent e{
            EventType::Attached,
            platform::format_rfc3339_local(std::chrono::system_clock::now(), platform::TimePrecision::Seconds),
            attached_data(d)};
        // A phone whose event could not be queued stays unannounced, so the next check offers it again.
        if (events_->send_for(std::move(e), o_.event_offer)) knownDevices_.insert(d.UDID);
    }
    for (auto it = knownDevices_.begin(); it != knownDevices_.end();) {
        if (current.count(*it)) {
            ++it;
            continue;
        }
        DeviceEvent e{
            EventType::Detached,
            platform::format_rfc3339_local(std::chrono::system_clock::now(), platform::TimePrecision::Seconds),
            detached_data(*it)};
        if (events_->send_for(std::move(e), o_.event_offer)) {
            it = knownDevices_.erase(it);
        } else {
            ++it;
        }
    }
}

void Daemon::eventPusher() {
    while (auto e = events_->recv()) {
        try {
            pushEvent(*e);
        } catch (const std::exception& ex) {
            write_stderr(std::string("推送事件失败: ") + ex.what() + "\n");
        }
    }
    std::lock_guard lk(done_mu_);
    pusher_done_ = true;
    done_cv_.notify_all();
}

void Daemon::pushEvent(const DeviceEvent& e) {
    auto line = json::marshal(to_value(e));
    if (!line) {
        write_stderr("推送事件失败: " + line.error() + "\n");
        return;
    }
    std::optional<std::string> err;
    bool refused = false;  // the daemon's end: the event is not written, and not reported
    {
        std::lock_guard lk(out_.lock());
        err = out_.write_line_locked(*line + "\n", &refused);
    }
    if (err && !refused) write_stderr("推送事件失败: " + *err + "\n");
}

}  // namespace devprobe::daemon

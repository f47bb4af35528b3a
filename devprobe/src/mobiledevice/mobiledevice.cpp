/*
 * Runs the libimobiledevice programs and turns their output into phone data. ToolRunner::run
 * starts each program with a time limit and bounded output, and counts itself in a shared counter
 * that stop_tool_runs drains at exit; once that stop flag is set, no new run starts. RealManager
 * lists phones through idevice_id under executeWithRetry, and a failed run while no muxer is
 * listening counts as an empty list. RealDevice loads the whole ideviceinfo key/value map through
 * one shared load per generation, and every getter reads its key from that cached map. The shared
 * manager slot and the model table live in heap statics that are never destroyed.
 */
#include "mobiledevice/mobiledevice.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "assets/assets.hpp"
#include "logger/logger.hpp"
#include "platform/children.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace devprobe::mobiledevice {

namespace {

std::string trim(std::string_view s) { return std::string(platform::utf8::trim_unicode(s)); }

// Start failures and time-outs get their own wording. Signals and exit codes both use the exit
// status's description. A start failure with no OS text reads "cannot start".
std::string describe_failure(const std::string& tool, const platform::ProcessResult& r,
                             std::chrono::milliseconds timeout) {
    using S = platform::ProcessResult::Status;
    switch (r.status) {
        case S::StartFailed:
            return "exec: \"" + tool + "\": " + (r.start_error.empty() ? "cannot start" : r.start_error);
        case S::TimedOut:
            return tool + ": killed after its time limit of " + std::to_string(timeout.count()) + " ms";
        case S::Signaled:
        case S::Exited:
            break;
    }
    // "exit status 1", "signal: 11", "exit status 0xC0000135 (DLL not found)".
    return r.exit_status()->description();
}

// Heap-allocated and never freed, so runs on late threads can still read the flag during static
// destruction.
std::atomic<bool>& stopping() {
    static std::atomic<bool>* s = new std::atomic<bool>(false);
    return *s;
}

// Program runs under way (counted before the stop flag is looked at, so that stop_tool_runs sees every
// run that may still start a child).
std::atomic<int>& running() {
    static std::atomic<int>* r = new std::atomic<int>(0);
    return *r;
}

}  // namespace

// The flag is set first, so any run that has not yet passed its check returns without starting a
// child. Child groups are then killed every 2 ms while runs remain and the limit has not passed.
void stop_tool_runs(std::chrono::milliseconds limit) {
    stopping().store(true);
    const auto until = std::chrono::steady_clock::now() + limit;
    // Each run ends (and reaps its child) soon after its group is killed; a run that was starting a
    // child meanwhile shows up on a later pass.
    while (running().load() > 0 && std::chrono::steady_clock::now() < until) {
        platform::kill_child_processes();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Children whose runs gave up on them (stuck in the kernel, left to the background reaper).
    platform::stop_child_processes(until);
}

Result<std::string> ToolRunner::run(const std::string& tool, const std::vector<std::string>& args,
                                    std::optional<std::chrono::steady_clock::time_point> deadline, int* exit_status,
                                    std::shared_ptr<const platform::RunCancel> cancel) const {
    if (exit_status) *exit_status = 0;
    // The increment must come before the stopping check. In the other order, a run could pass the
    // check after stop_tool_runs saw a zero count and start a child that nothing kills. Done
    // undoes the count on every return path.
    running().fetch_add(1);
    struct Done {
        ~Done() { running().fetch_sub(1); }
    } done;
    if (stopping().load()) return std::unexpected(Error::plain(tool + ": not started, devprobe is exiting"));
    platform::ProcessSpec spec;
    // A locate function, when set, replaces the lookup of the bundled program path.
    spec.program = locate ? locate(tool) : assets::GetExecutablePath(tool);
    spec.args = args;
    spec.env_set = env_set;
    spec.timeout = timeout;
    spec.deadline = deadline;
    spec.cancel = std::move(cancel);
    // One byte more than is kept, to tell a whole answer from a cut one; what a flooding program
    // prints beyond that is read and dropped, so memory stays bounded.
    spec.max_output = kMaxToolOutput + 1;
    platform::ProcessResult r = platform::run_process(spec);
    if (!r.ok()) {
        // A crash is no answer of the program's own: it is not handed on as an exit status.
        if (exit_status && r.status == platform::ProcessResult::Status::Exited && !r.crashed())
            *exit_status = r.exit_code;
        return std::unexpected(Error::plain(describe_failure(tool, r, timeout)));
    }
    // With max_output one byte above the limit, a size above kMaxToolOutput means the answer was
    // cut. It fails rather than return partial text; output of exactly kMaxToolOutput bytes is
    // accepted.
    if (r.out.size() > kMaxToolOutput)
        return std::unexpected(
            Error::plain(tool + ": output larger than " + std::to_string(kMaxToolOutput) + " bytes"));
    return std::move(r.out);
}

namespace {

// True only when bounds exist, carry a cancel token, and that token reports cancellation.
bool cancelled(const ListingBounds* b) { return b && b->cancel && b->cancel->cancelled(); }

// Whether something that takes `d` from now would end at or past the bounds' deadline, or they are cancelled.
bool out_of_time(const ListingBounds* b, std::chrono::milliseconds d) {
    if (!b) return false;
    if (cancelled(b)) return true;
    // Bounds without a deadline function, or whose function returns no time point, run out only
    // through cancellation.
    if (!b->deadline) return false;
    const auto deadline = b->deadline();
    return deadline && std::chrono::steady_clock::now() + d >= *deadline;
}

// A pause that a cancellation ends early.
void pause_for(std::chrono::milliseconds d, const ListingBounds* b) {
    using D = std::chrono::steady_clock::duration;
    const auto until = std::chrono::steady_clock::now() + d;
    while (!cancelled(b)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        const D left = until - now;
        // With a cancel token, sleeps in slices of at most kCancelCheck so a cancellation is seen
        // within one slice. Without one, it sleeps the whole remaining time at once.
        std::this_thread::sleep_for(b && b->cancel ? std::min<D>(left, platform::RunCancel::kCancelCheck) : left);
    }
}

Error listing_out_of_time() { return Error::phone(ErrorTypeTimeout, kListingOutOfTime); }

}  // namespace

// Makes up to retries + 1 attempts, doubling the pause before each retry. With retries 3 and
// first_pause 100 ms, the pauses are 100, 200 and 400 ms. Retries 0 means a single attempt, and a
// negative count makes no attempt and fails at once. A supplied sleep replaces pause_for and
// cannot be cut short by cancellation.
Result<std::vector<std::string>> executeWithRetry(const std::function<Result<std::vector<std::string>>()>& attempt,
                                                  int retries, std::chrono::milliseconds first_pause,
                                                  const std::function<void(std::chrono::milliseconds)>& sleep,
                                                  const ListingBounds* bounds) {
    auto pause = first_pause;
    for (int i = 0; i <= retries; ++i) {
        if (i > 0) {
            // No attempt could start after this pause: stop now rather than sleep for nothing.
            if (out_of_time(bounds, pause)) return std::unexpected(listing_out_of_time());
            if (sleep)
                sleep(pause);
            else
                pause_for(pause, bounds);
            pause *= 2;
        }
        if (out_of_time(bounds, std::chrono::milliseconds(0))) return std::unexpected(listing_out_of_time());
        auto r = attempt();
        if (r) return r;
        // The reason is kept here only: the final failure's text is fixed. A run's text names the
        // program and how it ended, never its arguments or environment.
        logger::Debug("操作第 %d 次尝试失败: %s", i + 1, r.error().text());
    }
    // Only the retry count appears in this text. Each attempt's reason went to the debug log.
    return std::unexpected(Error::plain("操作在 " + std::to_string(retries) + " 次重试后仍然失败"));
}

// The whole output is trimmed, split on '\n', and each piece trimmed again, with blank pieces
// dropped. "  abc\n\n def \n" gives ["abc", "def"], and empty output gives an empty list.
std::vector<std::string> parse_device_list(std::string_view out) {
    std::vector<std::string> udids;
    std::string_view all = platform::utf8::trim_unicode(out);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t nl = all.find('\n', start);
        std::string_view piece = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::string t = trim(piece);
        if (!t.empty()) udids.push_back(std::move(t));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return udids;
}

// Each line is split at its first colon, so "Key: a:b" maps Key to "a:b". Lines with no colon, or
// starting with one, are skipped. A key seen twice keeps its last value, and an empty value is
// kept as "".
std::map<std::string, std::string> parse_identity_output(std::string_view out) {
    std::map<std::string, std::string> m;
    std::size_t start = 0;
    while (start <= out.size()) {
        std::size_t nl = out.find('\n', start);
        std::string_view line = platform::utf8::trim_unicode(
            out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon != 0) {
            m[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return m;
}

// "WUVT" or "YES" gives one fixed label and "Tk8=" or "NO" the other. Any other
// fm-activation-locked value is returned as it is. Without that key, ActivationState's value is
// used, and with neither the result is empty.
std::string id_lock_from_map(const std::map<std::string, std::string>& m) {
    if (auto it = m.find("fm-activation-locked"); it != m.end()) {
        const std::string& v = it->second;
        if (v == "WUVT" || v == "YES") return "有锁";
        if (v == "Tk8=" || v == "NO") return "无锁";
        return v;
    }
    if (auto it = m.find("ActivationState"); it != m.end()) return it->second;
    return "";
}

// ---------------------------------------------------------------------------------------------------
// The phone muxer

platform::SocketAddress muxer_address(const std::optional<std::string>& setting) {
    // "UNIX:/path" gives a local socket and "host:port" a TCP address; "[::1]:27015" yields host
    // "::1". An unset or empty setting, a bare "UNIX:", a missing colon, an empty host, or a bad
    // port falls back to the platform default. Bad ports are empty, longer than five digits,
    // non-numeric, 0, or above 65535.
    const auto fallback = platform::default_muxer_address();
    if (!setting || setting->empty()) return fallback;
    const std::string& v = *setting;
    if (v.rfind("UNIX:", 0) == 0) {
        if (v.size() == 5) return fallback;
        return platform::SocketAddress::local(v.substr(5));
    }
    // Splitting at the last colon lets an unbracketed IPv6 host through: "::1:27015" gives host
    // "::1" and port 27015.
    const auto colon = v.rfind(':');
    if (colon == std::string::npos) return fallback;
    const std::string port_text = v.substr(colon + 1);
    // The five-digit cap keeps the sum below 100000 before the range check, so it cannot overflow.
    if (port_text.empty() || port_text.size() > 5) return fallback;
    unsigned long port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return fallback;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return fallback;
    std::string host = v.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        host.erase(0, 1);
        // Everything from the last ']' on is erased, so "[::1]" becomes "::1".
        if (const auto close = host.rfind(']'); close != std::string::npos) host.erase(close);
    }
    if (host.empty()) return fallback;
    return platform::SocketAddress::tcp(std::move(host), static_cast<std::uint16_t>(port));
}

MuxerState probe_muxer(const platform::SocketAddress& address, std::chrono::milliseconds timeout) {
    // A refusing listener counts as absent, since nothing accepts connections there. Only an
    // undecided probe is Unknown.
    switch (platform::probe_listener(address, timeout).state) {
        case platform::ListenerState::Accepting:
            return MuxerState::Running;
        case platform::ListenerState::Absent:
        case platform::ListenerState::Refusing:
            return MuxerState::Absent;
        case platform::ListenerState::Unknown:
            break;
    }
    return MuxerState::Unknown;
}

// Reads the address variable again on every call, so a change in the environment takes effect at
// the next probe.
MuxerState probe_muxer() { return probe_muxer(muxer_address(platform::get_env(kMuxerAddressVariable))); }

// ---------------------------------------------------------------------------------------------------
// RealDevice

RealDevice::RealDevice(std::string udid, std::shared_ptr<const ToolRunner> runner)
    : runner_(std::move(runner)), udid_(std::move(udid)) {}

std::string RealDevice::udid_copy() const {
    std::lock_guard lk(udid_mu_);
    return udid_;
}

Result<std::string> RealDevice::run_tool(const std::string& tool, const std::vector<std::string>& args) const {
    return runner_->run(tool, args);
}

// Bumping the generation makes a load started for the old handle discard its result instead of
// storing it.
Result<void> RealDevice::Connect(const std::string& udid) {
    {
        std::lock_guard lk(udid_mu_);
        udid_ = udid;
    }
    std::lock_guard lk(mu_);
    ++generation_;
    load_error_.reset();
    return {};
}

Result<void> RealDevice::Disconnect() {
    std::lock_guard lk(mu_);
    ++generation_;
    info_.reset();
    load_error_.reset();
    return {};
}

std::string RealDevice::GetUDID() { return udid_copy(); }

// The generation is recorded before the run. The result is stored only if no Connect or Disconnect
// bumped it meanwhile. The Load is returned either way, so readers waiting on this run still get
// its answer.
RealDevice::Load RealDevice::load_identity() {
    Load load;
    {
        std::lock_guard lk(mu_);
        load.generation = generation_;
    }
    auto out = run_tool("ideviceinfo", {"-u", udid_copy()});
    if (out)
        load.result = std::make_shared<const Identity>(parse_identity_output(*out));
    else
        load.result = std::unexpected(out.error());
    std::lock_guard lk(mu_);
    if (load.generation == generation_) {
        if (load.result)
            info_ = *load.result;
        else
            load_error_ = load.result.error();
    }
    return load;
}

// A cached map or cached error is returned at once. Otherwise the reader joins the shared load. If
// that load began before this reader arrived, for example at generation 2 when it arrived at 3, it
// loops and starts a fresh one.
Result<std::shared_ptr<const RealDevice::Identity>> RealDevice::loadDeviceInfoMap() {
    for (;;) {
        std::uint64_t arrived = 0;
        {
            std::lock_guard lk(mu_);
            if (info_) return info_;
            if (load_error_) return std::unexpected(*load_error_);
            arrived = generation_;
        }
        auto load = loads_.join_here({}, std::nullopt, [this] { return load_identity(); });
        // This error is about joining the shared load itself, not the program's own failure, which
        // comes back through load->result.
        if (!load) return std::unexpected(Error::plain("ideviceinfo: identity run failed: " + load.error().what));
        // A run for the handle as it was before a Connect or Disconnect answers only the readers that
        // came before it; this one looks again (one run at a time: it has ended by now).
        if (load->generation >= arrived) return std::move(load->result);
    }
}

Result<std::string> RealDevice::executeIdeviceCmd(const std::string& key) {
    auto info = loadDeviceInfoMap();
    if (!info) return std::unexpected(info.error());
    if (auto it = (*info)->find(key); it != (*info)->end()) return it->second;
    return std::unexpected(Error::plain("key not found: " + key));
}

// A failed load and a missing key both give an empty string.
std::string RealDevice::executeIdeviceCmdNoError(const std::string& key) {
    auto r = executeIdeviceCmd(key);
    return r ? *r : std::string();
}

Result<std::string> RealDevice::GetDeviceName() { return executeIdeviceCmd("DeviceName"); }
Result<std::string> RealDevice::GetProductType() { return executeIdeviceCmd("ProductType"); }
Result<std::string> RealDevice::GetProductVersion() { return executeIdeviceCmd("ProductVersion"); }
Result<std::string> RealDevice::GetSerialNumber() { return executeIdeviceCmd("SerialNumber"); }
Result<std::string> RealDevice::GetBuildVersion() { return executeIdeviceCmd("BuildVersion"); }
Result<std::string> RealDevice::GetActivationState() { return executeIdeviceCmd("ActivationState"); }
Result<std::string> RealDevice::GetIMEI() { return executeIdeviceCmd("InternationalMobileEquipmentIdentity"); }
Result<std::string> RealDevice::GetIMEI2() { return executeIdeviceCmd("InternationalMobileEquipmentIdentity2"); }
Result<std::string> RealDevice::GetMEID() { return executeIdeviceCmd("MobileEquipmentIdentifier"); }
Result<std::string> RealDevice::GetModelNumber() { return executeIdeviceCmd("ModelNumber"); }
Result<std::string> RealDevice::GetECID() { return executeIdeviceCmd("UniqueChipID"); }
Result<std::string> RealDevice::GetMLBSerialNumber() { return executeIdeviceCmd("MLBSerialNumber"); }

// The comparison ignores ASCII case: "True" and "TRUE" give true, and any other text, "1"
// included, gives false. A failed lookup stays an error.
Result<bool> RealDevice::IsPasscodeEnabled() {
    auto v = executeIdeviceCmd("PasscodeEnabled");
    if (!v) return std::unexpected(v.error());
    std::string lower = *v;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "true";
}

std::string RealDevice::GetSaleArea() { return executeIdeviceCmdNoError("RegionInfo"); }

std::string RealDevice::GetIDLock() {
    auto info = loadDeviceInfoMap();
    return info ? id_lock_from_map(**info) : std::string();
}

// Each field is filled only when its lookup succeeds, and failures leave the defaults, so this
// never returns an error. All getters read the same cached map, so one ideviceinfo run serves them
// all unless the generation changes.
Result<DeviceInfo> RealDevice::GetDeviceInfo() {
    DeviceInfo d;
    d.LastSeen = std::chrono::system_clock::now();
    d.UDID = udid_copy();
    if (auto v = GetDeviceName()) d.DeviceName = *v;
    if (auto v = GetProductType()) {
        d.ProductType = *v;
        // For a product type not in the table, the model name is the product type itself.
        d.ModelName = getModelName(*v);
    }
    if (auto v = GetProductVersion()) d.ProductVersion = *v;
    if (auto v = GetSerialNumber()) d.SerialNumber = *v;
    if (auto v = GetBuildVersion()) d.BuildVersion = *v;
    if (auto v = GetActivationState()) d.ActivationState = *v;
    if (auto v = IsPasscodeEnabled()) d.PasscodeEnabled = *v;
    d.IDLock = GetIDLock();
    d.SaleArea = GetSaleArea();
    return d;
}

Result<std::string> RealDevice::ExportDeviceInfoAsJSON() {
    auto d = GetDeviceInfo();
    if (!d) return std::unexpected(d.error());
    json::Value v = *d;
    auto s = json::marshal_indent(v, "", "  ");
    // A marshalling failure becomes a plain error that carries its text.
    if (!s) return std::unexpected(Error::plain(s.error()));
    return *s;
}

// ---------------------------------------------------------------------------------------------------
// RealManager

namespace {
// One runner shared by every manager built without one, never destroyed.
std::shared_ptr<const ToolRunner> default_runner() {
    static const std::shared_ptr<const ToolRunner>* r =
        new std::shared_ptr<const ToolRunner>(std::make_shared<ToolRunner>());
    return *r;
}
}  // namespace

RealManager::RealManager() : RealManager(Options{}) {}

RealManager::RealManager(Options opts) : opts_(std::move(opts)) {
    if (!opts_.runner) opts_.runner = default_runner();
    // The default probe reads the muxer address variable each time a listing needs it.
    if (!opts_.muxer) opts_.muxer = [] { return probe_muxer(); };
}

// Nothing is run here: no udid is checked and the phone is not contacted, so this always succeeds.
Result<std::shared_ptr<MobileDevice>> RealManager::Connect(const std::string& udid) {
    return std::shared_ptr<MobileDevice>(std::make_shared<RealDevice>(udid, opts_.runner));
}

Result<std::vector<std::string>> RealManager::GetDeviceList() {
    return GetDeviceListWithTimeout(opts_.list_attempt_timeout);
}

Result<std::vector<std::string>> RealManager::GetDeviceListWithTimeout(std::chrono::milliseconds d) {
    return list(d, nullptr);
}

Result<std::vector<std::string>> RealManager::GetDeviceListBounded(const ListingBounds& bounds) {
    return list(opts_.list_attempt_timeout, &bounds);
}

Result<std::vector<std::string>> RealManager::list(std::chrono::milliseconds d, const ListingBounds* bounds) {
    auto runner = opts_.runner;
    auto muxer = opts_.muxer;
    // The runner and muxer are copied into the lambda. bounds is used only inside
    // executeWithRetry, which returns before list does.
    auto attempt = [runner, muxer, d, bounds]() -> Result<std::vector<std::string>> {
        // Each attempt gets its own deadline, shortened to the bounds' deadline when that is
        // sooner. With d = 5 s and the bounds ending in 2 s, the attempt has 2 s.
        auto deadline = std::chrono::steady_clock::now() + d;
        std::shared_ptr<const platform::RunCancel> cancel;
        if (bounds) {
            if (bounds->deadline)
                if (auto limit = bounds->deadline(); limit && *limit < deadline) deadline = *limit;
            cancel = bounds->cancel;
        }
        int status = 0;
        auto out = runner->run("idevice_id", {"-l"}, deadline, &status, cancel);
        if (out) return parse_device_list(*out);
        // The program ran and failed. With no muxer running (its normal state while no phone is
        // plugged in) there is no phone to list: that is an empty list, and trying again would only
        // start the program again. A program that could not start, crashed (a signal, or on Windows an
        // exception or a missing DLL), was killed or timed out, and a failure while the muxer runs, stay
        // failures under the retry rule.
        if (status != 0 && muxer() == MuxerState::Absent) return std::vector<std::string>{};
        return std::unexpected(out.error());
    };
    return executeWithRetry(attempt, opts_.retries, opts_.first_pause, opts_.sleep, bounds);
}

// ---------------------------------------------------------------------------------------------------
// Shared manager

namespace {
struct ManagerSlot {
    std::mutex mu;
    // The slot starts out holding a RealManager with default options.
    std::shared_ptr<Manager> m = std::make_shared<RealManager>();
};
ManagerSlot& slot() {
    // Allocated once and never freed, so a worker still running during static destruction can use
    // it.
    static ManagerSlot* s = new ManagerSlot();  // never destroyed: late workers may still use it
    return *s;
}
}  // namespace

std::shared_ptr<Manager> device_manager_ptr() {
    std::lock_guard lk(slot().mu);
    return slot().m;
}

// The returned reference is valid only while some holder keeps that manager alive.
Manager& deviceManager() { return *device_manager_ptr(); }

void set_device_manager(std::shared_ptr<Manager> m) {
    std::lock_guard lk(slot().mu);
    // A null manager puts a fresh default RealManager back in the slot.
    slot().m = m ? std::move(m) : std::make_shared<RealManager>();
}

// ---------------------------------------------------------------------------------------------------
// Model table

std::string getModelName(const std::string& productType) {
    static const std::map<std::string, std::string, std::less<>>* table =
        new std::map<std::string, std::string, std::less<>>{
            {"iPhone12,1", "iPhone 11"},
            {"iPhone12,3", "iPhone 11 Pro"},
            {"iPhone12,5", "iPhone 11 Pro Max"},
            {"iPhone12,8", "iPhone SE (2nd generation)"},
            {"iPhone13,1", "iPhone 12 mini"},
            {"iPhone13,2", "iPhone 12"},
            {"iPhone13,3", "iPhone 12 Pro"},
            {"iPhone13,4", "iPhone 12 Pro Max"},
            {"iPhone14,4", "iPhone 13 mini"},
            {"iPhone14,5", "iPhone 13"},
            {"iPhone14,2", "iPhone 13 Pro"},
            {"iPhone14,3", "iPhone 13 Pro Max"},
            {"iPhone14,6", "iPhone SE (3rd generation)"},
            {"iPhone14,7", "iPhone 14"},
            {"iPhone14,8", "iPhone 14 Plus"},
            {"iPhone15,2", "iPhone 14 Pro"},
            {"iPhone15,3", "iPhone 14 Pro Max"},
            {"iPhone15,4", "iPhone 15"},
            {"iPhone15,5", "iPhone 15 Plus"},
            {"iPhone16,1", "iPhone 15 Pro"},
            {"iPhone16,2", "iPhone 15 Pro Max"},
            {"iPad13,1", "iPad Air (4th generation)"},
            {"iPad13,2", "iPad Air (4th generation)"},
            {"iPad14,1", "iPad mini (6th generation)"},
            {"iPad14,2", "iPad mini (6th generation)"},
        };
    // An unlisted product type comes back unchanged as its own name.
    if (auto it = table->find(productType); it != table->end()) return it->second;
    return productType;
}

}  // namespace devprobe::mobiledevice

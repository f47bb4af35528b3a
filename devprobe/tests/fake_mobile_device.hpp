/*
 * Lets the daemon tests run with no tools or phones at all. StubDevice answers connection, status,
 * UDID and service requests with success. Its two plain-string reads return empty text, and every
 * Result read returns the same error built by failed<T>. TrustedDevice fills in the reads the
 * daemon needs to identify a phone. StubManager accepts any UDID.
 */
#pragma once
// In-process stand-ins for a phone handle and the device manager, shared by the daemon tests. Every
// read of StubDevice fails as a tool run that exits 255 does (the strings come back empty); a test
// derives from it and answers only the reads its case needs. StubManager lists no phone and hands out
// StubDevices.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mobiledevice/mobiledevice.hpp"

namespace devprobe::testsupport {

// The std::unexpected converts to a Result of any value type, so one helper covers every failing
// read.
template <class T>
mobiledevice::Result<T> failed() {
    return std::unexpected(Error::plain("exit status 255"));
}

class StubDevice : public mobiledevice::MobileDevice {
public:
    explicit StubDevice(std::string udid) : udid_(std::move(udid)) {}
    const std::string& udid() const { return udid_; }

    // Connecting and disconnecting always succeed and do nothing. GetStatus and IsConnected report
    // connected too, so a stub looks attached even while its reads fail.
    mobiledevice::Result<void> Connect(const std::string&) override { return {}; }
    mobiledevice::Result<void> Disconnect() override { return {}; }
    mobiledevice::Result<std::string> ExportDeviceInfoAsJSON() override { return failed<std::string>(); }
    mobiledevice::Result<std::string> GetActivationState() override { return failed<std::string>(); }
    mobiledevice::Result<mobiledevice::DynMap> GetBatteryInfo() override { return failed<mobiledevice::DynMap>(); }
    mobiledevice::Result<std::string> GetBuildVersion() override { return failed<std::string>(); }
    mobiledevice::Result<DeviceInfo> GetDeviceInfo() override { return failed<DeviceInfo>(); }
    mobiledevice::Result<std::string> GetDeviceName() override { return failed<std::string>(); }
    mobiledevice::Result<mobiledevice::DynMap> GetDiskUsageInfo() override { return failed<mobiledevice::DynMap>(); }
    mobiledevice::Result<std::map<std::string, std::string>> GetDomainInfo(const std::string&) override {
        return failed<std::map<std::string, std::string>>();
    }
    mobiledevice::Result<std::string> GetECID() override { return failed<std::string>(); }
    mobiledevice::Result<mobiledevice::DynMap> GetGasGaugeInfo() override { return failed<mobiledevice::DynMap>(); }
    // These two reads return plain strings rather than Results, so failure shows up only as empty
    // text.
    std::string GetIDLock() override { return ""; }
    mobiledevice::Result<std::string> GetIMEI() override { return failed<std::string>(); }
    mobiledevice::Result<std::string> GetIMEI2() override { return failed<std::string>(); }
    mobiledevice::Result<std::string> GetMEID() override { return failed<std::string>(); }
    mobiledevice::Result<std::string> GetMLBSerialNumber() override { return failed<std::string>(); }
    mobiledevice::Result<std::string> GetModelNumber() override { return failed<std::string>(); }
    mobiledevice::Result<std::string> GetProductType() override { return failed<std::string>(); }
    mobiledevice::Result<std::string> GetProductVersion() override { return failed<std::string>(); }
    std::string GetSaleArea() override { return ""; }
    mobiledevice::Result<std::string> GetSerialNumber() override { return failed<std::string>(); }
    mobiledevice::DeviceStatus GetStatus() override { return mobiledevice::DeviceStatusConnected; }
    // Never fails: it gives back the UDID passed to the constructor.
    std::string GetUDID() override { return udid_; }
    mobiledevice::Result<std::string> GetValueFromDomain(const std::string&, const std::string&) override {
        return failed<std::string>();
    }
    bool IsConnected() override { return true; }
    mobiledevice::Result<bool> IsPasscodeEnabled() override { return failed<bool>(); }
    mobiledevice::Result<mobiledevice::DiagnosticQueryResult> QueryIORegistry(const std::string&) override {
        return failed<mobiledevice::DiagnosticQueryResult>();
    }
    // Succeeds with port 0.
    mobiledevice::Result<std::uint16_t> StartService(const std::string&) override { return std::uint16_t{0}; }

private:
    std::string udid_;
};

// A trusted phone: the six identity texts and the passcode answer at once.
class TrustedDevice : public StubDevice {
public:
    using StubDevice::StubDevice;
    mobiledevice::Result<std::string> GetActivationState() override { return std::string("Activated"); }
    mobiledevice::Result<std::string> GetBuildVersion() override { return std::string("21F90"); }
    // The name and serial are built from the UDID. For example, "U" gives "Phone U" and "SNU".
    mobiledevice::Result<std::string> GetDeviceName() override { return "Phone " + udid(); }
    mobiledevice::Result<std::string> GetProductType() override { return std::string("iPhone13,2"); }
    mobiledevice::Result<std::string> GetProductVersion() override { return std::string("17.5"); }
    mobiledevice::Result<std::string> GetSerialNumber() override { return "SN" + udid(); }
    // Everything not overridden here, such as GetDeviceInfo or the battery reads, still fails as
    // it does in StubDevice.
    mobiledevice::Result<bool> IsPasscodeEnabled() override { return false; }
};

class StubManager : public mobiledevice::Manager {
public:
    void Cleanup() override {}
    // Never fails and never checks the list. Each call makes a new StubDevice for whatever UDID it
    // is given.
    mobiledevice::Result<std::shared_ptr<mobiledevice::MobileDevice>> Connect(const std::string& udid) override {
        return std::shared_ptr<mobiledevice::MobileDevice>(std::make_shared<StubDevice>(udid));
    }
    mobiledevice::Result<std::vector<std::string>> GetDeviceList() override { return std::vector<std::string>{}; }
    mobiledevice::Result<void> Init() override { return {}; }
    // Subscribing succeeds, but the callback is dropped, so no device events are ever delivered.
    mobiledevice::Result<void> SubscribeEvents(mobiledevice::DeviceEventCallback) override { return {}; }
    mobiledevice::Result<void> UnsubscribeEvents() override { return {}; }
};

}  // namespace devprobe::testsupport

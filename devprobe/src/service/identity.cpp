/*
 * Fills a DeviceInfo for one phone getter by getter, so a failing getter costs only its own fields
 * and a partial record is always returned. read_identity reads on a handle the caller owns, while
 * read_device_identity connects through the manager, runs it with debug lines on and disconnects
 * on every path. complete_sku comes after a read because it needs the model number the read filled
 * in: it looks up the SKU entry under a token and copies it in through apply_sku, which clear_sku
 * reuses with an empty entry.
 */
#include "service/identity.hpp"

#include "logger/logger.hpp"

namespace devprobe::service {

IdentityRead read_identity(mobiledevice::MobileDevice& dev, const std::string& udid, const IdentityReadOptions& o) {
    IdentityRead r;
    DeviceInfo& d = r.info;
    d.UDID = udid;
    d.LastSeen = std::chrono::system_clock::now();
    // The message is a format whose %s takes the getter's error text; with debug_lines off,
    // failures are dropped without a trace.
    auto failed = [&o](const char* what, const std::string& why) {
        if (o.debug_lines) logger::Debug(what, why);
    };
    // The six identity texts: any one read counts the identity as read; the first failure is kept.
    auto text = [&](const mobiledevice::Result<std::string>& v, std::string& field, const char* what) {
        if (v) {
            field = *v;
            r.identity_read = true;
            return true;
        }
        if (!r.first_error) r.first_error = v.error();
        failed(what, v.error().text());
        return false;
    };
    text(dev.GetDeviceName(), d.DeviceName, "获取设备名称失败: %s");
    // ModelName is derived only from a product type that was read; otherwise both stay empty.
    if (text(dev.GetProductType(), d.ProductType, "获取产品类型失败: %s"))
        d.ModelName = mobiledevice::getModelName(d.ProductType);
    text(dev.GetProductVersion(), d.ProductVersion, "获取系统版本失败: %s");
    text(dev.GetSerialNumber(), d.SerialNumber, "获取序列号失败: %s");
    text(dev.GetBuildVersion(), d.BuildVersion, "获取构建版本失败: %s");
    text(dev.GetActivationState(), d.ActivationState, "获取激活状态失败: %s");
    // The passcode state counts toward neither identity_read nor first_error; on failure
    // PasscodeEnabled keeps its default.
    if (auto v = dev.IsPasscodeEnabled())
        d.PasscodeEnabled = *v;
    else
        failed("检查密码状态失败: %s", v.error().text());
    // These five count an empty answer as a failure too (the field stays empty either way).
    auto optional = [&](const mobiledevice::Result<std::string>& v, std::string& field, const char* what) {
        if (v && !v->empty())
            field = *v;
        else
            failed(what, v ? std::string() : v.error().text());
    };
    optional(dev.GetIMEI(), d.IMEI, "获取IMEI1失败: %s");
    optional(dev.GetIMEI2(), d.IMEI2, "获取IMEI2失败: %s");
    optional(dev.GetMEID(), d.MEID, "获取MEID失败: %s");
    optional(dev.GetModelNumber(), d.ModelNumber, "获取ModelNumber失败: %s");
    // The hook sees a record whose ECID, IDLock and SaleArea are not set yet.
    if (o.after_model_number) o.after_model_number(d);
    optional(dev.GetECID(), d.ECID, "获取ECID失败: %s");
    d.IDLock = dev.GetIDLock();
    d.SaleArea = dev.GetSaleArea();
    d.IsJailbroken = false;
    return r;
}

void apply_sku(DeviceInfo& d, const sku::SKUEntry& e) {
    d.ColorCN = e.ColorCN;
    d.ColorEN = e.ColorEN;
    d.Storage = e.Storage;
    d.ANumber = e.ANumber;
    d.SKUID = e.SKUID;
}

void clear_sku(DeviceInfo& d) { apply_sku(d, sku::SKUEntry{}); }

DeviceInfo read_device_identity(mobiledevice::Manager& m, const std::string& udid) {
    DeviceInfo d;
    d.UDID = udid;
    d.LastSeen = std::chrono::system_clock::now();
    auto conn = m.Connect(udid);
    // Both a failed Connect and one that yields a null handle end here, before any getter runs and
    // with no disconnect.
    if (!conn || !*conn) {
        d.IdentityUnread = true;
        return d;
    }
    std::shared_ptr<mobiledevice::MobileDevice> dev = *conn;
    // Destroyed on every return below and on an exception from the getters, so the handle is
    // always disconnected; the result of Disconnect is discarded.
    struct Release {
        mobiledevice::MobileDevice& dev;
        ~Release() { (void)dev.Disconnect(); }
    } release{*dev};

    logger::Debug("获取设备 %s 的信息", udid);
    IdentityReadOptions o;
    o.debug_lines = true;
    IdentityRead r = read_identity(*dev, udid, o);
    // The identity counts as unread when none of the six identity texts could be read.
    r.info.IdentityUnread = !r.identity_read;
    return std::move(r.info);
}

// The lookup is a callable; an empty one tests false, so no model number or no lookup means
// nothing to complete.
bool has_sku_to_complete(const DeviceInfo& d, const sku::SkuLookup& sku) { return !d.ModelNumber.empty() && sku; }

void complete_sku(DeviceInfo& d, const std::string& token, const sku::SkuLookup& sku, bool debug_lines) {
    if (!has_sku_to_complete(d, sku)) return;
    std::optional<sku::SKUEntry> e;
    // Any exception from the lookup leaves e empty, so it takes the not-found branch below.
    try {
        e = sku(d.ModelNumber, token);
    } catch (...) {
        // A lookup that throws found nothing: the record stays as read.
    }
    if (e) {
        if (debug_lines) logger::Debug("从SKU数据库获取到设备详细信息: %s", sku::describe(*e));
        apply_sku(d, *e);
    } else if (debug_lines) {
        logger::Debug("SKU数据库中未找到ModelNumber: %s", d.ModelNumber);
    }
}

}  // namespace devprobe::service

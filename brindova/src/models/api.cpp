#include "models/api.hpp"

#include "error.hpp"
#include "json/json_text.hpp"

#include <cstdio>
#include <functional>
#include <limits>

namespace brindova {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace jsonrd {

namespace {

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}
std::string invalid_value(const json& v, std::string_view expected) {
    return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}
}  // namespace

std::string describe(const json& v) { return json_text::describe(v); }

ReadResult<std::string> text(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

ReadResult<std::int32_t> i32(const json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                return std::unexpected(invalid_value(v, "i32"));
            return static_cast<std::int32_t>(u);
        }
        auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(invalid_value(v, "i32"));
        return static_cast<std::int32_t>(i);
    }
    return std::unexpected(invalid_type(v, "i32"));
}

ReadResult<std::int64_t> i64(const json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(invalid_value(v, "i64"));
            return static_cast<std::int64_t>(u);
        }
        return v.get<std::int64_t>();
    }
    return std::unexpected(invalid_type(v, "i64"));
}

ReadResult<bool> boolean(const json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::string dump(const ojson& v) {
    try {
        return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

std::optional<json> parse(const std::string& text, int max_depth) {
    json_text::Limits limits;
    limits.max_depth = max_depth;
    auto doc = json_text::read<json>(text, limits);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace jsonrd

// ------------------------------------------------------------------------------------------------
// Record tables: one table per record names its fields in declared order, for reading and writing.

namespace {

// How a member is written: texts and integers as they are, generic values in their own (ascending) key
// order, none as null, lists as arrays, nested records in their declared order.
ojson to_value(const std::string& v) { return v; }
ojson to_value(std::int32_t v) { return v; }
ojson to_value(std::int64_t v) { return v; }
ojson to_value(const json& v) { return ojson(v); }
template <class R>
    requires requires(const R& r) { to_ordered(r); }
ojson to_value(const R& r) {
    return to_ordered(r);
}
template <class V>
ojson to_value(const std::optional<V>& v) {
    return v ? to_value(*v) : ojson(nullptr);
}
template <class V>
ojson to_value(const std::vector<V>& v) {
    ojson out = ojson::array();
    for (const auto& e : v) out.push_back(to_value(e));
    return out;
}

template <class T>
struct Field {
    const char* key;
    bool required;
    std::function<std::optional<std::string>(T&, const json&)> read;
    // Empty for members of argument records, which are only read.
    std::function<ojson(const T&)> write;
};

// A record written as an array of its field values in field order: exactly one element per field (an
// optional field too, null giving none), converted first to last.
template <class T>
ReadResult<T> read_record_array(const json& v, const char* name, const std::vector<Field<T>>& fields) {
    T out{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i >= v.size())
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " + name +
                                   " with " + std::to_string(fields.size()) +
                                   (fields.size() == 1 ? " element" : " elements"));
        if (auto err = fields[i].read(out, v[i])) return std::unexpected(std::move(*err));
    }
    if (v.size() > fields.size())
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return out;
}

template <class T>
ReadResult<T> read_record(const json& v, const char* name, const std::vector<Field<T>>& fields) {
    if (v.is_array()) return read_record_array(v, name, fields);
    if (!v.is_object()) return std::unexpected("invalid type: " + jsonrd::describe(v) + ", expected struct " + name);
    T out{};
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {  // ascending key order
        const std::string& key = it.key();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (key == fields[i].key) {
                if (auto err = fields[i].read(out, it.value())) return std::unexpected(std::move(*err));
                seen[i] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return std::unexpected(std::string("missing field `") + fields[i].key + "`");
    return out;
}

// Every field in table order.
template <class T>
ojson write_record(const T& r, const std::vector<Field<T>>& fields) {
    ojson o = ojson::object();
    for (const auto& f : fields) o[f.key] = f.write(r);
    return o;
}

template <class T, class M, class Conv>
Field<T> field(const char* key, M T::*member, Conv conv, bool required = true) {
    Field<T> f{key, required,
               [member, conv](T& o, const json& v) -> std::optional<std::string> {
                   auto r = conv(v);
                   if (!r) return r.error();
                   o.*member = std::move(*r);
                   return std::nullopt;
               },
               {}};
    if constexpr (requires(const M& m) { to_value(m); })
        f.write = [member](const T& o) { return to_value(o.*member); };
    return f;
}

template <class T>
Field<T> txt(const char* key, std::string T::*m) {
    return field(key, m, jsonrd::text);
}
template <class T>
Field<T> i32(const char* key, std::int32_t T::*m) {
    return field(key, m, jsonrd::i32);
}
template <class T>
Field<T> opt_i32(const char* key, std::optional<std::int32_t> T::*m) {
    return field(
        key, m,
        [](const json& v) -> ReadResult<std::optional<std::int32_t>> {
            if (v.is_null()) return std::optional<std::int32_t>{};
            auto r = jsonrd::i32(v);
            if (!r) return std::unexpected(r.error());
            return std::optional<std::int32_t>(*r);
        },
        false);
}
// An optional nested value: null gives none.
template <class T, class V, class Reader>
Field<T> opt_nested(const char* key, std::optional<V> T::*m, Reader reader) {
    return field(
        key, m,
        [reader](const json& v) -> ReadResult<std::optional<V>> {
            if (v.is_null()) return std::optional<V>{};
            auto r = reader(v);
            if (!r) return std::unexpected(r.error());
            return std::optional<V>(std::move(*r));
        },
        false);
}
ReadResult<json> any_value(const json& v) { return v; }

template <class T, class Reader>
ReadResult<std::vector<T>> read_list(const json& v, Reader reader) {
    if (!v.is_array()) return std::unexpected("invalid type: " + jsonrd::describe(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = reader(e);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// The service's answer envelope: code, optional data, msg.
template <class R, class Reader>
std::vector<Field<R>> envelope_fields(Reader data) {
    return {i32("code", &R::code), opt_nested("data", &R::data, data), txt("msg", &R::msg)};
}

const std::vector<Field<VerifyData>>& verify_data_fields() {
    static const std::vector<Field<VerifyData>> f = {
        field("expire_time", &VerifyData::expire_time, jsonrd::i64),
        txt("nick_name", &VerifyData::nick_name),
        txt("token", &VerifyData::token),
    };
    return f;
}

const std::vector<Field<ReadPhoneData>>& read_phone_data_fields() {
    static const std::vector<Field<ReadPhoneData>> f = {
        txt("id", &ReadPhoneData::id),
        i32("state", &ReadPhoneData::state),
    };
    return f;
}

const std::vector<Field<InboundResponseData>>& inbound_response_data_fields() {
    static const std::vector<Field<InboundResponseData>> f = {
        i32("suc_total", &InboundResponseData::suc_total),
    };
    return f;
}

const std::vector<Field<SendSmsResponse>>& send_sms_response_fields() {
    static const std::vector<Field<SendSmsResponse>> f = {
        i32("code", &SendSmsResponse::code),
        field("data", &SendSmsResponse::data, any_value),
        txt("msg", &SendSmsResponse::msg),
    };
    return f;
}

const std::vector<Field<GenericResponse>>& generic_response_fields() {
    static const auto f = envelope_fields<GenericResponse>(any_value);
    return f;
}

const std::vector<Field<ReadPhoneResponse>>& read_phone_response_fields() {
    static const auto f = envelope_fields<ReadPhoneResponse>(read_read_phone_data);
    return f;
}

const std::vector<Field<InboundResponse>>& inbound_response_fields() {
    static const auto f = envelope_fields<InboundResponse>(read_inbound_response_data);
    return f;
}

const std::vector<Field<InboundItem>>& inbound_item_fields() {
    using R = InboundItem;
    static const std::vector<Field<R>> f = {
        txt("id", &R::id),
        i32("condition", &R::condition),
        i32("purchase_cost", &R::purchase_cost),
        i32("market_price", &R::market_price),
        i32("sale_price", &R::sale_price),
    };
    return f;
}

const std::vector<Field<InboundRecord>>& inbound_record_fields() {
    using R = InboundRecord;
    static const std::vector<Field<R>> f = {
        txt("id", &R::id),
        txt("create_date", &R::create_date),
        txt("update_date", &R::update_date),
        txt("lurmo_user_id", &R::lurmo_user_id),
        txt("sku_id", &R::sku_id),
        txt("serial_number", &R::serial_number),
        txt("imei1", &R::imei1),
        txt("model_type", &R::model_type),
        txt("system_version", &R::system_version),
        txt("battery_health", &R::battery_health),
        txt("charge_count", &R::charge_count),
        txt("sales_model", &R::sales_model),
        txt("production_date", &R::production_date),
        txt("ecid", &R::ecid),
        txt("udid", &R::udid),
        txt("jailbreak_status", &R::jailbreak_status),
        txt("activation_status", &R::activation_status),
        txt("id_lock_status", &R::id_lock_status),
        txt("icloud_status", &R::icloud_status),
        txt("warranty_period", &R::warranty_period),
        txt("sales_region", &R::sales_region),
        txt("cpu_info", &R::cpu_info),
        txt("wifi_info", &R::wifi_info),
        i32("condition", &R::condition),
        i32("purchase_cost", &R::purchase_cost),
        i32("market_price", &R::market_price),
        i32("sale_price", &R::sale_price),
        i32("state", &R::state),
        txt("read_time", &R::read_time),
        txt("inbound_time", &R::inbound_time),
        txt("product_name", &R::product_name),
        txt("color", &R::color),
        txt("storage", &R::storage),
        txt("condition_cn", &R::condition_cn),
    };
    return f;
}

const std::vector<Field<QueryInboundRecordData>>& query_inbound_record_data_fields() {
    using R = QueryInboundRecordData;
    static const std::vector<Field<R>> f = {
        field("list", &R::list, [](const json& x) { return read_list<InboundRecord>(x, read_inbound_record); }),
        i32("total", &R::total),
    };
    return f;
}

const std::vector<Field<QueryInboundRecordResponse>>& query_inbound_record_response_fields() {
    static const auto f = envelope_fields<QueryInboundRecordResponse>(read_query_inbound_record_data);
    return f;
}

template <class R>
ReadResult<R> read_generic_response(const json& v, const char* name) {
    auto r = read_record(v, name, generic_response_fields());
    if (!r) return std::unexpected(r.error());
    R out;
    static_cast<GenericResponse&>(out) = std::move(*r);
    return out;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Readers

ReadResult<VerifyData> read_verify_data(const json& v) { return read_record(v, "VerifyData", verify_data_fields()); }
ReadResult<ReadPhoneData> read_read_phone_data(const json& v) {
    return read_record(v, "ReadPhoneData", read_phone_data_fields());
}
ReadResult<InboundResponseData> read_inbound_response_data(const json& v) {
    return read_record(v, "InboundResponseData", inbound_response_data_fields());
}
ReadResult<SendSmsResponse> read_send_sms_response(const json& v) {
    return read_record(v, "SendSmsResponse", send_sms_response_fields());
}
ReadResult<VerifyResponse> read_verify_response(const json& v) {
    return read_generic_response<VerifyResponse>(v, "VerifyResponse");
}
ReadResult<RemoveResponse> read_remove_response(const json& v) {
    return read_generic_response<RemoveResponse>(v, "RemoveResponse");
}
ReadResult<QueryConditionResponse> read_query_condition_response(const json& v) {
    return read_generic_response<QueryConditionResponse>(v, "QueryConditionResponse");
}
ReadResult<ReadPhoneResponse> read_read_phone_response(const json& v) {
    return read_record(v, "ReadPhoneResponse", read_phone_response_fields());
}
ReadResult<InboundResponse> read_inbound_response(const json& v) {
    return read_record(v, "InboundResponse", inbound_response_fields());
}

ReadResult<ReadPhoneRequest> read_read_phone_request(const json& v) {
    using R = ReadPhoneRequest;
    static const std::vector<Field<R>> f = {
        txt("sku_id", &R::sku_id),
        txt("serial_number", &R::serial_number),
        txt("imei1", &R::imei1),
        txt("model_type", &R::model_type),
        txt("system_version", &R::system_version),
        txt("battery_health", &R::battery_health),
        txt("charge_count", &R::charge_count),
        txt("sales_model", &R::sales_model),
        txt("ecid", &R::ecid),
        txt("udid", &R::udid),
        txt("jailbreak_status", &R::jailbreak_status),
        txt("activation_status", &R::activation_status),
        txt("id_lock_status", &R::id_lock_status),
        txt("sales_region", &R::sales_region),
        txt("read_time", &R::read_time),
    };
    return read_record(v, "ReadPhoneRequest", f);
}

ReadResult<QueryInboundRecordRequest> read_query_inbound_record_request(const json& v) {
    using R = QueryInboundRecordRequest;
    static const std::vector<Field<R>> f = {
        txt("keyword", &R::keyword), txt("bt", &R::bt), txt("et", &R::et),
        i32("page", &R::page),       i32("page_size", &R::page_size),
    };
    return read_record(v, "QueryInboundRecordRequest", f);
}

ReadResult<InboundItem> read_inbound_item(const json& v) { return read_record(v, "InboundItem", inbound_item_fields()); }

ReadResult<std::vector<InboundItem>> read_inbound_item_list(const json& v) {
    return read_list<InboundItem>(v, read_inbound_item);
}

ReadResult<LoginRequest> read_login_request(const json& v) {
    static const std::vector<Field<LoginRequest>> f = {
        txt("username", &LoginRequest::username),
        txt("password", &LoginRequest::password),
    };
    return read_record(v, "LoginRequest", f);
}

ReadResult<DeviceStockInfo> read_device_stock_info(const json& v) {
    using R = DeviceStockInfo;
    static const std::vector<Field<R>> f = {
        txt("deviceName", &R::deviceName),   txt("serialNumber", &R::serialNumber),
        txt("imei", &R::imei),               txt("modelNumber", &R::modelNumber),
        txt("productType", &R::productType), txt("productVersion", &R::productVersion),
        txt("color", &R::color),             txt("storage", &R::storage),
        i32("batteryHealth", &R::batteryHealth), i32("cycleCount", &R::cycleCount),
        txt("saleArea", &R::saleArea),
    };
    return read_record(v, "DeviceStockInfo", f);
}

ReadResult<StockRequest> read_stock_request(const json& v) {
    using R = StockRequest;
    static const std::vector<Field<R>> f = {
        txt("deviceId", &R::deviceId),
        field("deviceInfo", &R::deviceInfo, read_device_stock_info),
        txt("condition", &R::condition),
        i32("purchaseCost", &R::purchaseCost),
        opt_i32("peerPrice", &R::peerPrice),
        opt_i32("salePrice", &R::salePrice),
    };
    return read_record(v, "StockRequest", f);
}

ReadResult<InboundRecord> read_inbound_record(const json& v) {
    return read_record(v, "InboundRecord", inbound_record_fields());
}
ReadResult<QueryInboundRecordData> read_query_inbound_record_data(const json& v) {
    return read_record(v, "QueryInboundRecordData", query_inbound_record_data_fields());
}
ReadResult<QueryInboundRecordResponse> read_query_inbound_record_response(const json& v) {
    return read_record(v, "QueryInboundRecordResponse", query_inbound_record_response_fields());
}

QueryInboundRecordResponse lenient_query_inbound_record_response(const json& doc) {
    QueryInboundRecordResponse out;
    out.data = QueryInboundRecordData{};
    if (!doc.is_object()) return out;
    if (auto it = doc.find("code"); it != doc.end() && it->is_number_integer()) {
        bool in_range = true;
        std::int64_t c = 0;
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) in_range = false;
            else c = static_cast<std::int64_t>(u);
        } else {
            c = it->get<std::int64_t>();
        }
        if (in_range) out.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(c)));
    }
    if (auto it = doc.find("msg"); it != doc.end() && it->is_string()) out.msg = it->get<std::string>();
    if (auto it = doc.find("data"); it != doc.end() && !it->is_null()) {
        auto page = read_query_inbound_record_data(*it);
        if (page) out.data = std::move(*page);
        else out.data.reset();
    }
    return out;
}

// ------------------------------------------------------------------------------------------------
// Writers

ojson to_ordered(const VerifyData& r) { return write_record(r, verify_data_fields()); }
ojson to_ordered(const ReadPhoneData& r) { return write_record(r, read_phone_data_fields()); }
ojson to_ordered(const InboundResponseData& r) { return write_record(r, inbound_response_data_fields()); }
ojson to_ordered(const SendSmsResponse& r) { return write_record(r, send_sms_response_fields()); }
ojson to_ordered(const GenericResponse& r) { return write_record(r, generic_response_fields()); }
ojson to_ordered(const ReadPhoneResponse& r) { return write_record(r, read_phone_response_fields()); }
ojson to_ordered(const InboundResponse& r) { return write_record(r, inbound_response_fields()); }
ojson to_ordered(const InboundItem& r) { return write_record(r, inbound_item_fields()); }
ojson to_ordered(const InboundRecord& r) { return write_record(r, inbound_record_fields()); }
ojson to_ordered(const QueryInboundRecordData& r) { return write_record(r, query_inbound_record_data_fields()); }
ojson to_ordered(const QueryInboundRecordResponse& r) {
    return write_record(r, query_inbound_record_response_fields());
}

ojson to_ordered(const UserInfo& r) {
    ojson o = ojson::object();
    o["id"] = r.id;
    o["username"] = r.username;
    o["display_name"] = r.display_name;
    return o;
}

ojson to_ordered(const LoginResponse& r) {
    ojson o = ojson::object();
    o["success"] = r.success;
    o["token"] = r.token;
    o["message"] = r.message;
    if (r.user_info) o["user_info"] = to_ordered(*r.user_info);
    return o;
}

ojson to_ordered(const StockResponse& r) {
    ojson o = ojson::object();
    o["success"] = r.success;
    o["message"] = r.message;
    if (r.stock_id) o["stock_id"] = *r.stock_id;
    return o;
}

std::string write_inbound_item_list(const std::vector<InboundItem>& items) {
    ojson list = ojson::array();
    for (const auto& it : items) list.push_back(to_ordered(it));
    return jsonrd::dump(list);
}

}  // namespace brindova

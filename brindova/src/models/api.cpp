/*
 * Reads and writes the records declared in api.hpp through per-record field tables that pair a key
 * with a member and a value reader, in declared order. One table serves both read_api_record and
 * jr::write_record, so keys and order stay the same for reading and writing. Tables are
 * function-local statics built on first use. Envelope tables come from one template given the data
 * reader, and the three generic answers share one table. A lenient reader rebuilds the record-page
 * envelope from any document, and the local answers are written by hand.
 */
#include "models/api.hpp"

#include <limits>

namespace brindova {

using json = nlohmann::json;

// ------------------------------------------------------------------------------------------------
// Record tables: one table per record names its fields in declared order, for reading and writing.

namespace {

namespace jr = json_record;
using jr::Presence::Optional;
template <class T>
using Fields = jr::Fields<T, json>;

// A record from a service answer or a command's arguments: an object, or an array of its field values.
template <class T>
ReadResult<T> read_api_record(const json& v, const char* name, const Fields<T>& fields) {
    // The "struct " prefix is there because the name appears in failure texts such as "invalid
    // length N, expected struct X with M elements". ObjectOrArray accepts both the object form and
    // the positional array form.
    return jr::message_only(jr::read_record(v, std::string("struct ") + name, fields, jr::Shape::ObjectOrArray));
}

// The service's answer envelope: code, optional data, msg.
template <class R, class Reader>
Fields<R> envelope_fields(Reader data) {
    // Only data is marked Optional, so code and msg stay required.
    return {{"code", &R::code, jr::i32}, {"data", &R::data, jr::nullable(data), Optional}, {"msg", &R::msg, jr::text}};
}

const Fields<VerifyData>& verify_data_fields() {
    // Static, so the table is built once (thread-safely, by the language's rule) on first call and
    // shared by read_verify_data and the VerifyData writer.
    static const Fields<VerifyData> f = {
        {"expire_time", &VerifyData::expire_time, jr::i64},
        {"nick_name", &VerifyData::nick_name, jr::text},
        {"token", &VerifyData::token, jr::text},
    };
    return f;
}

const Fields<ReadPhoneData>& read_phone_data_fields() {
    static const Fields<ReadPhoneData> f = {
        {"id", &ReadPhoneData::id, jr::text},
        {"state", &ReadPhoneData::state, jr::i32},
    };
    return f;
}

const Fields<InboundResponseData>& inbound_response_data_fields() {
    static const Fields<InboundResponseData> f = {
        {"suc_total", &InboundResponseData::suc_total, jr::i32},
    };
    return f;
}

// Unlike the envelopes, data here is not Optional: the key must be present, and any JSON value is
// kept as is.
const Fields<SendSmsResponse>& send_sms_response_fields() {
    static const Fields<SendSmsResponse> f = {
        {"code", &SendSmsResponse::code, jr::i32},
        {"data", &SendSmsResponse::data, jr::any_value},
        {"msg", &SendSmsResponse::msg, jr::text},
    };
    return f;
}

const Fields<GenericResponse>& generic_response_fields() {
    // One table for the Verify, Remove and QueryCondition answers, whose data may be any JSON
    // value.
    static const auto f = envelope_fields<GenericResponse>(jr::any_value);
    return f;
}

const Fields<ReadPhoneResponse>& read_phone_response_fields() {
    // Nested data goes through the public reader, so it is read by the same read_api_record path
    // as a top-level record.
    static const auto f = envelope_fields<ReadPhoneResponse>(read_read_phone_data);
    return f;
}

const Fields<InboundResponse>& inbound_response_fields() {
    static const auto f = envelope_fields<InboundResponse>(read_inbound_response_data);
    return f;
}

const Fields<InboundItem>& inbound_item_fields() {
    using R = InboundItem;
    static const Fields<R> f = {
        {"id", &R::id, jr::text},
        {"condition", &R::condition, jr::i32},
        {"purchase_cost", &R::purchase_cost, jr::i32},
        {"market_price", &R::market_price, jr::i32},
        {"sale_price", &R::sale_price, jr::i32},
    };
    return f;
}

const Fields<InboundRecord>& inbound_record_fields() {
    using R = InboundRecord;
    // Entry order is also the element order of the array form and the member order written, so
    // reordering entries changes both.
    static const Fields<R> f = {
        {"id", &R::id, jr::text},
        {"create_date", &R::create_date, jr::text},
        {"update_date", &R::update_date, jr::text},
        {"lurmo_user_id", &R::lurmo_user_id, jr::text},
        {"sku_id", &R::sku_id, jr::text},
        {"serial_number", &R::serial_number, jr::text},
        {"imei1", &R::imei1, jr::text},
        {"model_type", &R::model_type, jr::text},
        {"system_version", &R::system_version, jr::text},
        {"battery_health", &R::battery_health, jr::text},
        {"charge_count", &R::charge_count, jr::text},
        {"sales_model", &R::sales_model, jr::text},
        {"production_date", &R::production_date, jr::text},
        {"ecid", &R::ecid, jr::text},
        {"udid", &R::udid, jr::text},
        {"jailbreak_status", &R::jailbreak_status, jr::text},
        {"activation_status", &R::activation_status, jr::text},
        {"id_lock_status", &R::id_lock_status, jr::text},
        {"icloud_status", &R::icloud_status, jr::text},
        {"warranty_period", &R::warranty_period, jr::text},
        {"sales_region", &R::sales_region, jr::text},
        {"cpu_info", &R::cpu_info, jr::text},
        {"wifi_info", &R::wifi_info, jr::text},
        {"condition", &R::condition, jr::i32},
        {"purchase_cost", &R::purchase_cost, jr::i32},
        {"market_price", &R::market_price, jr::i32},
        {"sale_price", &R::sale_price, jr::i32},
        {"state", &R::state, jr::i32},
        {"read_time", &R::read_time, jr::text},
        {"inbound_time", &R::inbound_time, jr::text},
        {"product_name", &R::product_name, jr::text},
        {"color", &R::color, jr::text},
        {"storage", &R::storage, jr::text},
        {"condition_cn", &R::condition_cn, jr::text},
    };
    return f;
}

const Fields<QueryInboundRecordData>& query_inbound_record_data_fields() {
    using R = QueryInboundRecordData;
    // Each list element is read with read_inbound_record, the same table used for a single record.
    static const Fields<R> f = {
        {"list", &R::list, jr::list_of(read_inbound_record)},
        {"total", &R::total, jr::i32},
    };
    return f;
}

const Fields<QueryInboundRecordResponse>& query_inbound_record_response_fields() {
    static const auto f = envelope_fields<QueryInboundRecordResponse>(read_query_inbound_record_data);
    return f;
}

// Reads with the shared GenericResponse table and copies the result into R's base part. This works
// because VerifyResponse, RemoveResponse and QueryConditionResponse add no members; `name` still
// gives each its own "struct Name" in messages.
template <class R>
ReadResult<R> read_generic_response(const json& v, const char* name) {
    auto r = read_api_record(v, name, generic_response_fields());
    // A failure is passed on unchanged, without building R.
    if (!r) return std::unexpected(r.error());
    R out;
    static_cast<GenericResponse&>(out) = std::move(*r);
    return out;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Readers

ReadResult<VerifyData> read_verify_data(const json& v) {
    return read_api_record(v, "VerifyData", verify_data_fields());
}
ReadResult<ReadPhoneData> read_read_phone_data(const json& v) {
    return read_api_record(v, "ReadPhoneData", read_phone_data_fields());
}
ReadResult<InboundResponseData> read_inbound_response_data(const json& v) {
    return read_api_record(v, "InboundResponseData", inbound_response_data_fields());
}
ReadResult<SendSmsResponse> read_send_sms_response(const json& v) {
    return read_api_record(v, "SendSmsResponse", send_sms_response_fields());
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
    return read_api_record(v, "ReadPhoneResponse", read_phone_response_fields());
}
ReadResult<InboundResponse> read_inbound_response(const json& v) {
    return read_api_record(v, "InboundResponse", inbound_response_fields());
}

// Argument records are only read, never written, so their tables live inside their readers.
ReadResult<ReadPhoneRequest> read_read_phone_request(const json& v) {
    using R = ReadPhoneRequest;
    static const Fields<R> f = {
        {"sku_id", &R::sku_id, jr::text},
        {"serial_number", &R::serial_number, jr::text},
        {"imei1", &R::imei1, jr::text},
        {"model_type", &R::model_type, jr::text},
        {"system_version", &R::system_version, jr::text},
        {"battery_health", &R::battery_health, jr::text},
        {"charge_count", &R::charge_count, jr::text},
        {"sales_model", &R::sales_model, jr::text},
        {"ecid", &R::ecid, jr::text},
        {"udid", &R::udid, jr::text},
        {"jailbreak_status", &R::jailbreak_status, jr::text},
        {"activation_status", &R::activation_status, jr::text},
        {"id_lock_status", &R::id_lock_status, jr::text},
        {"sales_region", &R::sales_region, jr::text},
        {"read_time", &R::read_time, jr::text},
    };
    return read_api_record(v, "ReadPhoneRequest", f);
}

ReadResult<QueryInboundRecordRequest> read_query_inbound_record_request(const json& v) {
    using R = QueryInboundRecordRequest;
    static const Fields<R> f = {
        {"keyword", &R::keyword, jr::text},
        {"bt", &R::bt, jr::text},
        {"et", &R::et, jr::text},
        {"page", &R::page, jr::i32},
        {"page_size", &R::page_size, jr::i32},
    };
    return read_api_record(v, "QueryInboundRecordRequest", f);
}

ReadResult<InboundItem> read_inbound_item(const json& v) {
    return read_api_record(v, "InboundItem", inbound_item_fields());
}

ReadResult<std::vector<InboundItem>> read_inbound_item_list(const json& v) {
    // The value goes straight to list_of, with no enclosing record or struct name.
    return jr::message_only(jr::list_of(read_inbound_item)(v));
}

ReadResult<LoginRequest> read_login_request(const json& v) {
    static const Fields<LoginRequest> f = {
        {"username", &LoginRequest::username, jr::text},
        {"password", &LoginRequest::password, jr::text},
    };
    return read_api_record(v, "LoginRequest", f);
}

ReadResult<DeviceStockInfo> read_device_stock_info(const json& v) {
    using R = DeviceStockInfo;
    static const Fields<R> f = {
        {"deviceName", &R::deviceName, jr::text},
        {"serialNumber", &R::serialNumber, jr::text},
        {"imei", &R::imei, jr::text},
        {"modelNumber", &R::modelNumber, jr::text},
        {"productType", &R::productType, jr::text},
        {"productVersion", &R::productVersion, jr::text},
        {"color", &R::color, jr::text},
        {"storage", &R::storage, jr::text},
        {"batteryHealth", &R::batteryHealth, jr::i32},
        {"cycleCount", &R::cycleCount, jr::i32},
        {"saleArea", &R::saleArea, jr::text},
    };
    return read_api_record(v, "DeviceStockInfo", f);
}

ReadResult<StockRequest> read_stock_request(const json& v) {
    using R = StockRequest;
    // deviceInfo is read as a nested record with its own table; peerPrice and salePrice are the
    // only Optional fields.
    static const Fields<R> f = {
        {"deviceId", &R::deviceId, jr::text},
        {"deviceInfo", &R::deviceInfo, read_device_stock_info},
        {"condition", &R::condition, jr::text},
        {"purchaseCost", &R::purchaseCost, jr::i32},
        {"peerPrice", &R::peerPrice, jr::nullable(jr::i32), Optional},
        {"salePrice", &R::salePrice, jr::nullable(jr::i32), Optional},
    };
    return read_api_record(v, "StockRequest", f);
}

ReadResult<InboundRecord> read_inbound_record(const json& v) {
    return read_api_record(v, "InboundRecord", inbound_record_fields());
}
ReadResult<QueryInboundRecordData> read_query_inbound_record_data(const json& v) {
    return read_api_record(v, "QueryInboundRecordData", query_inbound_record_data_fields());
}
ReadResult<QueryInboundRecordResponse> read_query_inbound_record_response(const json& v) {
    return read_api_record(v, "QueryInboundRecordResponse", query_inbound_record_response_fields());
}

// out.data starts as an empty page, so a non-object document yields code 0, msg "" and an empty
// page. So does an object whose data is missing or null.
QueryInboundRecordResponse lenient_query_inbound_record_response(const json& doc) {
    QueryInboundRecordResponse out;
    out.data = QueryInboundRecordData{};
    if (!doc.is_object()) return out;
    // is_number_integer holds for signed and unsigned JSON integers alike; floats and other types
    // leave code at 0.
    if (auto it = doc.find("code"); it != doc.end() && it->is_number_integer()) {
        bool in_range = true;
        std::int64_t c = 0;
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            // Unsigned values above the signed 64-bit maximum are not wrapped: code stays 0.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                in_range = false;
            else
                c = static_cast<std::int64_t>(u);
        } else {
            c = it->get<std::int64_t>();
        }
        // Keeps the low 32 bits through unsigned casts: 4294967297 gives 1, 2147483648 gives
        // -2147483648, and -1 stays -1.
        if (in_range) out.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(c)));
    }
    // A non-string msg is ignored instead of failing the answer.
    if (auto it = doc.find("msg"); it != doc.end() && it->is_string()) out.msg = it->get<std::string>();
    if (auto it = doc.find("data"); it != doc.end() && !it->is_null()) {
        auto page = read_query_inbound_record_data(*it);
        // A page that fails the strict reader leaves data as none, unlike the empty page used when
        // data is absent or null.
        if (page)
            out.data = std::move(*page);
        else
            out.data.reset();
    }
    return out;
}

// ------------------------------------------------------------------------------------------------
// Writers

ojson to_ordered(const VerifyData& r) { return jr::write_record(r, verify_data_fields()); }
// Table writers reuse the reader tables, so members are written with the same keys in table order.
ojson to_ordered(const ReadPhoneData& r) { return jr::write_record(r, read_phone_data_fields()); }
ojson to_ordered(const InboundResponseData& r) { return jr::write_record(r, inbound_response_data_fields()); }
ojson to_ordered(const SendSmsResponse& r) { return jr::write_record(r, send_sms_response_fields()); }
// Also writes VerifyResponse, RemoveResponse and QueryConditionResponse through their
// GenericResponse base.
ojson to_ordered(const GenericResponse& r) { return jr::write_record(r, generic_response_fields()); }
ojson to_ordered(const ReadPhoneResponse& r) { return jr::write_record(r, read_phone_response_fields()); }
ojson to_ordered(const InboundResponse& r) { return jr::write_record(r, inbound_response_fields()); }
ojson to_ordered(const InboundItem& r) { return jr::write_record(r, inbound_item_fields()); }
ojson to_ordered(const InboundRecord& r) { return jr::write_record(r, inbound_record_fields()); }
ojson to_ordered(const QueryInboundRecordData& r) { return jr::write_record(r, query_inbound_record_data_fields()); }
ojson to_ordered(const QueryInboundRecordResponse& r) {
    return jr::write_record(r, query_inbound_record_response_fields());
}

// Local answers have no tables; ordered_json keeps insertion order, so members come out in the
// order assigned here.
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
    // An empty user_info is left out entirely, not written as null.
    if (r.user_info) o["user_info"] = to_ordered(*r.user_info);
    return o;
}

ojson to_ordered(const StockResponse& r) {
    ojson o = ojson::object();
    o["success"] = r.success;
    o["message"] = r.message;
    // Likewise stock_id is omitted when empty.
    if (r.stock_id) o["stock_id"] = *r.stock_id;
    return o;
}

// Each element is written with the InboundItem table; an empty vector gives an empty array.
std::string write_inbound_item_list(const std::vector<InboundItem>& items) {
    ojson list = ojson::array();
    for (const auto& it : items) list.push_back(to_ordered(it));
    return dump_compact(list);
}

}  // namespace brindova

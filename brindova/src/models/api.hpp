#pragma once
// Records exchanged with the intake web service and the web UI: the service's answer envelopes, the
// login data, the local answers, the command argument records and the intake record list.
//
// Reading is strict: an object whose members are taken in ascending key order, exact keys, texts only
// from JSON strings, 32/64-bit integers only from JSON integers in range, every field required unless
// optional. A record may also come as an array of its field values in field order (one element per
// field: "invalid length N, expected struct X with M elements" when short, "… expected fewer elements in
// array" when long). Failure reasons follow one wording ("invalid type: {met}, expected {exp}", "invalid value:
// integer `N`, expected i32", "missing field `k`"). Writing is compact JSON with members in declared
// order; generic values keep their own (ascending) key order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_record.hpp"

namespace brindova {

// ---------------------------------------------------------------- answer records (service → UI)

struct VerifyData {
    std::int64_t expire_time = 0;
    std::string nick_name;
    std::string token;
};

struct ReadPhoneData {
    std::string id;
    std::int32_t state = 0;
};

struct InboundResponseData {
    std::int32_t suc_total = 0;
};

struct SendSmsResponse {
    std::int32_t code = 0;
    nlohmann::json data;  // key required, null allowed
    std::string msg;
};

// Verify, Remove and QueryCondition answer a generic optional `data`.
struct GenericResponse {
    std::int32_t code = 0;
    std::optional<nlohmann::json> data;
    std::string msg;
};
struct VerifyResponse : GenericResponse {};
struct RemoveResponse : GenericResponse {};
struct QueryConditionResponse : GenericResponse {};

struct ReadPhoneResponse {
    std::int32_t code = 0;
    std::optional<ReadPhoneData> data;
    std::string msg;
};

struct InboundResponse {
    std::int32_t code = 0;
    std::optional<InboundResponseData> data;
    std::string msg;
};

// Local answers (only written).
struct UserInfo {
    std::string id;
    std::string username;
    std::string display_name;
};

struct LoginResponse {
    bool success = false;
    std::string token;
    std::string message;
    std::optional<UserInfo> user_info;
};

struct StockResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> stock_id;
};

// ---------------------------------------------------------------- argument records (UI → command)

struct ReadPhoneRequest {
    std::string sku_id, serial_number, imei1, model_type, system_version, battery_health, charge_count, sales_model,
        ecid, udid, jailbreak_status, activation_status, id_lock_status, sales_region, read_time;
};

struct QueryInboundRecordRequest {
    std::string keyword;
    std::string bt;
    std::string et;
    std::int32_t page = 0;
    std::int32_t page_size = 0;
};

struct InboundItem {
    std::string id;
    std::int32_t condition = 0;
    std::int32_t purchase_cost = 0;
    std::int32_t market_price = 0;
    std::int32_t sale_price = 0;
};

struct InboundRequest {
    std::vector<InboundItem> req_list;
};

struct LoginRequest {
    std::string username;
    std::string password;
};

struct DeviceStockInfo {
    std::string deviceName, serialNumber, imei, modelNumber, productType, productVersion, color, storage;
    std::int32_t batteryHealth = 0;
    std::int32_t cycleCount = 0;
    std::string saleArea;
};

struct StockRequest {
    std::string deviceId;
    DeviceStockInfo deviceInfo;
    std::string condition;
    std::int32_t purchaseCost = 0;
    std::optional<std::int32_t> peerPrice;
    std::optional<std::int32_t> salePrice;
};

// ---------------------------------------------------------------- intake record list

struct InboundRecord {
    std::string id, create_date, update_date, lurmo_user_id, sku_id, serial_number, imei1, model_type, system_version,
        battery_health, charge_count, sales_model, production_date, ecid, udid, jailbreak_status, activation_status,
        id_lock_status, icloud_status, warranty_period, sales_region, cpu_info, wifi_info;
    std::int32_t condition = 0;
    std::int32_t purchase_cost = 0;
    std::int32_t market_price = 0;
    std::int32_t sale_price = 0;
    std::int32_t state = 0;
    std::string read_time, inbound_time, product_name, color, storage, condition_cn;
};

struct QueryInboundRecordData {
    std::vector<InboundRecord> list;
    std::int32_t total = 0;
};

struct QueryInboundRecordResponse {
    std::int32_t code = 0;
    std::optional<QueryInboundRecordData> data;
    std::string msg;
};

// ---------------------------------------------------------------- readers

ReadResult<VerifyData> read_verify_data(const nlohmann::json& v);
ReadResult<ReadPhoneData> read_read_phone_data(const nlohmann::json& v);
ReadResult<InboundResponseData> read_inbound_response_data(const nlohmann::json& v);
ReadResult<SendSmsResponse> read_send_sms_response(const nlohmann::json& v);
ReadResult<VerifyResponse> read_verify_response(const nlohmann::json& v);
ReadResult<RemoveResponse> read_remove_response(const nlohmann::json& v);
ReadResult<QueryConditionResponse> read_query_condition_response(const nlohmann::json& v);
ReadResult<ReadPhoneResponse> read_read_phone_response(const nlohmann::json& v);
ReadResult<InboundResponse> read_inbound_response(const nlohmann::json& v);

ReadResult<ReadPhoneRequest> read_read_phone_request(const nlohmann::json& v);
ReadResult<QueryInboundRecordRequest> read_query_inbound_record_request(const nlohmann::json& v);
ReadResult<InboundItem> read_inbound_item(const nlohmann::json& v);
ReadResult<std::vector<InboundItem>> read_inbound_item_list(const nlohmann::json& v);
ReadResult<LoginRequest> read_login_request(const nlohmann::json& v);
ReadResult<DeviceStockInfo> read_device_stock_info(const nlohmann::json& v);
ReadResult<StockRequest> read_stock_request(const nlohmann::json& v);

ReadResult<InboundRecord> read_inbound_record(const nlohmann::json& v);
ReadResult<QueryInboundRecordData> read_query_inbound_record_data(const nlohmann::json& v);
ReadResult<QueryInboundRecordResponse> read_query_inbound_record_response(const nlohmann::json& v);

// The QueryInboundRecord envelope rebuilt leniently from any parsed answer: `code` from an integer in
// the signed 64-bit range cut to its low 32 bits (else 0), `msg` from a string (else ""), `data` an
// empty page when absent or null, none when it does not read as a page.
QueryInboundRecordResponse lenient_query_inbound_record_response(const nlohmann::json& doc);

// ---------------------------------------------------------------- writers (declared order)

nlohmann::ordered_json to_ordered(const VerifyData& r);
nlohmann::ordered_json to_ordered(const ReadPhoneData& r);
nlohmann::ordered_json to_ordered(const InboundResponseData& r);
nlohmann::ordered_json to_ordered(const SendSmsResponse& r);
nlohmann::ordered_json to_ordered(const GenericResponse& r);
nlohmann::ordered_json to_ordered(const ReadPhoneResponse& r);
nlohmann::ordered_json to_ordered(const InboundResponse& r);
nlohmann::ordered_json to_ordered(const UserInfo& r);
nlohmann::ordered_json to_ordered(const LoginResponse& r);
nlohmann::ordered_json to_ordered(const StockResponse& r);
nlohmann::ordered_json to_ordered(const InboundItem& r);
nlohmann::ordered_json to_ordered(const InboundRecord& r);
nlohmann::ordered_json to_ordered(const QueryInboundRecordData& r);
nlohmann::ordered_json to_ordered(const QueryInboundRecordResponse& r);

// Compact JSON text of a record.
template <class R>
std::string write_json(const R& r) {
    return dump_compact(to_ordered(r));
}

// The `req_list` form value: "[" items "," … "]", each item {id,condition,purchase_cost,market_price,sale_price}.
std::string write_inbound_item_list(const std::vector<InboundItem>& items);

}  // namespace brindova

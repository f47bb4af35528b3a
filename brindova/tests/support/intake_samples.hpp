#pragma once
// Sample values of the intake service's records, shared by the models' and the commands' tests.

namespace intake_test {

// The intake record's 29 text keys (its five integer keys are condition, purchase_cost, market_price,
// sale_price and state).
inline constexpr const char* kInboundRecordTextKeys[] = {"id",
                                                         "create_date",
                                                         "update_date",
                                                         "lurmo_user_id",
                                                         "sku_id",
                                                         "serial_number",
                                                         "imei1",
                                                         "model_type",
                                                         "system_version",
                                                         "battery_health",
                                                         "charge_count",
                                                         "sales_model",
                                                         "production_date",
                                                         "ecid",
                                                         "udid",
                                                         "jailbreak_status",
                                                         "activation_status",
                                                         "id_lock_status",
                                                         "icloud_status",
                                                         "warranty_period",
                                                         "sales_region",
                                                         "cpu_info",
                                                         "wifi_info",
                                                         "read_time",
                                                         "inbound_time",
                                                         "product_name",
                                                         "color",
                                                         "storage",
                                                         "condition_cn"};

}  // namespace intake_test

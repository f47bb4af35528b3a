import type { InboundRecord } from '../../src/lib/types';

export function record(over: Partial<InboundRecord> = {}): InboundRecord {
  return {
    id: 'R1', create_date: '', update_date: '', lurmo_user_id: '', sku_id: 'SKU1', serial_number: 'SN1',
    imei1: 'I1', model_type: 'iPhone14,2', system_version: '17.5', battery_health: '87', charge_count: '120',
    sales_model: 'MLTE3', production_date: '', ecid: '0x1', udid: 'U1', jailbreak_status: 'false',
    activation_status: '已激活', id_lock_status: '无锁', icloud_status: '', warranty_period: '', sales_region: 'CH',
    cpu_info: '', wifi_info: '', condition: 0, purchase_cost: 0, market_price: 0, sale_price: 0, state: 0,
    read_time: '2025-03-01 09:00:00', inbound_time: '', product_name: 'iPhone 13 Pro', color: '远峰蓝',
    storage: '256GB', condition_cn: '', ...over,
  };
}

// Records exchanged with the native side.

export interface DeviceInfo {
  udid: string;
  deviceName: string;
  productType: string;
  modelName: string;
  serialNumber: string;
  imei?: string;
  imei2?: string;
  meid?: string;
  modelNumber?: string;
  ecid?: string;
  productVersion?: string;
  buildVersion?: string;
  activationState?: string;
  passcodeEnabled?: boolean;
  isJailbroken?: boolean;
  colorCn?: string;
  colorEn?: string;
  storage?: string;
  aNumber?: string;
  skuid?: string;
  idLock?: string;
  saleArea?: string;
  lastSeen?: string;
}

export interface BatteryInfo {
  currentCapacity?: number;
  designCapacity?: number;
  fullChargeCapacity?: number;
  healthPercentage?: number;
  cycleCount?: number;
  isCharging?: boolean;
  chargingState?: string;
  externalConnected?: boolean;
}

export interface Device {
  deviceInfo: DeviceInfo;
  batteryInfo?: BatteryInfo | null;
}

export interface DeviceList {
  devices?: Device[];
}

export interface DeviceEvent {
  eventType: string;
  timestamp?: string;
  data?: {
    udid?: string;
    deviceName?: string;
    productType?: string;
    modelName?: string;
    serialNumber?: string;
  };
}

export interface Envelope<T> {
  code: number;
  data?: T | null;
  msg: string;
}

export interface VerifyData {
  token?: string;
  nick_name?: string;
  expire_time?: number;
  shop_qr?: string;
  shop_name?: string;
  [key: string]: unknown;
}

export interface ReadPhoneRequest {
  sku_id: string;
  serial_number: string;
  imei1: string;
  model_type: string;
  system_version: string;
  battery_health: string;
  charge_count: string;
  sales_model: string;
  ecid: string;
  udid: string;
  jailbreak_status: string;
  activation_status: string;
  id_lock_status: string;
  sales_region: string;
  read_time: string;
}

export interface ReadPhoneData {
  id: string;
  state: number;
}

export interface QueryInboundRecordRequest {
  keyword: string;
  bt: string;
  et: string;
  page: number;
  page_size: number;
}

export interface InboundRecord {
  id: string;
  create_date: string;
  update_date: string;
  lurmo_user_id: string;
  sku_id: string;
  serial_number: string;
  imei1: string;
  model_type: string;
  system_version: string;
  battery_health: string;
  charge_count: string;
  sales_model: string;
  production_date: string;
  ecid: string;
  udid: string;
  jailbreak_status: string;
  activation_status: string;
  id_lock_status: string;
  icloud_status: string;
  warranty_period: string;
  sales_region: string;
  cpu_info: string;
  wifi_info: string;
  condition: number;
  purchase_cost: number;
  market_price: number;
  sale_price: number;
  state: number;
  read_time: string;
  inbound_time: string;
  product_name: string;
  color: string;
  storage: string;
  condition_cn: string;
}

export interface QueryInboundRecordData {
  list?: InboundRecord[];
  total?: number;
}

export interface InboundItem {
  id: string;
  condition: number;
  purchase_cost: number;
  market_price: number;
  sale_price: number;
}

export interface InboundData {
  suc_total: number;
}

export interface AmsStatus {
  installed: boolean;
  service_running: boolean;
}

// What the page shows.

/** The three pages of the window. */
export type Page = 'login' | 'landing' | 'main';

import type { Device, ReadPhoneRequest } from './types';
import { formatDateTime } from './time';

export function mapActivationStatus(value: string | undefined): string {
  if (value === '已激活' || value === '未激活') return value;
  if (value === 'Activated') return '已激活';
  return '未激活';
}

export function mapIdLockStatus(value: string | undefined): string {
  if (value === '有锁' || value === '无锁') return value;
  if (value === 'Activated') return '有锁';
  return '无锁';
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** A battery figure as decimal text; empty when 0 or missing. */
export function figure(v: unknown): string {
  if (typeof v !== 'number' || !Number.isFinite(v) || v === 0) return '';
  return String(v);
}

/** A phone whose identity could not be read (still untrusted or locked). */
export function lacksIdentity(device: Device): boolean {
  const info = device.deviceInfo ?? ({} as Device['deviceInfo']);
  return text(info.serialNumber) === '' && text(info.imei) === '' && text(info.productType) === '';
}

export function buildReadPhoneRequest(device: Device, now: Date = new Date()): ReadPhoneRequest {
  const info = device.deviceInfo ?? ({} as Device['deviceInfo']);
  const battery = device.batteryInfo ?? {};
  return {
    sku_id: text(info.skuid),
    serial_number: text(info.serialNumber),
    imei1: text(info.imei),
    model_type: text(info.productType),
    system_version: text(info.productVersion),
    battery_health: figure(battery.healthPercentage),
    charge_count: figure(battery.cycleCount),
    sales_model: text(info.modelNumber),
    ecid: text(info.ecid),
    udid: text(info.udid),
    jailbreak_status: info.isJailbroken === true ? 'true' : 'false',
    activation_status: mapActivationStatus(info.activationState),
    id_lock_status: mapIdLockStatus(info.idLock),
    sales_region: text(info.saleArea),
    read_time: formatDateTime(now),
  };
}

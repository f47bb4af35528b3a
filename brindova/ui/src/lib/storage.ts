// Local storage of the page, with failures logged instead of thrown.
export const KEY_AUTH = 'auth_data';
export const KEY_PAGE = 'app_current_page';
export const KEY_DEVICES = 'app_devices_state';
export const KEY_DONT_SHOW = 'dontShowDeviceModal';

export function getItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    console.error(`读取本地存储失败 (${key}):`, e);
    return null;
  }
}

/** Answers whether the write succeeded. */
export function setItem(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (e) {
    console.error(`写入本地存储失败 (${key}):`, e);
    return false;
  }
}

export function removeItem(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch (e) {
    console.error(`删除本地存储失败 (${key}):`, e);
  }
}

export function clearAll(): void {
  try {
    window.localStorage.clear();
  } catch (e) {
    console.error('清空本地存储失败:', e);
  }
}

import { invoke } from '../native';
import { PageError } from './errors';
import { KEY_AUTH, getItem, removeItem } from './storage';
import { nowSeconds } from './time';

/** The page's cached login. The token is never part of it. */
export interface CachedLogin {
  nick_name: string;
  expire_time: number;
  login_time: number;
  shop_qr?: string;
  shop_name?: string;
}

export function isExpired(login: CachedLogin, now: number = nowSeconds()): boolean {
  return !(now - login.login_time < login.expire_time);
}

/** The cached login while it is valid; an expired one is removed. */
export function loadTokenFromCache(now: number = nowSeconds()): CachedLogin | null {
  const raw = getItem(KEY_AUTH);
  if (raw === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch (e) {
    console.error('从缓存读取 token 失败:', e);
    return null;
  }
  if (!parsed || typeof parsed !== 'object') {
    console.error('从缓存读取 token 失败:', '格式错误');
    return null;
  }
  const login = parsed as CachedLogin;
  if (typeof login.expire_time !== 'number' || typeof login.login_time !== 'number' || isExpired(login, now)) {
    removeItem(KEY_AUTH);
    return null;
  }
  return login;
}

/** Expiry moment of a cached login, in milliseconds since 1970. */
export function expiryMillis(login: CachedLogin): number {
  return (login.login_time + login.expire_time) * 1000;
}

export function clearTokenCache(): void {
  try {
    window.localStorage.removeItem(KEY_AUTH);
  } catch (e) {
    console.error('清除 token 缓存失败:', e);
  }
}

let nativeLogout: Promise<void> = Promise.resolve();

/**
 * Ends the native side of a login: the login file, the tool's stored token and its running daemon. The
 * steps run in order; a failed step is logged and the next one still runs. The next `handleLogin` waits
 * for this to finish.
 */
export function endNativeLogin(): Promise<void> {
  const steps: Array<[string, () => Promise<unknown>]> = [
    ['⚠️ 退出原生登录失败:', () => invoke('logout')],
    ['⚠️ 清除 devprobe token 失败:', () => invoke('set_devprobe_token', { token: '' })],
    ['⚠️ 重置守护进程客户端失败:', () => invoke('reset_daemon_client')],
  ];
  nativeLogout = nativeLogout.then(async () => {
    for (const [label, step] of steps) {
      try {
        await step();
      } catch (e) {
        console.warn(label, e);
      }
    }
  });
  return nativeLogout;
}

const nonEmptyText = (v: unknown): v is string => typeof v === 'string' && v !== '';

/**
 * Logs in with the SMS code: verifies, stores the page's copy of the login, hands the token to the tool
 * and drops the running daemon client so the next one carries the new login. Answers the nick name.
 */
export async function handleLogin(mobile: string, code: string): Promise<string> {
  // A logout's native clean-up still running must not clear the login made now.
  await nativeLogout;
  const answer = await invoke('verify_login', { mobile, code });
  const data = answer?.data;
  if (
    !data ||
    typeof data !== 'object' ||
    !nonEmptyText(data.token) ||
    !nonEmptyText(data.nick_name) ||
    typeof data.expire_time !== 'number' ||
    data.expire_time === 0
  ) {
    throw new PageError('登录数据格式错误');
  }
  const cached: CachedLogin = {
    nick_name: data.nick_name,
    expire_time: data.expire_time,
    login_time: nowSeconds(),
  };
  if (typeof data.shop_qr === 'string') cached.shop_qr = data.shop_qr;
  if (typeof data.shop_name === 'string') cached.shop_name = data.shop_name;
  try {
    window.localStorage.setItem(KEY_AUTH, JSON.stringify(cached));
  } catch (e) {
    // The page shows pages by this copy, so a login it cannot keep is no login.
    console.error('保存 token 到缓存失败:', e);
    throw new PageError('保存登录信息失败');
  }
  try {
    await invoke('set_devprobe_token', { token: data.token });
  } catch (e) {
    console.warn('⚠️ 更新 devprobe token 失败:', e);
  }
  try {
    await invoke('reset_daemon_client');
  } catch (e) {
    console.warn('⚠️ 重置守护进程客户端失败:', e);
  }
  return data.nick_name;
}

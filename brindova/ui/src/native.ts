// The one module that reaches native code. The shell provides `window.__BRINDOVA__` in the page; this
// module only forwards to it and never touches it at import time.
import type {
  AmsStatus,
  Device,
  DeviceEvent,
  DeviceList,
  Envelope,
  InboundData,
  InboundItem,
  QueryInboundRecordData,
  QueryInboundRecordRequest,
  ReadPhoneData,
  ReadPhoneRequest,
  VerifyData,
} from './lib/types';

type NoArgs = Record<string, never>;

/** The native commands the page calls: exact argument keys and answers. */
export interface Commands {
  detect_devices: { args: NoArgs; result: DeviceList };
  detect_devices_with_refresh: { args: NoArgs; result: DeviceList };
  get_device_battery: { args: { udid: string }; result: Device };
  reset_daemon_client: { args: NoArgs; result: null };
  start_daemon_watch: { args: NoArgs; result: null };
  get_system_architecture: { args: NoArgs; result: string };
  check_apple_mobile_device_support: { args: NoArgs; result: AmsStatus };
  start_apple_mobile_device_service: { args: NoArgs; result: string };
  download_and_install_ams: { args: NoArgs; result: string };
  set_devprobe_token: { args: { token: string }; result: null };
  send_sms_code: { args: { mobile: string }; result: Envelope<unknown> };
  verify_login: { args: { mobile: string; code: string }; result: Envelope<VerifyData> };
  logout: { args: NoArgs; result: null };
  read_phone: { args: { request: ReadPhoneRequest }; result: Envelope<ReadPhoneData> };
  query_inbound_record: {
    args: { request: QueryInboundRecordRequest };
    result: Envelope<QueryInboundRecordData>;
  };
  inbound: { args: { reqList: InboundItem[] }; result: Envelope<InboundData> };
  query_condition: { args: NoArgs; result: Envelope<{ condition?: Record<string, string> }> };
  remove: { args: { ids: string }; result: Envelope<unknown> };
}

export type CommandName = keyof Commands;

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export interface Events {
  'device-event': DeviceEvent;
}

/** The page-side API the shell (or a test's fake) installs. */
export interface PageBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: NativeEvent<unknown>) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __BRINDOVA__?: PageBridge;
  }
}

export const NO_BRIDGE_TEXT = '本地桥接不可用：请在 Brindova 程序中打开此页面';

function bridge(): PageBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const b = window.__BRINDOVA__;
  if (b && typeof b.invoke === 'function' && typeof b.listen === 'function') return b;
  return undefined;
}

/** Turns whatever a rejected call carried into the failure text. */
export function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const m = (reason as { message: unknown }).message;
    if (typeof m === 'string') return m;
  }
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

/** Calls a native command; rejects with the failure text (a plain string). */
export function invoke<K extends CommandName>(
  command: K,
  ...rest: Commands[K]['args'] extends NoArgs ? [args?: NoArgs] : [args: Commands[K]['args']]
): Promise<Commands[K]['result']> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE_TEXT);
  const args = (rest[0] ?? {}) as Record<string, unknown>;
  let answer: Promise<unknown>;
  try {
    answer = Promise.resolve(b.invoke(command, args));
  } catch (e) {
    return Promise.reject(failureText(e));
  }
  return answer.then(
    (v) => v as Commands[K]['result'],
    (e: unknown) => Promise.reject(failureText(e)),
  );
}

/** Subscribes to a named native event; answers the release operation. */
export function listen<E extends keyof Events>(
  event: E,
  handler: (event: NativeEvent<Events[E]>) => void,
): Promise<() => void> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE_TEXT);
  try {
    return Promise.resolve(
      b.listen(event, (e) => handler(e as NativeEvent<Events[E]>)),
    ).catch((e: unknown) => Promise.reject(failureText(e)));
  } catch (e) {
    return Promise.reject(failureText(e));
  }
}

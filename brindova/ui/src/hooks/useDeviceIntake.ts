import { useCallback, useEffect, useMemo, useRef } from 'react';
import { invoke, listen } from '../native';
import type { Device, DeviceEvent, InboundRecord, Page } from '../lib/types';
import { loadTokenFromCache } from '../lib/auth';
import { PageError, failureMessage } from '../lib/errors';
import { buildReadPhoneRequest, lacksIdentity } from '../lib/readPhone';
import { KEY_DEVICES, getItem, removeItem, setItem } from '../lib/storage';
import type { ToastActions } from './useToasts';
import type { RecordListAccess } from './useRecordList';
import { useLiveState } from './useLiveState';
import { useMounted } from './useMounted';

/**
 * What the intake needs of the page around it. Made once: the watcher's subscription and the handlers
 * it calls are made from it, so it must keep its identity (and so must each of its functions).
 */
export interface IntakeHost {
  notify: ToastActions;
  /** The page as it is now, also between a change and the render that shows it. */
  currentPage(): Page;
  /** A read was answered with state 0 while the page was "landing": the page moves on to "main". */
  onLandingRead(): void;
  records: Pick<RecordListAccess, 'refresh' | 'lastRefreshed'>;
  selectRecord(record: InboundRecord | null): void;
}

export interface DeviceIntake {
  /** The phones of the last detection. */
  devices: Device[];
  /** Starts the daemon's watch and subscribes to its events, unless a start runs or a subscription is held. */
  startWatching(): Promise<void>;
  /** Releases the subscription; the daemon and a start still in flight go on. */
  stopWatching(): void;
  /** The first detection of a start: reads the phones that are new to this login. */
  initialDetect(): Promise<void>;
  /** Makes the phones read again by the next trigger (their record was removed or stocked). */
  removeProcessed(udids: string[]): void;
  /** The login ended: the phone list empties, and reads and detections still running change nothing more. */
  endSession(): void;
  /** Empties the phone list. */
  clearDevices(): void;
}

/**
 * One login's intake. A session that has ended is never used again: work started under it checks
 * `ended` when it resumes and then changes nothing, and its sets neither block nor mark anything in the
 * next session.
 */
interface Session {
  ended: boolean;
  /** Phones read successfully under this login. */
  processed: Set<string>;
  /** Phones whose read runs now: another trigger does not read them again. */
  reading: Set<string>;
}

const newSession = (): Session => ({ ended: false, processed: new Set(), reading: new Set() });

/** What a read started under a login that has since ended fails with; it shows nothing. */
class SessionEnded extends Error {
  constructor() {
    super('登录已结束，忽略此前的设备操作');
  }
}

function savedDevices(): Device[] {
  const raw = getItem(KEY_DEVICES);
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? (parsed as Device[]) : [];
  } catch {
    return [];
  }
}

const udidOf = (d: Device): string => (typeof d?.deviceInfo?.udid === 'string' ? d.deviceInfo.udid : '');
const devicesOf = (answer: { devices?: Device[] } | null | undefined): Device[] =>
  Array.isArray(answer?.devices) ? answer!.devices! : [];

/**
 * Phone intake while a login lasts: watches the daemon's attach and detach events, keeps the detected
 * phone list (saved in local storage), and reads each phone into the intake service once per login.
 * Reads of several phones run at the same time; a phone is not read while its read runs, after it was
 * read, or while its identity cannot be read (untrusted, locked).
 */
export function useDeviceIntake(host: IntakeHost): DeviceIntake {
  const [devices, setDeviceList, currentDevices] = useLiveState(savedDevices);
  const session = useRef<Session>(newSession());
  const watcher = useRef<{ inFlight: boolean; release: (() => void) | null }>({ inFlight: false, release: null });
  const mounted = useMounted();

  const setDevices = useCallback(
    (list: Device[]) => {
      setDeviceList(list);
      if (list.length > 0) setItem(KEY_DEVICES, JSON.stringify(list));
      else removeItem(KEY_DEVICES);
    },
    [setDeviceList],
  );

  // ---- reading one phone ----------------------------------------------------------------------------
  const readDevice = useCallback(
    async (device: Device, s: Session): Promise<string> => {
      let inUse = device;
      if (!device.batteryInfo || !device.batteryInfo.healthPercentage) {
        try {
          const answered = await invoke('get_device_battery', { udid: udidOf(device) });
          inUse = {
            deviceInfo: answered?.deviceInfo ?? device.deviceInfo,
            batteryInfo: answered?.batteryInfo ?? device.batteryInfo,
          };
        } catch (e) {
          console.warn('[read_phone] 获取电池信息失败，使用默认值:', e);
        }
        if (s.ended) throw new SessionEnded();
      }
      try {
        const answer = await invoke('read_phone', { request: buildReadPhoneRequest(inUse) });
        if (s.ended) throw new SessionEnded();
        if (!answer || answer.code !== 0 || !answer.data) {
          throw new PageError(answer?.msg || '无法读取请联系管理员');
        }
        const data = answer.data;
        const list = await host.records.refresh();
        if (s.ended) throw new SessionEnded();
        if (data.id) host.selectRecord(list.find((r) => r.id === data.id) ?? null);
        if (host.currentPage() === 'landing' && data.state === 0) host.onLandingRead();
        if (data.state === 1 || data.state === 2) {
          host.notify.warning(`检测设备${device.deviceInfo?.deviceName ?? ''}已入库`);
        }
        s.processed.add(udidOf(device));
        return data.id;
      } catch (e) {
        if (!(e instanceof SessionEnded) && !s.ended) host.notify.error(failureMessage(e));
        throw e;
      }
    },
    [host],
  );

  /** Starts a read unless the phone is processed, being read, or has no identity yet. */
  const readIfNeeded = useCallback(
    (device: Device, s: Session): Promise<string> | null => {
      const udid = udidOf(device);
      if (udid === '' || s.processed.has(udid) || s.reading.has(udid)) return null;
      if (lacksIdentity(device)) {
        console.warn('[read_phone] 设备身份信息未读取到（可能未信任此电脑或已锁屏），稍后重试:', udid);
        return null;
      }
      s.reading.add(udid);
      return readDevice(device, s).finally(() => s.reading.delete(udid));
    },
    [readDevice],
  );

  // ---- device events ---------------------------------------------------------------------------------
  const onDeviceAttached = useCallback(
    async (event: DeviceEvent) => {
      const s = session.current;
      const data = event.data ?? {};
      host.notify.info('检测到设备: ' + (data.deviceName || data.udid || ''));
      let list: Device[];
      try {
        list = devicesOf(await invoke('detect_devices_with_refresh'));
      } catch (e) {
        console.error('[设备事件] 设备检测失败:', e);
        return;
      }
      if (s.ended) return;
      setDevices(list);
      for (const d of list) {
        readIfNeeded(d, s)?.catch((e) => console.error('[read_phone] 读取失败:', e));
      }
    },
    [host, setDevices, readIfNeeded],
  );

  const onDeviceDetached = useCallback(
    async (event: DeviceEvent) => {
      const s = session.current;
      const data = event.data ?? {};
      const udid = data.udid ?? '';
      if (!data.deviceName && !data.modelName && currentDevices().length > 0) {
        await new Promise((r) => setTimeout(r, 1000));
        try {
          const list = devicesOf(await invoke('detect_devices_with_refresh'));
          if (s.ended) return;
          if (list.some((d) => udidOf(d) === udid)) {
            setDevices(list);
            return;
          }
        } catch (e) {
          console.error('[设备事件] 延迟确认失败:', e);
        }
        if (s.ended) return;
      }
      const known = currentDevices().find((d) => udidOf(d) === udid);
      const name = data.deviceName || known?.deviceInfo?.deviceName || udid;
      host.notify.info('设备已断开: ' + name);
      s.processed.delete(udid);
      try {
        const list = devicesOf(await invoke('detect_devices_with_refresh'));
        if (!s.ended) setDevices(list);
      } catch (e) {
        console.error('[设备事件] 设备检测失败:', e);
      }
    },
    [host, currentDevices, setDevices],
  );

  // ---- watching --------------------------------------------------------------------------------------
  const stopWatching = useCallback(() => {
    const w = watcher.current;
    const release = w.release;
    w.release = null;
    if (release) {
      try {
        release();
      } catch (e) {
        console.error('[设备监听] 取消监听失败:', e);
      }
    }
  }, []);

  const startWatching = useCallback(async () => {
    const w = watcher.current;
    if (w.inFlight || w.release) return;
    w.inFlight = true;
    try {
      await invoke('start_daemon_watch');
      const release = await listen('device-event', (e) => {
        const payload = e?.payload;
        if (!payload) return;
        if (payload.eventType === 'device_attached') void onDeviceAttached(payload);
        else if (payload.eventType === 'device_detached') void onDeviceDetached(payload);
      });
      if (!mounted.current || (host.currentPage() === 'login' && !loadTokenFromCache())) {
        // Logged out (or the page went away) while the start was in flight.
        release();
      } else {
        w.release = release;
      }
    } catch (e) {
      console.error('[设备监听] 启动失败:', e);
    } finally {
      w.inFlight = false;
    }
  }, [host, mounted, onDeviceAttached, onDeviceDetached]);

  // The subscription goes with the page.
  useEffect(() => stopWatching, [stopWatching]);

  // ---- first detection -------------------------------------------------------------------------------
  const initialDetect = useCallback(async () => {
    if (host.currentPage() === 'login') return;
    const s = session.current;
    let list: Device[];
    try {
      list = devicesOf(await invoke('detect_devices'));
    } catch (e) {
      console.error('设备检测失败:', e);
      return;
    }
    if (s.ended) return;
    if (list.length !== currentDevices().length) {
      host.notify.info(`设备发生变化，共检测到 ${list.length} 台设备`);
    }
    const present = new Set(list.map(udidOf));
    for (const u of [...s.processed]) if (!present.has(u)) s.processed.delete(u);
    const unprocessed = list.filter((d) => !s.processed.has(udidOf(d)));
    if (unprocessed.length === 0) {
      if (list.length > 0) {
        const sku = list[0].deviceInfo?.skuid;
        const match = host.records.lastRefreshed().find((r) => r.sku_id === sku);
        if (match) host.selectRecord(match);
      }
    } else {
      for (const d of unprocessed) {
        readIfNeeded(d, s)
          ?.then(() => host.records.refresh())
          .then((records) => {
            if (!s.ended && records.length > 0) host.selectRecord(records[0]);
          })
          .catch((e) => console.error('[read_phone] 首次读取失败:', e));
      }
    }
    setDevices(list);
  }, [host, currentDevices, setDevices, readIfNeeded]);

  // ---- the processed set and the session ---------------------------------------------------------------
  const removeProcessed = useCallback((udids: string[]) => {
    for (const u of udids) session.current.processed.delete(u);
  }, []);

  const clearDevices = useCallback(() => setDevices([]), [setDevices]);

  const endSession = useCallback(() => {
    session.current.ended = true;
    session.current = newSession();
    setDevices([]);
  }, [setDevices]);

  return useMemo(
    () => ({ devices, startWatching, stopWatching, initialDetect, removeProcessed, endSession, clearDevices }),
    [devices, startWatching, stopWatching, initialDetect, removeProcessed, endSession, clearDevices],
  );
}

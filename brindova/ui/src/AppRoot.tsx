import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from './native';
import type { Device, DeviceEvent, InboundRecord } from './lib/types';
import { clearTokenCache, endNativeLogin, expiryMillis, loadTokenFromCache } from './lib/auth';
import { PageError, failureMessage } from './lib/errors';
import { buildReadPhoneRequest, lacksIdentity } from './lib/readPhone';
import { threeDayRange } from './lib/time';
import { KEY_DEVICES, KEY_DONT_SHOW, KEY_PAGE, clearAll, getItem, removeItem, setItem } from './lib/storage';
import { useToasts } from './hooks/useToasts';
import { ToastContainer } from './components/Toasts';
import { LoginPage } from './components/LoginPage';
import { LandingPage } from './components/LandingPage';
import { AppHeader } from './components/AppHeader';
import { InboundRecordList, type RecordListHandle } from './components/InboundRecordList';
import { DeviceDetail } from './components/DeviceDetail';
import { ShopPanel } from './components/ShopPanel';
import { DeviceConnectedModal } from './components/DeviceConnectedModal';
import { AmsSetupModal } from './components/AmsSetupModal';

export type Page = 'login' | 'landing' | 'main';

const MAX_TIMER_MS = 2_147_483_647;

/** What a read started under a login that has since ended fails with; it shows nothing. */
class SessionEnded extends Error {
  constructor() {
    super('登录已结束，忽略此前的设备操作');
  }
}

/** The page a start shows: the stored one while a login is stored, else the login page. */
export function initialPage(): Page {
  try {
    const stored = getItem(KEY_PAGE);
    if ((stored === 'landing' || stored === 'main') && loadTokenFromCache()) return stored;
  } catch (e) {
    console.error('验证登录状态失败:', e);
  }
  return 'login';
}

function initialDevices(): Device[] {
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

export function AppRoot() {
  const toasts = useToasts();
  const toast = useRef(toasts);
  toast.current = toasts;

  const [page, setPageState] = useState<Page>(initialPage);
  const pageRef = useRef(page);
  const setPage = useCallback((p: Page) => {
    pageRef.current = p;
    setPageState(p);
  }, []);

  const [username, setUsername] = useState('用户');

  const [devices, setDevicesState] = useState<Device[]>(initialDevices);
  const devicesRef = useRef(devices);
  const setDevices = useCallback((list: Device[]) => {
    devicesRef.current = list;
    setDevicesState(list);
    if (list.length > 0) setItem(KEY_DEVICES, JSON.stringify(list));
    else removeItem(KEY_DEVICES);
  }, []);

  const processed = useRef(new Set<string>());
  // Phones whose read runs now; replaced (not emptied) when a login ends, so that a read still running
  // from the old login neither blocks nor marks anything in the new one.
  const reading = useRef(new Set<string>());
  // Bumped when a login ends (logout, expiry): work resumed after that changes nothing.
  const session = useRef(0);
  const [selectedDeviceIds, setSelectedDeviceIds] = useState<string[]>([]);
  const [selectedRecord, setSelectedRecord] = useState<InboundRecord | null>(null);
  const lastRefreshed = useRef<InboundRecord[]>([]);
  const listHandle = useRef<RecordListHandle | null>(null);
  const [hintOpen, setHintOpen] = useState(false);
  const [ams, setAms] = useState({ open: false, arch: '', installed: false, running: false });

  // ---- record list access -------------------------------------------------------------------------
  const refreshRecordList = useCallback(async (): Promise<InboundRecord[]> => {
    const handle = listHandle.current;
    if (!handle) {
      console.warn('DeviceList ref 未初始化');
      return [];
    }
    const list = await handle.refreshRecords();
    lastRefreshed.current = list;
    return list;
  }, []);

  // ---- reading one phone ----------------------------------------------------------------------------
  const readDevice = async (device: Device): Promise<string> => {
    const gen = session.current;
    const ended = () => gen !== session.current;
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
      if (ended()) throw new SessionEnded();
    }
    try {
      const answer = await invoke('read_phone', { request: buildReadPhoneRequest(inUse) });
      if (ended()) throw new SessionEnded();
      if (!answer || answer.code !== 0 || !answer.data) {
        throw new PageError(answer?.msg || '无法读取请联系管理员');
      }
      const data = answer.data;
      const list = await refreshRecordList();
      if (ended()) throw new SessionEnded();
      if (data.id) setSelectedRecord(list.find((r) => r.id === data.id) ?? null);
      if (pageRef.current === 'landing' && data.state === 0) {
        setPage('main');
        setItem(KEY_PAGE, 'main');
        if (getItem(KEY_DONT_SHOW) !== 'true') setHintOpen(true);
      }
      if (data.state === 1 || data.state === 2) {
        toast.current.warning(`检测设备${device.deviceInfo?.deviceName ?? ''}已入库`);
      }
      processed.current.add(udidOf(device));
      return data.id;
    } catch (e) {
      if (!(e instanceof SessionEnded) && !ended()) toast.current.error(failureMessage(e));
      throw e;
    }
  };

  /** Starts a read unless the phone is processed, being read, or has no identity yet. */
  const readIfNeeded = (device: Device): Promise<string> | null => {
    const udid = udidOf(device);
    if (udid === '' || processed.current.has(udid) || reading.current.has(udid)) return null;
    if (lacksIdentity(device)) {
      console.warn('[read_phone] 设备身份信息未读取到（可能未信任此电脑或已锁屏），稍后重试:', udid);
      return null;
    }
    const running = reading.current;
    running.add(udid);
    return readDevice(device).finally(() => running.delete(udid));
  };

  // ---- device events ---------------------------------------------------------------------------------
  const onDeviceAttached = async (event: DeviceEvent) => {
    const gen = session.current;
    const data = event.data ?? {};
    toast.current.info('检测到设备: ' + (data.deviceName || data.udid || ''));
    let list: Device[];
    try {
      list = devicesOf(await invoke('detect_devices_with_refresh'));
    } catch (e) {
      console.error('[设备事件] 设备检测失败:', e);
      return;
    }
    if (gen !== session.current) return;
    setDevices(list);
    for (const d of list) {
      readIfNeeded(d)?.catch((e) => console.error('[read_phone] 读取失败:', e));
    }
  };

  const onDeviceDetached = async (event: DeviceEvent) => {
    const gen = session.current;
    const data = event.data ?? {};
    const udid = data.udid ?? '';
    if (!data.deviceName && !data.modelName && devicesRef.current.length > 0) {
      await new Promise((r) => setTimeout(r, 1000));
      try {
        const list = devicesOf(await invoke('detect_devices_with_refresh'));
        if (gen !== session.current) return;
        if (list.some((d) => udidOf(d) === udid)) {
          setDevices(list);
          return;
        }
      } catch (e) {
        console.error('[设备事件] 延迟确认失败:', e);
      }
      if (gen !== session.current) return;
    }
    const known = devicesRef.current.find((d) => udidOf(d) === udid);
    const name = data.deviceName || known?.deviceInfo?.deviceName || udid;
    toast.current.info('设备已断开: ' + name);
    processed.current.delete(udid);
    try {
      const list = devicesOf(await invoke('detect_devices_with_refresh'));
      if (gen === session.current) setDevices(list);
    } catch (e) {
      console.error('[设备事件] 设备检测失败:', e);
    }
  };

  const handlers = useRef({ onDeviceAttached, onDeviceDetached });
  handlers.current = { onDeviceAttached, onDeviceDetached };

  // ---- watching --------------------------------------------------------------------------------------
  const watcher = useRef<{ inFlight: boolean; release: (() => void) | null }>({ inFlight: false, release: null });
  const mounted = useRef(true);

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
        if (payload.eventType === 'device_attached') void handlers.current.onDeviceAttached(payload);
        else if (payload.eventType === 'device_detached') void handlers.current.onDeviceDetached(payload);
      });
      if (!mounted.current || (pageRef.current === 'login' && !loadTokenFromCache())) {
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
  }, []);

  // ---- first detection -------------------------------------------------------------------------------
  const initialDetect = async () => {
    if (pageRef.current === 'login') return;
    const gen = session.current;
    let list: Device[];
    try {
      list = devicesOf(await invoke('detect_devices'));
    } catch (e) {
      console.error('设备检测失败:', e);
      return;
    }
    if (gen !== session.current) return;
    if (list.length !== devicesRef.current.length) {
      toast.current.info(`设备发生变化，共检测到 ${list.length} 台设备`);
    }
    const present = new Set(list.map(udidOf));
    for (const u of [...processed.current]) if (!present.has(u)) processed.current.delete(u);
    const unprocessed = list.filter((d) => !processed.current.has(udidOf(d)));
    if (unprocessed.length === 0) {
      if (list.length > 0) {
        const sku = list[0].deviceInfo?.skuid;
        const match = lastRefreshed.current.find((r) => r.sku_id === sku);
        if (match) setSelectedRecord(match);
      }
    } else {
      for (const d of unprocessed) {
        readIfNeeded(d)
          ?.then(() => refreshRecordList())
          .then((records) => {
            if (gen === session.current && records.length > 0) setSelectedRecord(records[0]);
          })
          .catch((e) => console.error('[read_phone] 首次读取失败:', e));
      }
    }
    setDevices(list);
  };

  // ---- start sequence (once) -------------------------------------------------------------------------
  useEffect(() => {
    const login = loadTokenFromCache();
    if (!login) {
      setPage('login');
      removeItem(KEY_DEVICES);
      devicesRef.current = [];
      setDevicesState([]);
      return;
    }
    setUsername(login.nick_name);
    void (async () => {
      try {
        if (navigator.userAgent.toLowerCase().includes('win')) {
          const arch = await invoke('get_system_architecture');
          setAms((a) => ({ ...a, arch }));
          const status = await invoke('check_apple_mobile_device_support');
          const installed = status?.installed === true;
          const running = status?.service_running === true;
          setAms((a) => ({ ...a, installed, running, open: a.open || !(installed && running) }));
        }
      } catch (e) {
        console.error('初始化失败:', e);
        return;
      }
      void startWatching();
      void initialDetect();
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---- page effect -------------------------------------------------------------------------------------
  useEffect(() => {
    stopWatching();
    if (page !== 'login') void startWatching();
  }, [page, startWatching, stopWatching]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      stopWatching();
    };
  }, [stopWatching]);

  // ---- a cached login that runs out while the program runs ------------------------------------------
  const resetSession = () => {
    session.current += 1;
    reading.current = new Set();
    setSelectedDeviceIds([]);
    setSelectedRecord(null);
    processed.current.clear();
    devicesRef.current = [];
    setDevicesState([]);
  };

  const loginValidNow = page === 'login' || loadTokenFromCache() !== null;
  const [expiryTick, setExpiryTick] = useState(0);
  useEffect(() => {
    if (page === 'login') return;
    const login = loadTokenFromCache();
    if (!login) {
      removeItem(KEY_PAGE);
      removeItem(KEY_DEVICES);
      resetSession();
      setPage('login');
      toast.current.warning('登录已过期，请重新登录');
      return;
    }
    const wait = Math.min(Math.max(expiryMillis(login) - Date.now(), 0) + 50, MAX_TIMER_MS);
    const timer = setTimeout(() => setExpiryTick((t) => t + 1), wait);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page, loginValidNow, expiryTick]);

  // ---- login and logout --------------------------------------------------------------------------------
  const hasRecentRecords = async (): Promise<boolean> => {
    const { bt, et } = threeDayRange();
    try {
      const answer = await invoke('query_inbound_record', {
        request: { keyword: '', bt, et, page: 1, page_size: 100 },
      });
      return answer?.code === 0 && Array.isArray(answer.data?.list) && answer.data!.list!.length > 0;
    } catch (e) {
      console.error('查询入库记录失败:', e);
      return false;
    }
  };

  const handleLoginSuccess = async (name: string) => {
    setUsername(name);
    toast.current.info('登录成功');
    const next: Page = (await hasRecentRecords()) ? 'main' : 'landing';
    setPage(next);
    setItem(KEY_PAGE, next);
  };

  const handleLogout = () => {
    stopWatching();
    clearTokenCache();
    clearAll();
    setPage('login');
    resetSession();
    toast.current.info('已退出登录');
    // The native login, the tool's token and its running daemon do not outlive the page's login.
    void endNativeLogin();
  };

  // ---- Apple Mobile Device Support -----------------------------------------------------------------
  const onInstall = async () => {
    try {
      toast.current.info(await invoke('download_and_install_ams'));
    } catch (e) {
      toast.current.error('安装失败: ' + failureMessage(e));
    }
  };

  const onStartService = async () => {
    try {
      toast.current.info(await invoke('start_apple_mobile_device_service'));
    } catch (e) {
      toast.current.error('启动服务失败: ' + failureMessage(e));
      return;
    }
    await new Promise((r) => setTimeout(r, 2000));
    try {
      const status = await invoke('check_apple_mobile_device_support');
      const installed = status?.installed === true;
      const running = status?.service_running === true;
      setAms((a) => ({ ...a, installed, running }));
      if (running) toast.current.success('AMS服务启动成功！');
    } catch (e) {
      console.error('检查 AMS 状态失败:', e);
    }
  };

  const onRetry = async () => {
    try {
      const status = await invoke('check_apple_mobile_device_support');
      if (status?.installed && status?.service_running) {
        toast.current.success('AMS已安装并运行正常！');
        setAms((a) => ({ ...a, open: false }));
      } else if (status?.installed) {
        toast.current.warning('AMS已安装但服务未启动，请启动服务');
      } else {
        toast.current.warning('未检测到AMS，请重新安装');
      }
    } catch (e) {
      console.error('检查 AMS 状态失败:', e);
    }
  };

  const closeAms = () => setAms((a) => ({ ...a, open: false }));

  // ---- drawing -------------------------------------------------------------------------------------
  const removeProcessed = useCallback((udids: string[]) => {
    for (const u of udids) processed.current.delete(u);
  }, []);
  const showMessage = useCallback((text: string) => toast.current.info(text), []);
  const showError = useCallback((text: string) => toast.current.error(text), []);

  let content: React.ReactNode = null;
  if (page === 'login') {
    content = <LoginPage onLoginSuccess={handleLoginSuccess} onError={showError} />;
  } else if (loginValidNow && page === 'landing') {
    content = <LandingPage username={username} onLogout={handleLogout} />;
  } else if (loginValidNow && page === 'main') {
    content = (
      <div className="flex h-full w-full flex-col" data-testid="main-page">
        <AppHeader username={username} onLogout={handleLogout} />
        <div className="flex h-[calc(100%-60px)] min-h-0">
          <aside className="w-[20%] shrink-0 border-r border-[#e5e7eb] bg-[#f9fafb]">
            <InboundRecordList
              handleRef={listHandle}
              selectedDeviceIds={selectedDeviceIds}
              onSelectionChange={setSelectedDeviceIds}
              selectedRecord={selectedRecord}
              onSelectedRecordChange={setSelectedRecord}
              showMessage={showMessage}
              onError={showError}
              onProcessedUdidsRemove={removeProcessed}
            />
          </aside>
          <main className="min-w-0 flex-1 basis-[60%] bg-[#f7f8fa] py-4 pl-4">
            <DeviceDetail
              record={selectedRecord}
              showMessage={showMessage}
              onError={showError}
              onClearRecord={() => setSelectedRecord(null)}
              onProcessedUdidsRemove={removeProcessed}
              onRefreshRecords={refreshRecordList}
            />
          </main>
          <aside className="w-[20%] shrink-0 overflow-y-auto bg-[#f7f8fa]">
            <ShopPanel />
          </aside>
        </div>
      </div>
    );
  }

  return (
    <div className="h-screen w-full overflow-hidden" data-page={page} data-devices={devices.length}>
      <ToastContainer toasts={toasts.toasts} onClose={toasts.closeToast} />
      <DeviceConnectedModal
        isOpen={hintOpen}
        onClose={() => setHintOpen(false)}
        onDontShowAgainChange={(v) => setItem(KEY_DONT_SHOW, v ? 'true' : 'false')}
      />
      <AmsSetupModal
        isOpen={ams.open}
        systemArch={ams.arch}
        isInstalled={ams.installed}
        isServiceRunning={ams.running}
        onInstall={onInstall}
        onStartService={onStartService}
        onRetry={() => void onRetry()}
        onClose={closeAms}
        onSkip={closeAms}
      />
      {content}
    </div>
  );
}

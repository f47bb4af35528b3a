import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invoke } from './native';
import type { InboundRecord, Page } from './lib/types';
import { clearTokenCache, endNativeLogin, loadTokenFromCache } from './lib/auth';
import { threeDayRange } from './lib/time';
import { KEY_DEVICES, KEY_DONT_SHOW, KEY_PAGE, clearAll, getItem, removeItem, setItem } from './lib/storage';
import { useToasts } from './hooks/useToasts';
import { useLiveState } from './hooks/useLiveState';
import { useRecordList } from './hooks/useRecordList';
import { useDeviceIntake, type IntakeHost } from './hooks/useDeviceIntake';
import { useLoginExpiry } from './hooks/useLoginExpiry';
import { useAmsSetup } from './hooks/useAmsSetup';
import { ToastContainer } from './components/Toasts';
import { LoginPage } from './components/LoginPage';
import { LandingPage } from './components/LandingPage';
import { MainLayout } from './components/MainLayout';
import { DeviceConnectedModal } from './components/DeviceConnectedModal';
import { AmsSetupModal } from './components/AmsSetupModal';

export type { Page };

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

/** Whether the last three days hold intake records (a failed query counts as none). */
async function hasRecentRecords(): Promise<boolean> {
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
}

/**
 * The window's one view: which page is shown, the state that outlives a page, the start sequence, login
 * and logout. Phone intake, login expiry and the device-support dialog live in their hooks.
 */
export function AppRoot() {
  const toasts = useToasts();
  const notify = toasts.actions;

  const [page, setPage, currentPage] = useLiveState<Page>(initialPage);
  const [username, setUsername] = useState('用户');
  const [selectedDeviceIds, setSelectedDeviceIds] = useState<string[]>([]);
  const [selectedRecord, setSelectedRecord] = useState<InboundRecord | null>(null);
  const [hintOpen, setHintOpen] = useState(false);
  const records = useRecordList();
  const ams = useAmsSetup(notify);

  // The first read answered with state 0 on the landing page opens the main page.
  const onLandingRead = useCallback(() => {
    setPage('main');
    setItem(KEY_PAGE, 'main');
    if (getItem(KEY_DONT_SHOW) !== 'true') setHintOpen(true);
  }, [setPage]);

  const intakeHost = useMemo<IntakeHost>(
    () => ({ notify, currentPage, onLandingRead, records, selectRecord: setSelectedRecord }),
    [notify, currentPage, onLandingRead, records],
  );
  const intake = useDeviceIntake(intakeHost);
  const { startWatching, stopWatching, initialDetect, endSession, clearDevices } = intake;
  const { checkAtStart: checkAmsAtStart } = ams;

  // ---- start sequence, once after the first render --------------------------------------------------
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const login = loadTokenFromCache();
    if (!login) {
      setPage('login');
      clearDevices();
      return;
    }
    setUsername(login.nick_name);
    void (async () => {
      try {
        await checkAmsAtStart();
      } catch (e) {
        console.error('初始化失败:', e);
        return;
      }
      void startWatching();
      void initialDetect();
    })();
  }, [setPage, clearDevices, checkAmsAtStart, startWatching, initialDetect]);

  // ---- watching follows the page -------------------------------------------------------------------
  useEffect(() => {
    stopWatching();
    if (page !== 'login') void startWatching();
  }, [page, startWatching, stopWatching]);

  // ---- the end of a login --------------------------------------------------------------------------
  const resetSession = useCallback(() => {
    endSession();
    setSelectedDeviceIds([]);
    setSelectedRecord(null);
  }, [endSession]);

  const onLoginExpired = useCallback(() => {
    removeItem(KEY_PAGE);
    removeItem(KEY_DEVICES);
    resetSession();
    setPage('login');
    notify.warning('登录已过期，请重新登录');
  }, [resetSession, setPage, notify]);
  const loginValidNow = useLoginExpiry(page, onLoginExpired);

  // ---- login and logout ----------------------------------------------------------------------------
  const handleLoginSuccess = async (name: string) => {
    setUsername(name);
    notify.info('登录成功');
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
    notify.info('已退出登录');
    // The native login, the tool's token and its running daemon do not outlive the page's login.
    void endNativeLogin();
  };

  // ---- drawing -------------------------------------------------------------------------------------
  const showMessage = useCallback((text: string) => notify.info(text), [notify]);
  const showError = useCallback((text: string) => notify.error(text), [notify]);

  let content: React.ReactNode = null;
  if (page === 'login') {
    content = <LoginPage onLoginSuccess={handleLoginSuccess} onError={showError} />;
  } else if (loginValidNow && page === 'landing') {
    content = <LandingPage username={username} onLogout={handleLogout} />;
  } else if (loginValidNow && page === 'main') {
    content = (
      <MainLayout
        username={username}
        onLogout={handleLogout}
        listHandle={records.handle}
        selectedDeviceIds={selectedDeviceIds}
        onSelectionChange={setSelectedDeviceIds}
        selectedRecord={selectedRecord}
        onSelectedRecordChange={setSelectedRecord}
        onRefreshRecords={records.refresh}
        onProcessedUdidsRemove={intake.removeProcessed}
        showMessage={showMessage}
        onError={showError}
      />
    );
  }

  return (
    <div className="h-screen w-full overflow-hidden" data-page={page} data-devices={intake.devices.length}>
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
        onInstall={ams.install}
        onStartService={ams.startService}
        onRetry={() => void ams.retry()}
        onClose={ams.close}
        onSkip={ams.close}
      />
      {content}
    </div>
  );
}

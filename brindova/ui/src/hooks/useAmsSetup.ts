import { useCallback, useMemo, useState } from 'react';
import { invoke } from '../native';
import { failureMessage } from '../lib/errors';
import type { ToastActions } from './useToasts';

export interface AmsState {
  open: boolean;
  /** "x64" or "x86"; empty until the start check. */
  arch: string;
  installed: boolean;
  running: boolean;
}

export interface AmsSetup extends AmsState {
  /**
   * The start check, on Windows only: the architecture, then whether the support is installed and its
   * service runs; the dialog opens unless both hold. Fails when a command fails.
   */
  checkAtStart(): Promise<void>;
  /** Downloads and starts the installer; the dialog stays as it is. */
  install(): Promise<void>;
  /** Starts the service, then checks again two seconds later; ends when both have ended. */
  startService(): Promise<void>;
  /** Checks again and says what it found; closes the dialog when all is well. */
  retry(): Promise<void>;
  close(): void;
}

/** The Apple Mobile Device Support dialog: its state and its actions. */
export function useAmsSetup(notify: ToastActions): AmsSetup {
  const [ams, setAms] = useState<AmsState>({ open: false, arch: '', installed: false, running: false });

  const checkAtStart = useCallback(async () => {
    if (!navigator.userAgent.toLowerCase().includes('win')) return;
    const arch = await invoke('get_system_architecture');
    setAms((a) => ({ ...a, arch }));
    const status = await invoke('check_apple_mobile_device_support');
    const installed = status?.installed === true;
    const running = status?.service_running === true;
    setAms((a) => ({ ...a, installed, running, open: a.open || !(installed && running) }));
  }, []);

  const install = useCallback(async () => {
    try {
      notify.info(await invoke('download_and_install_ams'));
    } catch (e) {
      notify.error('安装失败: ' + failureMessage(e));
    }
  }, [notify]);

  const startService = useCallback(async () => {
    try {
      notify.info(await invoke('start_apple_mobile_device_service'));
    } catch (e) {
      notify.error('启动服务失败: ' + failureMessage(e));
      return;
    }
    await new Promise((r) => setTimeout(r, 2000));
    try {
      const status = await invoke('check_apple_mobile_device_support');
      const installed = status?.installed === true;
      const running = status?.service_running === true;
      setAms((a) => ({ ...a, installed, running }));
      if (running) notify.success('AMS服务启动成功！');
    } catch (e) {
      console.error('检查 AMS 状态失败:', e);
    }
  }, [notify]);

  const retry = useCallback(async () => {
    try {
      const status = await invoke('check_apple_mobile_device_support');
      if (status?.installed && status?.service_running) {
        notify.success('AMS已安装并运行正常！');
        setAms((a) => ({ ...a, open: false }));
      } else if (status?.installed) {
        notify.warning('AMS已安装但服务未启动，请启动服务');
      } else {
        notify.warning('未检测到AMS，请重新安装');
      }
    } catch (e) {
      console.error('检查 AMS 状态失败:', e);
    }
  }, [notify]);

  const close = useCallback(() => setAms((a) => ({ ...a, open: false })), []);

  return useMemo(
    () => ({ ...ams, checkAtStart, install, startService, retry, close }),
    [ams, checkAtStart, install, startService, retry, close],
  );
}

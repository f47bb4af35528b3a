import { useRef, useState } from 'react';
import { Overlay } from './Overlay';

interface Props {
  isOpen: boolean;
  systemArch: string;
  isInstalled: boolean;
  isServiceRunning: boolean;
  onInstall: () => Promise<void>;
  /** Ends when the start and the check after it have ended. */
  onStartService: () => Promise<void>;
  onRetry: () => void;
  onClose: () => void;
  onSkip: () => void;
}

const NAME = 'Apple Mobile Device Support';

export function AmsSetupModal(props: Props) {
  const { isOpen, systemArch, isInstalled, isServiceRunning } = props;
  const [installing, setInstalling] = useState(false);
  // One start at a time: a second press while the start and its check run does nothing.
  const [starting, setStarting] = useState(false);
  const startingRef = useRef(false);
  if (!isOpen) return null;

  const view = !isInstalled ? 'install' : !isServiceRunning ? 'start' : 'ready';
  const x64 = systemArch === 'x64';
  const band = view === 'install' ? 'bg-[#fff3cd]' : view === 'start' ? 'bg-[#ffc107]' : 'bg-[#28a745]';
  const title =
    view === 'install' ? `需要安装 ${NAME}` : view === 'start' ? `${NAME} 未启动` : `${NAME} 已安装`;

  const install = async () => {
    setInstalling(true);
    try {
      await props.onInstall();
    } finally {
      setInstalling(false);
    }
  };

  const startService = async () => {
    if (startingRef.current) return;
    startingRef.current = true;
    setStarting(true);
    try {
      await props.onStartService();
    } finally {
      startingRef.current = false;
      setStarting(false);
    }
  };

  const button = 'rounded px-4 py-2 text-white';
  const busy = 'cursor-not-allowed bg-[#6c757d]';

  return (
    <Overlay onLayerClick={props.onClose} label={title}>
      <div className="w-[90%] max-w-[600px] overflow-hidden rounded-lg bg-white text-left leading-[1.8] shadow-xl" data-testid="ams-modal">
        <div className={`flex items-center justify-center py-5 ${band}`}>
          <span className={`text-[48px] leading-none ${view === 'ready' ? 'text-white' : 'text-[#856404]'}`}>
            {view === 'ready' ? '✓' : '⚠'}
          </span>
        </div>
        <div className="p-6" data-testid="ams-body">
          <h2 className="mb-3 text-xl/[1.8] font-semibold text-[#333]">{title}</h2>
          {view === 'install' && (
            <p className="mb-4 text-[#333]">
              检测到您的系统未安装 <strong>{NAME}</strong> 服务，这是连接 iOS 设备的必要组件。
            </p>
          )}
          {view === 'start' && (
            <p className="mb-4 text-[#333]">
              检测到 <strong>{NAME}</strong> 服务已安装但未启动，这是连接 iOS 设备的必要组件。
            </p>
          )}
          {view === 'ready' && (
            <p className="mb-4 text-[#333]">
              <strong>{NAME}</strong> 已安装并正常运行，可以正常使用。
            </p>
          )}
          {view === 'install' && (
            <div className="mb-4 rounded-lg border border-[#dee2e6] bg-[#f8f9fa] p-4 text-sm/[1.8]" data-testid="ams-system-box">
              <strong>系统信息：</strong>
              <div>系统架构：{x64 ? '64 位 (x64)' : '32 位 (x86)'}</div>
              <div>需要下载的文件：AppleMobileDeviceSupport{x64 ? '64' : ''}.msi</div>
            </div>
          )}
          {view === 'install' && (
            <div className="mb-4 text-sm/[1.8]">
              <strong>安装步骤：</strong>
              <ol className="list-decimal pl-6">
                <li>点击下方"下载并安装"按钮</li>
                <li>在弹出的安装向导中按照提示完成安装</li>
                <li>安装完成后，点击"重新检测"按钮</li>
              </ol>
            </div>
          )}
          {view === 'start' && (
            <div className="mb-4 text-sm/[1.8]">
              <strong>启动服务步骤：</strong>
              <ol className="list-decimal pl-6">
                <li>打开"服务"管理器 (services.msc)</li>
                <li>找到"Apple Mobile Device Service"服务</li>
                <li>右键点击选择"启动"</li>
                <li>启动完成后，点击"重新检测"按钮</li>
              </ol>
            </div>
          )}
          <p className="text-sm/[1.8] text-[#6c757d]">
            💡 提示：{view === 'install' ? '安装过程中可能需要管理员权限' : '启动服务后才能正常连接 iOS 设备'}
          </p>
          <div className="mt-6 flex justify-end gap-2" data-testid="ams-buttons">
            {!isServiceRunning && view === 'install' && (
              <button
                type="button"
                disabled={installing}
                onClick={install}
                className={`${button} ${installing ? busy : 'bg-[#007bff]'}`}
              >
                {installing ? '正在下载...' : '下载并安装'}
              </button>
            )}
            {!isServiceRunning && view === 'start' && (
              <button
                type="button"
                disabled={starting}
                onClick={() => void startService()}
                className={`${button} ${starting ? busy : 'bg-[#007bff]'}`}
              >
                启动服务
              </button>
            )}
            <button type="button" onClick={props.onRetry} className={`${button} bg-[#28a745]`}>
              重新检测
            </button>
            <button type="button" onClick={props.onClose} className={`${button} bg-[#6c757d]`}>
              关闭
            </button>
            <button type="button" onClick={props.onSkip} className={`${button} bg-[rgb(220,53,69)]`}>
              跳过检测
            </button>
          </div>
        </div>
      </div>
    </Overlay>
  );
}

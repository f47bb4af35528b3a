import { useEffect, useRef, useState } from 'react';
import { RemoteImage } from './RemoteImage';
import { CustomerServiceModal } from './CustomerServiceModal';
import { Overlay } from './Overlay';
import { clearTokenCache } from '../lib/auth';

interface Props {
  username?: string;
  version?: string;
  showLoginButton?: boolean;
  onLoginClick?: () => void;
  onLogout?: () => void;
}

const USER_PICTURE = '/mp/new/ebvo/galdrin/user.png';

export function AppHeader({ username = '用户', version = '1.0', showLoginButton = false, onLoginClick, onLogout }: Props) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [serviceOpen, setServiceOpen] = useState(false);
  const menuArea = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (menuArea.current && !menuArea.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [menuOpen]);

  return (
    <header className="flex h-[60px] shrink-0 items-center justify-between border-b border-[#e5e7eb] bg-white px-5">
      <div className="flex items-center gap-4 px-6 py-[22px]">
        <RemoteImage path="/mp/new/ebvo/galdrin/logo.png" alt="Logo" width={32} height={32} className="h-8 w-8 object-contain" />
        <span className="text-base font-semibold text-[#333]">Quendari二手数码</span>
        <span className="text-xs text-[#999]">版本{version}</span>
      </div>
      <div className="flex items-center gap-[26px] pr-6">
        <button
          type="button"
          aria-label="客服"
          className="block h-6 w-6 cursor-pointer"
          onClick={() => setServiceOpen(true)}
          data-testid="customer-service-button"
        >
          <RemoteImage path="/mp/new/ebvo/galdrin/kf.png" alt="客服" width={24} height={24} className="h-6 w-6 object-contain" />
        </button>
        {showLoginButton ? (
          <button type="button" className="flex items-center gap-2 text-sm text-[#333]" onClick={() => onLoginClick?.()}>
            <span>登陆</span>
            <RemoteImage path={USER_PICTURE} alt="用户" width={28} height={28} className="h-7 w-7 rounded-full" />
          </button>
        ) : (
          <div className="relative" ref={menuArea}>
            <button
              type="button"
              data-testid="user-menu-button"
              className="flex items-center gap-2 rounded-full border border-[#0CAE5F] bg-white px-2 py-[3px] text-[#10b981] transition-colors hover:border-[#059669] hover:bg-[#f0fdf4]"
              onClick={() => setMenuOpen((o) => !o)}
            >
              <span className="text-sm text-[#10b981]">{username}</span>
              <RemoteImage path={USER_PICTURE} alt="用户" width={34} height={34} className="h-[34px] w-[34px] rounded-full" />
              <img
                src="/icons/common/chevron-down.png"
                alt="展开"
                width={6}
                height={9}
                className={`transition-transform duration-300 ${menuOpen ? 'rotate-90' : ''}`}
              />
            </button>
            {menuOpen && (
              <div className="absolute top-full right-0 z-[60] mt-2 min-w-[140px] animate-[menuIn_0.2s_ease] rounded-lg border border-[#e5e7eb] bg-white py-1 shadow-lg">
                <button
                  type="button"
                  className="flex w-full items-center gap-2 px-4 py-2 text-left text-sm text-[#374151] hover:bg-[#f9fafb] hover:text-[#ef4444]"
                  onClick={() => {
                    setMenuOpen(false);
                    setConfirmOpen(true);
                  }}
                >
                  <span>🚪</span>
                  <span>退出登录</span>
                </button>
              </div>
            )}
          </div>
        )}
      </div>
      <CustomerServiceModal isOpen={serviceOpen} onClose={() => setServiceOpen(false)} />
      {confirmOpen && (
        <Overlay z="z-[9999]" label="退出登录">
          <div className="min-w-[320px] rounded-lg bg-white p-6 shadow-xl">
            <h3 className="mb-3 text-lg text-[#333]">退出登录</h3>
            <p className="mb-6 text-[#666]">确定要退出登录吗？</p>
            <div className="flex justify-end gap-3">
              <button
                type="button"
                className="rounded border border-[#ddd] bg-white px-4 py-2 text-[#333] hover:bg-gray-50"
                onClick={() => setConfirmOpen(false)}
              >
                取消
              </button>
              <button
                type="button"
                className="rounded bg-[#ff4d4f] px-4 py-2 text-white hover:opacity-90"
                onClick={() => {
                  setConfirmOpen(false);
                  clearTokenCache();
                  onLogout?.();
                }}
              >
                确定
              </button>
            </div>
          </div>
        </Overlay>
      )}
    </header>
  );
}

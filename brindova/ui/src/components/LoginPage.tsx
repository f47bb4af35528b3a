import { useEffect, useRef, useState } from 'react';
import { AppHeader } from './AppHeader';
import { CustomerServiceModal } from './CustomerServiceModal';
import { RemoteImage } from './RemoteImage';
import { StepsCard } from './Steps';
import { invoke } from '../native';
import { handleLogin } from '../lib/auth';
import { digitsOnly, isMobileNumber } from '../lib/digits';
import { displayError, failureMessage } from '../lib/errors';

interface Props {
  onLoginSuccess: (username: string) => void | Promise<void>;
  onError: (text: string) => void;
}

export function LoginPage({ onLoginSuccess, onError }: Props) {
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [countdown, setCountdown] = useState(0);
  const [sending, setSending] = useState(false);
  const [serviceOpen, setServiceOpen] = useState(false);
  const loggingIn = useRef(false);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);

  useEffect(
    () => () => {
      if (timer.current) clearInterval(timer.current);
    },
    [],
  );

  const checkPhone = (): boolean => {
    if (phone === '') {
      onError('请输入手机号');
      return false;
    }
    if (!isMobileNumber(phone)) {
      onError('请输入正确的11位手机号');
      return false;
    }
    return true;
  };

  const startCountdown = () => {
    if (timer.current) clearInterval(timer.current);
    setCountdown(60);
    let left = 60;
    timer.current = setInterval(() => {
      if (left <= 1) {
        if (timer.current) clearInterval(timer.current);
        timer.current = null;
        left = 0;
      } else {
        left -= 1;
      }
      setCountdown(left);
    }, 1000);
  };

  const sendCode = async () => {
    if (sending || countdown > 0) return;
    if (!checkPhone()) return;
    setSending(true);
    try {
      await invoke('send_sms_code', { mobile: phone });
      startCountdown();
    } catch (e) {
      onError(displayError(failureMessage(e)));
    } finally {
      setSending(false);
    }
  };

  const login = async () => {
    if (loggingIn.current) return;
    if (!checkPhone()) return;
    if (code.length !== 4) {
      onError('请输入4位验证码');
      return;
    }
    loggingIn.current = true;
    try {
      const username = await handleLogin(phone, code);
      await onLoginSuccess(username);
    } catch (e) {
      onError(displayError(failureMessage(e)));
    } finally {
      loggingIn.current = false;
    }
  };

  const sendDisabled = sending || countdown > 0;

  return (
    <div className="flex h-full w-full flex-col bg-[#f5f7fa]" data-testid="login-page">
      <AppHeader showLoginButton />
      <div className="flex flex-1 items-center justify-center gap-[79px] overflow-auto p-8">
        <div className="flex flex-col items-center">
          <RemoteImage
            path="/ui/img/1.png"
            alt="设备连接示意图"
            width={700}
            height={350}
            className="mb-10 h-auto w-[700px] max-w-full rounded-xl object-contain"
            style={{ aspectRatio: '2 / 1' }}
          />
          <StepsCard className="w-full max-w-[480px]" />
        </div>
        <div className="w-[400px] shrink-0 rounded-xl bg-white p-10 shadow-md">
          <h1 className="text-2xl font-semibold text-[#333]">欢迎使用Brindova</h1>
          <p className="mt-2 mb-[30px] text-sm text-[#999]">请使用Quendari二手数码小程序账号登录</p>
          <form
            className="flex flex-col gap-5"
            onSubmit={(e) => {
              e.preventDefault();
              void login();
            }}
          >
            <div className="flex h-11 items-center rounded-md border border-[#e5e7eb] focus-within:border-[#4caf50]">
              <span className="border-r border-[#e5e7eb] px-3 text-[#999]">+86</span>
              <input
                type="text"
                inputMode="numeric"
                autoComplete="tel"
                aria-label="手机号"
                placeholder="请输入11位手机号"
                className="h-full flex-1 rounded-md px-3 outline-none"
                value={phone}
                onChange={(e) => setPhone(digitsOnly(e.target.value, 11))}
              />
            </div>
            <div className="flex gap-3">
              <div className="relative flex h-11 flex-1 items-center rounded-md border border-[#e5e7eb] focus-within:border-[#4caf50]">
                <img src="/icons/common/smartphone.png" alt="验证码图标" width={18} height={18} className="absolute left-3 h-[18px] w-[18px]" />
                <input
                  type="text"
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  aria-label="验证码"
                  placeholder="请输入短信验证码"
                  className="h-full w-full rounded-md pr-3 pl-9 outline-none"
                  value={code}
                  onChange={(e) => setCode(digitsOnly(e.target.value, 4))}
                />
              </div>
              <button
                type="button"
                data-testid="send-code"
                disabled={sendDisabled}
                onClick={() => void sendCode()}
                className="h-11 w-[110px] shrink-0 rounded-md bg-[#f5f5f5] text-sm text-[#666] disabled:opacity-60"
              >
                {sending ? '发送中...' : countdown > 0 ? `${countdown}s` : '获取验证码'}
              </button>
            </div>
            <button type="submit" className="h-11 w-full rounded-md bg-[#4caf50] text-base text-white hover:bg-[#3d9140]">
              登陆
            </button>
          </form>
          <p className="mt-4 text-center text-sm text-[#999]">
            还没有账号?{' '}
            <button type="button" className="text-[#4caf50] hover:underline" onClick={() => setServiceOpen(true)}>
              联系客服
            </button>
          </p>
        </div>
      </div>
      <CustomerServiceModal isOpen={serviceOpen} onClose={() => setServiceOpen(false)} />
    </div>
  );
}

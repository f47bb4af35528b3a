import { useState } from 'react';
import { RemoteImage } from './RemoteImage';
import { SERVICE_QR_PATH } from './CustomerServiceModal';
import { KEY_AUTH, getItem } from '../lib/storage';

function readShopDetails(): { qr: string; name: string } {
  const raw = getItem(KEY_AUTH);
  if (!raw) return { qr: '', name: '' };
  try {
    const data = JSON.parse(raw) as Record<string, unknown>;
    const pick = (k: string) => (data && typeof data[k] === 'string' ? (data[k] as string) : '');
    return { qr: pick('shop_qr'), name: pick('shop_name') };
  } catch (e) {
    console.error('加载店铺信息失败:', e);
    return { qr: '', name: '' };
  }
}

const Arrow = () => (
  <img src="/icons/common/arrows.png" alt="" width={16} height={16} className="my-1 h-4 w-4" />
);

export function ShopPanel({ qrCodeUrl, shopName }: { qrCodeUrl?: string; shopName?: string }) {
  const [cached] = useState(readShopDetails);
  const qr = qrCodeUrl || cached.qr;
  const name = shopName || cached.name || '店铺名称';

  return (
    <div className="px-5 py-4" data-testid="shop-panel">
      <div className="rounded-lg bg-white">
        <section className="border-b border-[#f0f0f0] p-4">
          <div className="mb-2 flex items-center gap-2">
            <img src="/icons/common/question.png" alt="" width={18} height={18} className="h-[18px] w-[18px]" />
            <span className="font-semibold text-[#333]">温馨提示</span>
          </div>
          <ul className="space-y-1 text-sm text-[#6b7280]">
            {['• 当前仅可读取苹果手机', '• 已入库的串码无需重新读取', '• 如遇系统未维护的设备，请联系客服'].map((t) => (
              <li key={t} className="transition-colors hover:text-[#10b981]">
                {t}
              </li>
            ))}
          </ul>
          <div className="mt-3 flex flex-col items-center">
            <RemoteImage path={SERVICE_QR_PATH} alt="二维码" width={100} height={100} className="h-[100px] w-[100px] object-contain" />
            <span className="mt-1 text-xs text-[#929292]">扫码咨询</span>
          </div>
        </section>
        <section className="border-b border-[#f0f0f0] p-4">
          <div className="mb-3 flex items-center gap-2">
            <RemoteImage path="/mp/new/ebvo/galdrin/home.png" alt="" width={24} height={24} className="h-6 w-6 object-contain" />
            <span className="font-bold break-all text-[#333]" data-testid="shop-name">
              {name}
            </span>
          </div>
          <div className="flex flex-col items-center">
            {qr ? (
              <RemoteImage src={qr} alt="二维码" width={150} height={150} className="h-[150px] w-[150px] object-contain" />
            ) : (
              <div className="flex h-[150px] w-[150px] items-center justify-center border border-dashed border-gray-300 text-gray-400">
                二维码
              </div>
            )}
            <span className="mt-2 text-xs text-[#929292]">扫码查看入库列表</span>
          </div>
        </section>
        <section className="p-4 text-center text-sm text-[#333]">
          <div className="mb-3 text-xs text-[#999]">——— 手动操作路径 ———</div>
          <div className="flex flex-col items-center">
            <span>微信扫码进入小程序</span>
            <Arrow />
            <span>进入工作台</span>
            <Arrow />
            <span>
              点击<span className="text-[#155BD4]">Brindova</span>
            </span>
            <Arrow />
            <span>选择数据进行入库</span>
          </div>
        </section>
      </div>
    </div>
  );
}

import { Overlay } from './Overlay';
import { RemoteImage } from './RemoteImage';
import { staticUrl } from '../lib/staticUrl';

export const SERVICE_QR_PATH = '/mp/new/ebvo/galdrin/service_qr.png';

export function CustomerServiceModal({
  isOpen,
  onClose,
  qrCodeUrl,
}: {
  isOpen: boolean;
  onClose: () => void;
  qrCodeUrl?: string;
}) {
  if (!isOpen) return null;
  return (
    <Overlay onLayerClick={onClose} label="联系客服" className="animate-[fadeIn_0.2s_ease]">
      <div
        className="relative w-[90%] max-w-[320px] rounded-xl bg-white px-6 pt-8 pb-6 text-center shadow-xl animate-[slideUp_0.3s_ease]"
        data-testid="customer-service"
      >
        <button
          type="button"
          aria-label="关闭"
          onClick={onClose}
          className="absolute top-3 right-3 flex h-7 w-7 items-center justify-center rounded-full bg-[#f5f5f5] hover:bg-[#e5e5e5]"
        >
          <span className="relative block h-3 w-3">
            <span className="absolute top-1/2 left-0 h-[2px] w-3 -translate-y-1/2 rotate-45 bg-[#666]" />
            <span className="absolute top-1/2 left-0 h-[2px] w-3 -translate-y-1/2 -rotate-45 bg-[#666]" />
          </span>
        </button>
        <h3 className="mb-4 text-lg font-semibold text-[#333]">联系客服</h3>
        <div className="mx-auto mb-4 h-[200px] w-[200px] overflow-hidden rounded-xl bg-[#f5f5f5]">
          <RemoteImage src={qrCodeUrl ?? staticUrl(SERVICE_QR_PATH)} alt="客服二维码" width={200} height={200} className="h-full w-full object-contain" />
        </div>
        <p className="text-[15px] text-[#333]">扫码添加客服微信</p>
        <p className="mt-1 text-xs text-[#999]">如有问题，欢迎随时联系我们</p>
      </div>
    </Overlay>
  );
}

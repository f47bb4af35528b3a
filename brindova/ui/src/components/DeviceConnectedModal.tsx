import { useState } from 'react';
import { Overlay } from './Overlay';
import { RemoteImage } from './RemoteImage';
import { KEY_DONT_SHOW, getItem } from '../lib/storage';

const PICTURES = [
  { path: '/ui/img/2.png', alt: '破损数据线', caption: '破损或劣质的数据线' },
  { path: '/ui/img/4.png', alt: '延长线', caption: '延长线或连接线' },
  { path: '/ui/img/3.png', alt: '不稳定接口', caption: '不稳定的USB接口' },
];

export function DeviceConnectedModal({
  isOpen,
  onClose,
  onDontShowAgainChange,
}: {
  isOpen: boolean;
  onClose: () => void;
  onDontShowAgainChange: (value: boolean) => void;
}) {
  const [dontShow, setDontShow] = useState(false);
  // Taken from the stored choice at the moment the hint opens (in the same render, so the box never
  // shows the previous opening's state).
  const [wasOpen, setWasOpen] = useState(false);
  if (isOpen !== wasOpen) {
    setWasOpen(isOpen);
    if (isOpen) setDontShow(getItem(KEY_DONT_SHOW) === 'true');
  }
  if (!isOpen) return null;
  return (
    <Overlay onLayerClick={onClose} label="设备已连接">
      <div className="w-[90%] max-w-[823px] rounded-xl bg-white p-[30px] shadow-xl" data-testid="device-connected-modal">
        <div className="mx-auto mb-4 flex h-[60px] w-[60px] items-center justify-center rounded-full bg-[#4caf50] text-[32px] text-white">✓</div>
        <h2 className="mb-3 text-center text-2xl font-semibold text-[#333]">设备已连接!</h2>
        <p className="mb-6 text-center text-sm leading-[1.6] text-[#666]">
          如果在操作过程中频繁出现失败或者设备断开连接，请检查您的设备连接是否存在以下情况
        </p>
        <div className="mb-6 grid grid-cols-3 gap-[15px]">
          {PICTURES.map((p) => (
            <div key={p.path} className="flex flex-col items-center">
              <div className="flex aspect-square w-full items-center justify-center overflow-hidden rounded-lg bg-[#f5f5f5]">
                <RemoteImage path={p.path} alt={p.alt} className="h-full w-full object-contain" />
              </div>
              <span className="mt-2 text-[13px] text-[#666]">{p.caption}</span>
            </div>
          ))}
        </div>
        <div className="flex items-center justify-between border-t border-[#e5e7eb] pt-5">
          <label className="flex cursor-pointer items-center gap-2 text-sm text-[#666]">
            <input
              type="checkbox"
              className="h-[18px] w-[18px] accent-[#4caf50]"
              checked={dontShow}
              onChange={(e) => {
                setDontShow(e.target.checked);
                onDontShowAgainChange(e.target.checked);
              }}
            />
            不再提示
          </label>
          <button
            type="button"
            className="rounded-md bg-[#4caf50] px-[30px] py-[10px] text-base text-white hover:bg-[#3d9140]"
            onClick={onClose}
          >
            我知道了
          </button>
        </div>
      </div>
    </Overlay>
  );
}

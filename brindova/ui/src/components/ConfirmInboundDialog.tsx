import { Overlay } from './Overlay';

export function ConfirmInboundDialog({
  isOpen,
  onClose,
  onConfirm,
}: {
  isOpen: boolean;
  onClose: () => void;
  onConfirm: () => void;
}) {
  if (!isOpen) return null;
  return (
    <Overlay onLayerClick={onClose} z="z-[1100]" label="确认入库">
      <div className="w-[90%] max-w-[500px] rounded-xl bg-white p-6 shadow-xl" data-testid="confirm-inbound">
        <div className="flex items-start gap-3">
          <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-[#ff8200] text-sm font-bold text-white">!</span>
          <div>
            <h3 className="text-base font-semibold text-[#333]">确认入库吗?</h3>
            <p className="mt-2 text-sm leading-6 text-[#666]">
              点击确认后，数据将会显示在'Quendari二手数码'小程序--Brindova列表中，可前往入库/上架至店铺
            </p>
          </div>
        </div>
        <div className="mt-6 flex justify-end gap-3">
          <button type="button" className="rounded border border-[#d9d9d9] bg-white px-4 py-1.5 text-[#333] hover:bg-gray-50" onClick={onClose}>
            取消
          </button>
          <button type="button" className="rounded bg-[#4caf50] px-4 py-1.5 text-white hover:bg-[#3d9140]" onClick={onConfirm}>
            确认
          </button>
        </div>
      </div>
    </Overlay>
  );
}

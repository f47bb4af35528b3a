import { useEffect, useRef, useState } from 'react';
import { invoke } from '../native';
import type { InboundItem, InboundRecord } from '../lib/types';
import { BUILTIN_CONDITIONS, DEFAULT_CONDITION, loadConditionTable, type ConditionTable } from '../lib/conditions';
import { digitsOnly, isBlockedPriceKey } from '../lib/digits';
import { displayError, failureMessage } from '../lib/errors';
import { ConditionSelect } from './ConditionSelect';
import { ConfirmInboundDialog } from './ConfirmInboundDialog';
import { useMounted } from '../hooks/useMounted';

interface Props {
  record: InboundRecord | null;
  showMessage: (text: string) => void;
  onError: (text: string) => void;
  onClearRecord: () => void;
  onProcessedUdidsRemove: (udids: string[]) => void;
  onRefreshRecords: () => Promise<unknown>;
}

export function activationText(v: string): string {
  if (v === '') return '未知';
  if (v === '已激活' || v === '未激活') return v;
  if (v === 'Activated') return '已激活';
  return '未激活';
}

export function idLockText(v: string): string {
  if (v === '') return '无锁';
  if (v === '有锁' || v === '无锁') return v;
  if (v === 'Activated') return '有锁';
  return '无锁';
}

const priceText = (n: number) => (n ? String(n) : '');
const orUnavailable = (s: string) => (s ? s : '信息无法获取');

function PriceInput({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  return (
    <input
      type="text"
      inputMode="numeric"
      aria-label={label}
      placeholder="¥0"
      className="h-9 w-full rounded-md border border-[#e5e7eb] px-3 outline-none focus:border-[#10b981]"
      value={value}
      onKeyDown={(e) => {
        if (isBlockedPriceKey(e.key)) e.preventDefault();
      }}
      onChange={(e) => onChange(digitsOnly(e.target.value))}
    />
  );
}

export function DeviceDetail({ record, showMessage, onError, onClearRecord, onProcessedUdidsRemove, onRefreshRecords }: Props) {
  const [table, setTable] = useState<ConditionTable>(BUILTIN_CONDITIONS);
  const [tableLoading, setTableLoading] = useState(true);
  const [condition, setCondition] = useState(DEFAULT_CONDITION);
  const [purchaseCost, setPurchaseCost] = useState('');
  const [peerPrice, setPeerPrice] = useState('');
  const [salePrice, setSalePrice] = useState('');
  const [submitting, setSubmitting] = useState(false);
  // The record and values the confirmation was opened for.
  const [pending, setPending] = useState<{ record: InboundRecord; item: InboundItem } | null>(null);
  const submittingRef = useRef(false);
  const callbacks = useRef({ showMessage, onError, onClearRecord, onProcessedUdidsRemove, onRefreshRecords });
  callbacks.current = { showMessage, onError, onClearRecord, onProcessedUdidsRemove, onRefreshRecords };
  const mounted = useMounted();

  useEffect(() => {
    let live = true;
    void loadConditionTable(() => invoke('query_condition')).then((t) => {
      if (!live) return;
      if (t) setTable(t);
      setTableLoading(false);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!record) return;
    setCondition(record.condition === 0 ? DEFAULT_CONDITION : record.condition);
    setPurchaseCost(priceText(record.purchase_cost));
    setPeerPrice(priceText(record.market_price));
    setSalePrice(priceText(record.sale_price));
  }, [record]);

  const submit = () => {
    if (!record) return;
    if (purchaseCost === '') {
      onError('请填写采购成本');
      return;
    }
    setPending({
      record,
      item: {
        id: record.id,
        condition,
        purchase_cost: Number(purchaseCost),
        market_price: peerPrice === '' ? 0 : Number(peerPrice),
        sale_price: salePrice === '' ? 0 : Number(salePrice),
      },
    });
  };

  const confirm = async () => {
    const job = pending;
    setPending(null);
    if (!job || submittingRef.current) return;
    submittingRef.current = true;
    setSubmitting(true);
    try {
      const answer = await invoke('inbound', { reqList: [job.item] });
      if (!mounted.current) return; // gone with its login
      const cb = callbacks.current;
      if (answer && answer.code !== 0) {
        cb.onError('入库失败: ' + (answer.msg || String(answer.code)));
        return;
      }
      cb.showMessage(`成功入库 ${answer?.data?.suc_total ?? 0} 台`);
      if (job.record.udid) cb.onProcessedUdidsRemove([job.record.udid]);
      await cb.onRefreshRecords();
      cb.onClearRecord();
      setCondition(DEFAULT_CONDITION);
      setPurchaseCost('');
      setPeerPrice('');
      setSalePrice('');
    } catch (e) {
      if (mounted.current) callbacks.current.onError('入库失败: ' + displayError(failureMessage(e)));
    } finally {
      submittingRef.current = false;
      setSubmitting(false);
    }
  };

  // The confirmation belongs to the submit that opened it: it stays open (and stocks that record) even
  // when the shown record changes or is cleared meanwhile.
  const confirmation = (
    <ConfirmInboundDialog isOpen={pending !== null} onClose={() => setPending(null)} onConfirm={() => void confirm()} />
  );

  if (!record) {
    return (
      <div className="flex h-full items-center justify-center rounded-lg bg-white text-[#9ca3af]" data-testid="device-detail">
        请选择或检测一个设备查看详情
        {confirmation}
      </div>
    );
  }

  const rows: Array<[string, React.ReactNode, string, React.ReactNode]> = [
    ['序列号', record.serial_number, '越狱状态', record.jailbreak_status === 'true' ? '已越狱' : '未越狱'],
    ['设备串号', record.imei1, '激活状态', activationText(record.activation_status)],
    ['产品类型', record.model_type, 'ID锁', idLockText(record.id_lock_status)],
    ['系统版本', record.system_version, 'iCloud', record.icloud_status || '-'],
    ['电池健康', `${record.battery_health}%`, '保修期限', orUnavailable(record.warranty_period)],
    ['充电次数', `${record.charge_count}次`, '销售地区', record.sales_region],
    ['销售型号', record.sales_model, 'CPU', orUnavailable(record.cpu_info)],
    ['生产日期', orUnavailable(record.production_date), 'WIFI', orUnavailable(record.wifi_info)],
    ['ECID', record.ecid, 'UDID', <span className="font-mono break-all">{record.udid}</span>],
  ];

  const label = 'text-sm font-medium text-[#5e5e5e]';

  return (
    <div className="h-full overflow-y-auto rounded-lg bg-white p-5" data-testid="device-detail">
      <div className="flex items-center gap-2 border-b border-[#e5e7eb] pb-3">
        <span className="h-[18px] w-1 rounded bg-[#10b981]" />
        <h2 className="text-lg font-semibold text-[#111827]" data-testid="detail-title">
          {record.product_name}
        </h2>
        {record.color && <span className="rounded bg-[#dbeafe] px-2 py-0.5 text-xs text-[#3b82f6]">{record.color}</span>}
        {record.storage && <span className="rounded bg-[#dbeafe] px-2 py-0.5 text-xs text-[#3b82f6]">{record.storage}</span>}
      </div>
      <table className="mt-3 w-full table-fixed border-collapse text-sm" data-testid="detail-table">
        <tbody>
          {rows.map(([l1, v1, l2, v2], i) => (
            <tr key={l1} className={i % 2 === 0 ? 'bg-[#f9fafb]' : 'bg-[#f7f8fa]'}>
              <td className={`w-[12%] px-3 py-2.5 ${label}`}>{l1}</td>
              <td className="w-[38%] px-3 py-2.5 break-words text-[#252c32]">{v1}</td>
              <td className={`w-[12%] px-3 py-2.5 ${label}`}>{l2}</td>
              <td className="w-[38%] px-3 py-2.5 break-words text-[#252c32]">{v2}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="mt-5 border-t border-[#e5e7eb] pt-4">
        <div className="mb-4 flex flex-wrap items-center gap-2">
          <img src="/icons/common/warehouse.png" alt="" width={24} height={24} className="h-6 w-6" />
          <span className="font-semibold text-[#111827]">一键入库</span>
          <span className="text-sm text-[#f59e0b]">本功能可将机器数据快速同步到"Quendari二手数码"小程序</span>
        </div>
        <form
          className="grid grid-cols-2 gap-x-8 gap-y-4"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <label className="flex items-center gap-3">
            <span className="w-[84px] shrink-0 text-sm text-[#374151]">
              <span className="text-[#ef4444]">*</span>成色
            </span>
            <ConditionSelect
              label="成色"
              table={table}
              value={condition}
              onChange={setCondition}
              disabled={tableLoading}
              className="h-9 flex-1 rounded-md border border-[#e5e7eb] bg-white px-2 disabled:bg-gray-50"
            />
            {tableLoading && <span className="text-xs text-[#9ca3af]">加载成色列表中...</span>}
          </label>
          <label className="flex items-center gap-3">
            <span className="w-[84px] shrink-0 text-sm text-[#374151]">
              <span className="text-[#ef4444]">*</span>采购成本
            </span>
            <PriceInput label="采购成本" value={purchaseCost} onChange={setPurchaseCost} />
          </label>
          <label className="flex items-center gap-3">
            <span className="w-[84px] shrink-0 text-sm text-[#374151]">同行价</span>
            <PriceInput label="同行价" value={peerPrice} onChange={setPeerPrice} />
          </label>
          <label className="flex items-center gap-3">
            <span className="w-[84px] shrink-0 text-sm whitespace-pre text-[#374151]">{'\u00a0'.repeat(10)}售价</span>
            <PriceInput label="售价" value={salePrice} onChange={setSalePrice} />
          </label>
          <div />
          <div className="flex justify-end">
            <button
              type="submit"
              disabled={submitting}
              className="rounded-md bg-[#10b981] px-6 py-2 text-white hover:bg-[#059669] disabled:opacity-60"
            >
              {submitting ? '入库中...' : '确认入库'}
            </button>
          </div>
        </form>
      </div>
      {confirmation}
    </div>
  );
}

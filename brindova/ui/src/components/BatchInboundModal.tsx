import { useEffect, useRef, useState } from 'react';
import { invoke } from '../native';
import type { InboundItem, InboundRecord } from '../lib/types';
import { BUILTIN_CONDITIONS, loadConditionTable, type ConditionTable } from '../lib/conditions';
import { displayError, failureMessage } from '../lib/errors';
import { isBlockedPriceKey, leadingWholeNumber } from '../lib/digits';
import { ConditionSelect } from './ConditionSelect';
import { ConfirmInboundDialog } from './ConfirmInboundDialog';
import { Overlay } from './Overlay';
import { useMounted } from '../hooks/useMounted';

interface Props {
  isOpen: boolean;
  onClose: () => void;
  records: InboundRecord[];
  onSelectionChange: (udids: string[]) => void;
  showMessage: (text: string) => void;
  onError: (text: string) => void;
  onInboundSuccess: () => void;
  onProcessedUdidsRemove: (udids: string[]) => void;
  onRefreshRecords: () => Promise<unknown> | void;
}

interface Row {
  key: number;
  record: InboundRecord; // a working copy; the list's records are never edited
  ticked: boolean;
}

type PriceKey = 'purchase_cost' | 'market_price' | 'sale_price';

function PriceCell({ value, onChange, label }: { value: number; onChange: (n: number) => void; label: string }) {
  return (
    <input
      type="text"
      inputMode="numeric"
      aria-label={label}
      placeholder="¥0"
      className="h-8 w-[84px] rounded border border-[#e5e7eb] px-2 text-center outline-none focus:border-[#4caf50]"
      value={value === 0 ? '' : String(value)}
      onKeyDown={(e) => {
        if (isBlockedPriceKey(e.key)) e.preventDefault();
      }}
      onChange={(e) => onChange(leadingWholeNumber(e.target.value) ?? 0)}
    />
  );
}

const dash = (s: string) => (s ? s : '-');

export function BatchInboundModal(props: Props) {
  const { isOpen, records } = props;
  const [rows, setRows] = useState<Row[]>([]);
  const [table, setTable] = useState<ConditionTable>(BUILTIN_CONDITIONS);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const submittingRef = useRef(false);
  const propsRef = useRef(props);
  propsRef.current = props;
  const mounted = useMounted();

  useEffect(() => {
    let live = true;
    void loadConditionTable(() => invoke('query_condition')).then((t) => {
      if (live && t) setTable(t);
    });
    return () => {
      live = false;
    };
  }, []);

  // Rows are rebuilt only when the dialog opens, in the render that opens it (so the rows of an earlier
  // opening never show).
  const [wasOpen, setWasOpen] = useState(false);
  if (isOpen !== wasOpen) {
    setWasOpen(isOpen);
    if (isOpen) {
      setRows(records.map((r, i) => ({ key: i, record: { ...r }, ticked: true })));
      setConfirmOpen(false);
    }
  }

  if (!isOpen) return null;

  const ticked = rows.filter((r) => r.ticked);
  const allTicked = rows.length > 0 && rows.every((r) => r.ticked);

  const updateRow = (key: number, change: Partial<InboundRecord>) =>
    setRows((list) => list.map((r) => (r.key === key ? { ...r, record: { ...r.record, ...change } } : r)));

  const validate = () => {
    if (ticked.length === 0) {
      props.onError('请至少选择一台设备进行入库');
      return;
    }
    for (const row of ticked) {
      const who = row.record.imei1 || row.record.serial_number;
      if (!row.record.purchase_cost) {
        props.onError(`设备 ${who} 的采购价不能为空`);
        return;
      }
      if (!table.has(row.record.condition)) {
        props.onError(`设备 ${who} 的成色不能为空`);
        return;
      }
    }
    setConfirmOpen(true);
  };

  const submit = async () => {
    setConfirmOpen(false);
    if (submittingRef.current) return;
    submittingRef.current = true;
    setSubmitting(true);
    const sent = rows.filter((r) => r.ticked);
    const reqList: InboundItem[] = sent.map(({ record }) => ({
      id: record.id,
      condition: record.condition,
      purchase_cost: record.purchase_cost ?? 0,
      market_price: record.market_price ?? 0,
      sale_price: record.sale_price ?? 0,
    }));
    try {
      const answer = await invoke('inbound', { reqList });
      if (!mounted.current) return; // gone with its login
      const p = propsRef.current;
      if (answer && answer.code !== 0) {
        p.onError('批量入库失败: ' + (answer.msg || String(answer.code)));
        return;
      }
      p.showMessage(`批量入库完成，成功 ${answer?.data?.suc_total ?? 0} 台`);
      p.onSelectionChange([]);
      p.onInboundSuccess();
      p.onProcessedUdidsRemove(sent.map((r) => r.record.udid));
      await p.onRefreshRecords();
      p.onClose();
    } catch (e) {
      if (mounted.current) propsRef.current.onError('批量入库失败: ' + displayError(failureMessage(e)));
    } finally {
      submittingRef.current = false;
      setSubmitting(false);
    }
  };

  // Header cells. Each gets one weight, one colour and one stacking level: of two classes setting the same
  // property the stylesheet's order decides, not the class list's.
  const cell = 'sticky top-0 bg-[#f9fafb] px-2 py-2 whitespace-nowrap';
  const th = `${cell} z-10 font-medium text-[#374151]`;
  const pinnedTh = `${cell} z-20 font-medium text-[#374151]`;
  const required = `${cell} z-20 font-bold text-[rgb(220,38,38)]`;
  const pinRight = (offset: number) => ({ right: offset });

  return (
    <Overlay onLayerClick={props.onClose} label="批量确认入库">
      <div className="flex max-h-[80vh] w-[1200px] max-w-[90vw] flex-col rounded-xl bg-white shadow-xl" data-testid="batch-modal">
        <div className="flex items-center justify-between border-b border-[#e5e7eb] px-6 py-4">
          <h2 className="text-lg font-semibold text-[#333]">批量确认入库</h2>
          <button type="button" aria-label="关闭" className="text-2xl leading-none text-[#999] hover:text-[#333]" onClick={props.onClose}>
            ×
          </button>
        </div>
        <div className="px-6 py-3 text-sm text-[#333]" data-testid="batch-count">
          已选 <span className="font-bold text-[#4caf50]">{ticked.length}</span> 条
        </div>
        {/* No padding in the scrolling box: the pinned columns sit on its edges, so nothing scrolls past them. */}
        <div className="mx-6 min-h-0 flex-1 overflow-auto" data-testid="batch-table">
          <table className="border-separate border-spacing-0 text-center text-[13px]" style={{ minWidth: 1500 }}>
            <thead>
              <tr>
                <th className={`${pinnedTh} left-0 w-[50px] min-w-[50px]`}>
                  <input
                    type="checkbox"
                    aria-label="全选"
                    className="accent-[#4caf50]"
                    checked={allTicked}
                    onChange={(e) => setRows((list) => list.map((r) => ({ ...r, ticked: e.target.checked })))}
                  />
                </th>
                <th className={`${th} w-[120px] min-w-[120px]`}>IMEI</th>
                <th className={`${th} w-[150px] min-w-[150px]`}>型号</th>
                <th className={`${th} w-[80px] min-w-[80px]`}>内存</th>
                <th className={`${th} w-[100px] min-w-[100px]`}>颜色</th>
                <th className={`${th} w-[80px] min-w-[80px]`}>版本</th>
                <th className={`${th} w-[160px] min-w-[160px]`}>保修</th>
                <th className={th}>电池健康</th>
                <th className={`${th} w-[180px] min-w-[180px]`}>读取时间</th>
                <th className={`${required} w-[130px] min-w-[130px]`} style={pinRight(380)}>成色 *</th>
                <th className={`${required} w-[100px] min-w-[100px]`} style={pinRight(280)}>采购价 *</th>
                <th className={`${pinnedTh} w-[100px] min-w-[100px]`} style={pinRight(180)}>同行价</th>
                <th className={`${pinnedTh} w-[100px] min-w-[100px]`} style={pinRight(80)}>售价</th>
                <th className={`${pinnedTh} w-[80px] min-w-[80px]`} style={pinRight(0)}>操作</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => {
                const r = row.record;
                const td = 'border-b border-[#f0f0f0] px-2 py-2';
                const pinned = `${td} sticky bg-white`;
                const setPrice = (k: PriceKey) => (n: number) => updateRow(row.key, { [k]: n } as Partial<InboundRecord>);
                return (
                  <tr key={row.key} data-row-id={r.id}>
                    <td className={`${td} sticky left-0 z-[5] bg-white`}>
                      <input
                        type="checkbox"
                        aria-label={`选择 ${r.imei1 || r.serial_number}`}
                        className="accent-[#4caf50]"
                        checked={row.ticked}
                        onChange={() => setRows((list) => list.map((x) => (x.key === row.key ? { ...x, ticked: !x.ticked } : x)))}
                      />
                    </td>
                    <td className={td}>{r.imei1}</td>
                    <td className={td}>{dash(r.product_name)}</td>
                    <td className={td}>{dash(r.storage)}</td>
                    <td className={td}>{dash(r.color)}</td>
                    <td className={td}>{dash(r.system_version)}</td>
                    <td className={td}>{r.warranty_period || '信息无法获取'}</td>
                    <td className={td}>{r.battery_health}%</td>
                    <td className={td}>{dash(r.read_time)}</td>
                    <td className={pinned} style={pinRight(380)}>
                      <ConditionSelect
                        label="成色"
                        table={table}
                        value={r.condition}
                        onChange={(c) => updateRow(row.key, { condition: c })}
                        className="h-8 w-[110px] rounded border border-[#e5e7eb] bg-white px-1"
                      />
                    </td>
                    <td className={pinned} style={pinRight(280)}>
                      <PriceCell label="采购价" value={r.purchase_cost} onChange={setPrice('purchase_cost')} />
                    </td>
                    <td className={pinned} style={pinRight(180)}>
                      <PriceCell label="同行价" value={r.market_price} onChange={setPrice('market_price')} />
                    </td>
                    <td className={pinned} style={pinRight(80)}>
                      <PriceCell label="售价" value={r.sale_price} onChange={setPrice('sale_price')} />
                    </td>
                    <td className={pinned} style={pinRight(0)}>
                      <button
                        type="button"
                        className="text-[#ef4444] hover:underline"
                        onClick={() => setRows((list) => list.filter((x) => x.key !== row.key))}
                      >
                        删除
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
        <div className="flex justify-end gap-3 border-t border-[#e5e7eb] px-6 py-4">
          <button type="button" className="rounded border border-[#d1d5db] bg-white px-5 py-1.5 text-[#333]" onClick={props.onClose}>
            关闭
          </button>
          <button
            type="button"
            data-testid="batch-confirm"
            className="rounded bg-[#4caf50] px-5 py-1.5 text-white hover:bg-[#3d9140] disabled:opacity-60"
            disabled={submitting}
            onClick={validate}
          >
            确认
          </button>
        </div>
      </div>
      <ConfirmInboundDialog isOpen={confirmOpen} onClose={() => setConfirmOpen(false)} onConfirm={() => void submit()} />
    </Overlay>
  );
}

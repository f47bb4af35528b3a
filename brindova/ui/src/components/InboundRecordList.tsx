import { useEffect, useRef, useState, type MutableRefObject } from 'react';
import { invoke } from '../native';
import type { InboundRecord } from '../lib/types';
import { displayError, failureMessage } from '../lib/errors';
import { dayRange, formatReadTime } from '../lib/time';
import { pageCount, shownRecords } from '../lib/records';
import { leadingWholeNumber } from '../lib/digits';
import { Overlay } from './Overlay';
import { BatchInboundModal } from './BatchInboundModal';
import { useMounted } from '../hooks/useMounted';

export interface RecordListHandle {
  refreshRecords(page?: number): Promise<InboundRecord[]>;
  getCurrentRecords(): InboundRecord[];
}

type Day = 'today' | 'yesterday' | 'dayBeforeYesterday';
const DAYS: Array<{ value: Day; label: string; back: number }> = [
  { value: 'today', label: '今天', back: 0 },
  { value: 'yesterday', label: '昨天', back: 1 },
  { value: 'dayBeforeYesterday', label: '前天', back: 2 },
];
const PAGE_SIZES = [10, 20, 50, 100];
const DEFER_MS = 300;

interface Props {
  handleRef: MutableRefObject<RecordListHandle | null>;
  selectedDeviceIds: string[];
  onSelectionChange: (udids: string[]) => void;
  selectedRecord: InboundRecord | null;
  onSelectedRecordChange: (record: InboundRecord | null) => void;
  showMessage: (text: string) => void;
  onError: (text: string) => void;
  onProcessedUdidsRemove: (udids: string[]) => void;
}

export function InboundRecordList(props: Props) {
  const { selectedDeviceIds, onSelectionChange, selectedRecord, onSelectedRecordChange } = props;
  const [keyword, setKeyword] = useState('');
  const [day, setDay] = useState<Day>('today');
  const [records, setRecords] = useState<InboundRecord[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(20);
  const [loading, setLoading] = useState(false);
  const [pendingRemoval, setPendingRemoval] = useState<InboundRecord[] | null>(null);
  const [removing, setRemoving] = useState(false);
  const removingRef = useRef(false);
  const [batchRecords, setBatchRecords] = useState<InboundRecord[]>([]);
  const [batchOpen, setBatchOpen] = useState(false);

  // What resumed work reads: always the current values.
  const keywordRef = useRef(keyword);
  const dayRef = useRef(day);
  const pageRef = useRef(page);
  const pageSizeRef = useRef(pageSize);
  const recordsRef = useRef(records);
  const loadingRef = useRef(false);
  const queued = useRef<{ page: number; waiters: Array<(r: InboundRecord[]) => void> } | null>(null);
  const deferTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  // The view goes when its login ends (logout, expiry): what it started then sends and shows nothing more.
  const mounted = useMounted();

  const runQuery = async (p: number): Promise<InboundRecord[]> => {
    if (!mounted.current) return [...recordsRef.current];
    if (loadingRef.current) {
      // Run after the one in flight; only the latest request waits.
      return new Promise((resolve) => {
        const waiters = queued.current?.waiters ?? [];
        queued.current = { page: p, waiters: [...waiters, resolve] };
      });
    }
    loadingRef.current = true;
    setLoading(true);
    const kw = keywordRef.current.trim();
    const range = kw !== '' ? { bt: '', et: '' } : dayRange(DAYS.find((d) => d.value === dayRef.current)!.back);
    let list: InboundRecord[] = [];
    let count = 0;
    let failure: string | null = null;
    try {
      const answer = await invoke('query_inbound_record', {
        request: { keyword: kw, bt: range.bt, et: range.et, page: p, page_size: pageSizeRef.current },
      });
      if (answer && answer.code === 0 && answer.data) {
        list = Array.isArray(answer.data.list) ? answer.data.list : [];
        count = answer.data.total ? answer.data.total : list.length;
      }
    } catch (e) {
      failure = displayError(failureMessage(e));
    }
    loadingRef.current = false;
    if (!mounted.current) return [];
    if (failure !== null) propsRef.current.onError(failure);
    recordsRef.current = list;
    setRecords(list);
    setTotal(count);
    setLoading(false);
    const next = queued.current;
    if (next) {
      queued.current = null;
      void runQuery(next.page).then((r) => next.waiters.forEach((w) => w(r)));
    }
    return list;
  };

  const requestQuery = (p: number) => {
    if (deferTimer.current) clearTimeout(deferTimer.current);
    deferTimer.current = setTimeout(() => {
      deferTimer.current = null;
      void runQuery(p);
    }, DEFER_MS);
  };

  const runQueryRef = useRef(runQuery);
  runQueryRef.current = runQuery;

  useEffect(() => {
    props.handleRef.current = {
      refreshRecords: (p?: number) => runQueryRef.current(p ?? pageRef.current),
      getCurrentRecords: () => [...recordsRef.current],
    };
    void runQueryRef.current(1);
    const handleRef = props.handleRef;
    return () => {
      handleRef.current = null;
      if (deferTimer.current) clearTimeout(deferTimer.current);
      // A query waiting for the running one is not run any more; its callers get what is held.
      const waiting = queued.current;
      queued.current = null;
      waiting?.waiters.forEach((w) => w([...recordsRef.current]));
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const moveTo = (p: number) => {
    pageRef.current = p;
    setPage(p);
    requestQuery(p);
  };

  const changeKeyword = (text: string) => {
    keywordRef.current = text;
    setKeyword(text);
    moveTo(1);
  };

  const changeDay = (d: Day) => {
    dayRef.current = d;
    setDay(d);
    moveTo(1);
  };

  const changePageSize = (size: number) => {
    pageSizeRef.current = size;
    setPageSize(size);
    moveTo(1);
  };

  const shown = shownRecords(records, selectedDeviceIds, keyword);
  const pages = pageCount(total, pageSize);
  const selectedSet = new Set(selectedDeviceIds);
  const allShownSelected = shown.length > 0 && shown.every((r) => selectedSet.has(r.udid));
  const selectedShown = () => shown.filter((r) => selectedSet.has(r.udid));

  const toggleUdid = (udid: string) => {
    if (selectedSet.has(udid)) onSelectionChange(selectedDeviceIds.filter((u) => u !== udid));
    else onSelectionChange([...selectedDeviceIds, udid]);
  };

  const toggleAll = () => {
    if (allShownSelected) onSelectionChange([]);
    else onSelectionChange([...new Set(shown.map((r) => r.udid))]);
  };

  const askRemove = () => {
    if (removingRef.current) return;
    const pending = selectedShown();
    if (pending.length === 0) {
      props.onError('请选择要删除的机型');
      return;
    }
    setPendingRemoval(pending);
  };

  const confirmRemove = async () => {
    const pending = pendingRemoval ?? [];
    setPendingRemoval(null);
    if (removingRef.current || pending.length === 0) return;
    removingRef.current = true;
    setRemoving(true);
    try {
      const answer = await invoke('remove', { ids: pending.map((r) => r.id).join(',') });
      if (!mounted.current) return;
      if (answer && answer.code !== 0) {
        propsRef.current.onError('删除失败: ' + (answer.msg || String(answer.code)));
        return;
      }
      propsRef.current.showMessage(`成功删除 ${pending.length} 条记录`);
      propsRef.current.onSelectionChange([]);
      propsRef.current.onSelectedRecordChange(null);
      propsRef.current.onProcessedUdidsRemove(pending.map((r) => r.udid));
      void runQuery(pageRef.current);
    } catch (e) {
      if (mounted.current) propsRef.current.onError('删除失败: ' + displayError(failureMessage(e)));
    } finally {
      removingRef.current = false;
      setRemoving(false);
    }
  };

  const openBatch = () => {
    const chosen = selectedShown();
    if (chosen.length === 0) {
      props.onError('请先选择要入库的设备');
      return;
    }
    setBatchRecords(chosen);
    setBatchOpen(true);
  };

  return (
    <div className="flex h-full flex-col" data-testid="record-list">
      <div className="flex flex-col gap-3 p-3">
        <div className="flex items-center justify-between">
          <label className="flex items-center gap-2 text-sm text-[#374151]">
            <input
              type="checkbox"
              aria-label="全选"
              className="h-4 w-4 accent-[#10b981]"
              disabled={shown.length === 0}
              checked={allShownSelected}
              onChange={toggleAll}
            />
            全选
          </label>
          <div className="flex gap-2">
            <button
              type="button"
              onClick={askRemove}
              disabled={removing}
              className="rounded border border-[#d1d5db] bg-white px-3 py-1 text-sm text-[#374151] hover:border-[#ef4444] hover:text-[#ef4444] disabled:cursor-not-allowed disabled:opacity-60"
            >
              删除
            </button>
            <button type="button" onClick={openBatch} className="rounded bg-[#10b981] px-3 py-1 text-sm text-white hover:bg-[#059669]">
              入库
            </button>
          </div>
        </div>
        <div className="relative">
          <img src="/icons/common/search.png" alt="" width={16} height={16} className="absolute top-1/2 left-2.5 h-4 w-4 -translate-y-1/2" />
          <input
            type="text"
            aria-label="搜索"
            placeholder="输入产品名称/IMEI码进行搜索"
            className="h-9 w-full rounded-md border border-[#e5e7eb] bg-white pr-2 pl-8 text-sm outline-none focus:border-[#10b981]"
            value={keyword}
            onChange={(e) => changeKeyword(e.target.value)}
          />
        </div>
        <div className="flex gap-4 text-sm text-[#374151]" role="radiogroup">
          {DAYS.map((d) => (
            <label key={d.value} className="flex cursor-pointer items-center gap-1">
              <input
                type="radio"
                name="record-day"
                value={d.value}
                className="accent-[#10b981]"
                checked={day === d.value}
                onChange={() => changeDay(d.value)}
              />
              {d.label}
            </label>
          ))}
        </div>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 pb-3" data-testid="record-cards">
        {loading ? (
          <div className="py-10 text-center text-sm text-gray-400">正在加载...</div>
        ) : shown.length === 0 ? (
          <div className="py-10 text-center text-sm text-gray-400">暂无记录数据</div>
        ) : (
          <div className="flex flex-col gap-[10px]">
            {shown.map((r) => {
              const highlighted = selectedRecord?.id === r.id;
              return (
                <div
                  key={r.id}
                  data-record-id={r.id}
                  onClick={() => onSelectedRecordChange(r)}
                  className={`flex cursor-pointer gap-2 rounded-lg border p-3 transition-colors ${
                    highlighted ? 'border-[#10b981] bg-[#ecfdf5]' : 'border-[#e5e7eb] bg-white hover:border-[#a7f3d0]'
                  }`}
                >
                  <input
                    type="checkbox"
                    aria-label={`选择 ${r.product_name}`}
                    className="mt-1 h-4 w-4 shrink-0 accent-[#10b981]"
                    checked={selectedSet.has(r.udid)}
                    onClick={(e) => e.stopPropagation()}
                    onChange={() => toggleUdid(r.udid)}
                  />
                  <div className="min-w-0">
                    <div className="truncate font-bold text-[#111827]">{r.product_name}</div>
                    <div className="truncate text-xs text-[#6b7280]">{r.imei1}</div>
                    <div className="text-xs text-[#9ca3af]">{formatReadTime(r.read_time)}</div>
                  </div>
                </div>
              );
            })}
          </div>
        )}
      </div>
      <div className="flex shrink-0 items-center justify-between gap-2 border-t border-[#e5e7eb] bg-[#f9fafb] px-3 py-2 text-xs" data-testid="pager">
        <select
          aria-label="每页条数"
          className="rounded border border-[#e5e7eb] bg-white px-1 py-1"
          value={String(pageSize)}
          onChange={(e) => changePageSize(Number(e.target.value))}
        >
          {PAGE_SIZES.map((s) => (
            <option key={s} value={String(s)}>
              {s}条/页
            </option>
          ))}
        </select>
        <div className="flex items-center gap-1">
          <button
            type="button"
            aria-label="上一页"
            disabled={page <= 1}
            onClick={() => page > 1 && moveTo(page - 1)}
            className="flex h-7 w-7 items-center justify-center rounded border border-[#e5e7eb] bg-white disabled:opacity-40"
          >
            <img src="/icons/common/chevron-down.png" alt="上一页" width={6} height={9} className="rotate-180" />
          </button>
          <input
            type="text"
            inputMode="numeric"
            aria-label="页码"
            className="h-7 w-10 rounded border border-[#e5e7eb] bg-white text-center"
            value={String(page)}
            onChange={(e) => {
              const n = leadingWholeNumber(e.target.value);
              if (n !== null && n >= 1 && n <= pages) moveTo(n);
            }}
          />
          <button
            type="button"
            aria-label="下一页"
            disabled={page === pages}
            onClick={() => page + 1 <= pages && moveTo(page + 1)}
            className="flex h-7 w-7 items-center justify-center rounded border border-[#e5e7eb] bg-white disabled:opacity-40"
          >
            <img src="/icons/common/chevron-down.png" alt="下一页" width={6} height={9} />
          </button>
        </div>
      </div>
      {pendingRemoval && (
        <Overlay z="z-[9999]" label="删除确认">
          <div className="min-w-[320px] rounded-lg bg-white p-6 shadow-xl">
            <h3 className="mb-3 text-lg text-[#333]">删除确认</h3>
            <p className="mb-6 text-[#666]">确认删除选中的 {pendingRemoval.length} 条设备？</p>
            <div className="flex justify-end gap-3">
              <button type="button" className="rounded border border-[#ddd] bg-white px-4 py-1.5" onClick={() => setPendingRemoval(null)}>
                取消
              </button>
              <button type="button" className="rounded bg-[#ff4d4f] px-4 py-1.5 text-white" onClick={() => void confirmRemove()}>
                确认
              </button>
            </div>
          </div>
        </Overlay>
      )}
      <BatchInboundModal
        isOpen={batchOpen}
        records={batchRecords}
        onClose={() => setBatchOpen(false)}
        onSelectionChange={onSelectionChange}
        showMessage={props.showMessage}
        onError={props.onError}
        onInboundSuccess={() => propsRef.current.onSelectedRecordChange(null)}
        onProcessedUdidsRemove={props.onProcessedUdidsRemove}
        onRefreshRecords={() => runQueryRef.current(pageRef.current)}
      />
    </div>
  );
}

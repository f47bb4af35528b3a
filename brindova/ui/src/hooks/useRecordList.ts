import { useRef, useState, type MutableRefObject } from 'react';
import type { InboundRecord } from '../lib/types';
import type { RecordListHandle } from '../components/InboundRecordList';

/** The root's access to the record list of the main page. Keeps its identity. */
export interface RecordListAccess {
  /** Given to the record list, which puts its handle here while it is shown. */
  handle: MutableRefObject<RecordListHandle | null>;
  /**
   * Reloads the list's current page and answers its records, remembered as the last refreshed list.
   * While the list is not shown: a console warning and an empty answer, the last list kept.
   */
  refresh(): Promise<InboundRecord[]>;
  /** The records the last refresh answered (empty before the first). */
  lastRefreshed(): InboundRecord[];
}

export function useRecordList(): RecordListAccess {
  const handle = useRef<RecordListHandle | null>(null);
  const last = useRef<InboundRecord[]>([]);
  const [access] = useState<RecordListAccess>(() => ({
    handle,
    async refresh() {
      const list = handle.current;
      if (!list) {
        console.warn('DeviceList ref 未初始化');
        return [];
      }
      const records = await list.refreshRecords();
      last.current = records;
      return records;
    },
    lastRefreshed: () => last.current,
  }));
  return access;
}

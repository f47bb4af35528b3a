import type { MutableRefObject } from 'react';
import type { InboundRecord } from '../lib/types';
import { AppHeader } from './AppHeader';
import { InboundRecordList, type RecordListHandle } from './InboundRecordList';
import { DeviceDetail } from './DeviceDetail';
import { ShopPanel } from './ShopPanel';

interface Props {
  username: string;
  onLogout: () => void;
  listHandle: MutableRefObject<RecordListHandle | null>;
  selectedDeviceIds: string[];
  onSelectionChange: (udids: string[]) => void;
  selectedRecord: InboundRecord | null;
  onSelectedRecordChange: (record: InboundRecord | null) => void;
  onRefreshRecords: () => Promise<InboundRecord[]>;
  onProcessedUdidsRemove: (udids: string[]) => void;
  showMessage: (text: string) => void;
  onError: (text: string) => void;
}

/** Page "main": the header over three columns, the record list, the record detail and the shop panel. */
export function MainLayout(props: Props) {
  const { selectedRecord, onSelectedRecordChange, showMessage, onError, onProcessedUdidsRemove } = props;
  return (
    <div className="flex h-full w-full flex-col" data-testid="main-page">
      <AppHeader username={props.username} onLogout={props.onLogout} />
      <div className="flex h-[calc(100%-60px)] min-h-0">
        <aside className="w-[20%] shrink-0 border-r border-[#e5e7eb] bg-[#f9fafb]">
          <InboundRecordList
            handleRef={props.listHandle}
            selectedDeviceIds={props.selectedDeviceIds}
            onSelectionChange={props.onSelectionChange}
            selectedRecord={selectedRecord}
            onSelectedRecordChange={onSelectedRecordChange}
            showMessage={showMessage}
            onError={onError}
            onProcessedUdidsRemove={onProcessedUdidsRemove}
          />
        </aside>
        <main className="min-w-0 flex-1 basis-[60%] bg-[#f7f8fa] py-4 pl-4">
          <DeviceDetail
            record={selectedRecord}
            showMessage={showMessage}
            onError={onError}
            onClearRecord={() => onSelectedRecordChange(null)}
            onProcessedUdidsRemove={onProcessedUdidsRemove}
            onRefreshRecords={props.onRefreshRecords}
          />
        </main>
        <aside className="w-[20%] shrink-0 overflow-y-auto bg-[#f7f8fa]">
          <ShopPanel />
        </aside>
      </div>
    </div>
  );
}

/* eslint-disable @typescript-eslint/no-explicit-any -- recorded arguments and events are whatever the page
   sent; tests read into them freely. */
export interface FakeBridge {
  calls: Array<{ cmd: string; args: any }>;
  api: { invoke(cmd: string, args: unknown): Promise<unknown>; listen(ev: string, h: (e: any) => void): Promise<() => void> };
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  setHandler(cmd: string, entry: unknown): void;
  heldCount(cmd: string): number;
  release(cmd: string, entry?: unknown): void;
  commands(): string[];
  callsOf(cmd: string): Array<{ cmd: string; args: any }>;
}
declare global {
  var __createFakeBridge: (config?: { handlers?: Record<string, unknown> }) => FakeBridge;
}
export {};

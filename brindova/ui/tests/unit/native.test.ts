import { describe, expect, it } from 'vitest';
import { invoke, listen, NO_BRIDGE_TEXT } from '../../src/native';

describe('native bridge access', () => {
  it('rejects with a clear text when no bridge is present', async () => {
    await expect(invoke('detect_devices')).rejects.toBe(NO_BRIDGE_TEXT);
    await expect(listen('device-event', () => {})).rejects.toBe(NO_BRIDGE_TEXT);
  });

  it('passes the exact argument keys and answers', async () => {
    const fake = __createFakeBridge({ handlers: { remove: { ok: { code: 0, msg: 'ok', data: null } } } });
    window.__BRINDOVA__ = fake.api;
    await expect(invoke('remove', { ids: 'R1,R2' })).resolves.toEqual({ code: 0, msg: 'ok', data: null });
    await invoke('inbound', { reqList: [{ id: 'A', condition: -4, purchase_cost: 1, market_price: 0, sale_price: 0 }] });
    expect(fake.calls.map((c) => [c.cmd, Object.keys(c.args)])).toEqual([
      ['remove', ['ids']],
      ['inbound', ['reqList']],
    ]);
  });

  it('turns any rejection into its text', async () => {
    window.__BRINDOVA__ = {
      invoke: () => Promise.reject(new Error('boom')),
      listen: () => Promise.resolve(() => {}),
    };
    await expect(invoke('logout')).rejects.toBe('boom');
    const fake = __createFakeBridge({ handlers: { logout: { err: 'IO 错误: denied' } } });
    window.__BRINDOVA__ = fake.api;
    await expect(invoke('logout')).rejects.toBe('IO 错误: denied');
  });

  it('delivers events with their payload and releases the subscription', async () => {
    const fake = __createFakeBridge();
    window.__BRINDOVA__ = fake.api;
    const seen: unknown[] = [];
    const release = await listen('device-event', (e) => seen.push(e.payload));
    fake.emit('device-event', { eventType: 'device_attached', data: { udid: 'U1' } });
    release();
    fake.emit('device-event', { eventType: 'device_detached', data: { udid: 'U1' } });
    expect(seen).toEqual([{ eventType: 'device_attached', data: { udid: 'U1' } }]);
  });
});

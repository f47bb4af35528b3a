import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { useDeviceIntake, type IntakeHost } from '../../src/hooks/useDeviceIntake';
import type { Device, Page } from '../../src/lib/types';
import type { FakeBridge } from '../support/fake-bridge';

function device(udid: string, health = 90, over: Partial<Device['deviceInfo']> = {}): Device {
  return {
    deviceInfo: {
      udid,
      deviceName: 'Phone ' + udid,
      productType: 'iPhone14,2',
      modelName: 'iPhone 13 Pro',
      serialNumber: 'SN-' + udid,
      imei: '35600000' + udid,
      activationState: 'Activated',
      skuid: 'SKU-' + udid,
      ...over,
    },
    batteryInfo: { healthPercentage: health, cycleCount: 0 },
  };
}
const listed = (...devices: Device[]) => ({ ok: { devices } });
const answered = (id: string, state: number) => ({ ok: { code: 0, msg: '', data: { id, state } } });

/** The hook over the fake bridge, with a host that records what the intake asks of the page. */
async function setup(handlers: Record<string, unknown>, page: Page = 'main') {
  const fake = __createFakeBridge({ handlers });
  window.__BRINDOVA__ = fake.api;
  const host = {
    notify: {
      showToast: vi.fn(() => ''),
      closeToast: vi.fn(),
      success: vi.fn<(message: string) => string>(() => ''),
      error: vi.fn<(message: string) => string>(() => ''),
      info: vi.fn<(message: string) => string>(() => ''),
      warning: vi.fn<(message: string) => string>(() => ''),
    },
    currentPage: () => page,
    onLandingRead: vi.fn(),
    records: { refresh: vi.fn(async () => []), lastRefreshed: () => [] },
    selectRecord: vi.fn(),
  } satisfies IntakeHost;
  const view = renderHook(() => useDeviceIntake(host));
  await act(() => view.result.current.startWatching());
  expect(fake.listenerCount('device-event')).toBe(1);
  return { fake, host, intake: () => view.result.current };
}

/**
 * Lets every answered call and the work it resumes run to its end. The fake bridge answers at once (held
 * calls stay held), so one turn of the event loop is enough.
 */
const settle = () => act(() => new Promise<void>((done) => setImmediate(done)));

async function attach(fake: FakeBridge, udid: string) {
  fake.emit('device-event', { eventType: 'device_attached', data: { udid, deviceName: 'Phone ' + udid } });
  await settle();
}

async function detach(fake: FakeBridge, udid: string) {
  // As the daemon sends it: the UDID only.
  fake.emit('device-event', { eventType: 'device_detached', data: { udid } });
  await settle();
}

const reads = (fake: FakeBridge) => fake.callsOf('read_phone').map((c) => c.args.request.udid);

afterEach(() => {
  vi.useRealTimers();
});

describe('device intake', () => {
  it.each([
    ['answered after the login ended', answered('R1', 2)],
    ['refused after the login ended', { err: 'API 返回错误: 登录已过期' }],
  ])('a read %s shows, selects and marks nothing, and blocks nothing in the next login', async (_, end) => {
    const { fake, host, intake } = await setup(
      { detect_devices_with_refresh: listed(device('U1')), read_phone: { hold: true } },
      'landing',
    );
    await attach(fake, 'U1');
    expect(fake.heldCount('read_phone')).toBe(1);
    expect(intake().devices).toHaveLength(1);

    act(() => intake().endSession());
    expect(intake().devices).toEqual([]);
    // The old read still runs; the next login reads the phone all the same.
    await attach(fake, 'U1');
    expect(reads(fake)).toEqual(['U1', 'U1']);

    fake.release('read_phone', end);
    await settle();
    expect(host.notify.warning).not.toHaveBeenCalled();
    expect(host.notify.error).not.toHaveBeenCalled();
    expect(host.records.refresh).not.toHaveBeenCalled();
    expect(host.selectRecord).not.toHaveBeenCalled();
    expect(host.onLandingRead).not.toHaveBeenCalled();

    // The new login's read ends and marks the phone read for that login only.
    fake.release('read_phone', answered('R1', 0));
    await settle();
    expect(host.onLandingRead).toHaveBeenCalledTimes(1);
    expect(host.selectRecord).toHaveBeenCalledTimes(1);
    await attach(fake, 'U1');
    expect(reads(fake)).toEqual(['U1', 'U1']);
  });

  it('a detection that answers after the login ended leaves the list and the reads alone', async () => {
    const { fake, intake } = await setup({ detect_devices_with_refresh: { hold: true } });
    fake.emit('device-event', { eventType: 'device_attached', data: { udid: 'U1' } });
    act(() => intake().endSession());
    fake.release('detect_devices_with_refresh', listed(device('U1')));
    await settle();
    expect(intake().devices).toEqual([]);
    expect(reads(fake)).toEqual([]);
  });

  it.each([
    ['still listed a second later: kept as read, nothing said', true],
    ['gone a second later: announced, read again when plugged in again', false],
  ])('a phone unplugged and %s', async (_, stillListed) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { fake, host, intake } = await setup({ detect_devices_with_refresh: listed(device('U1')) });
    await attach(fake, 'U1');
    await attach(fake, 'U1');
    expect(reads(fake)).toEqual(['U1']);

    if (!stillListed) fake.setHandler('detect_devices_with_refresh', listed());
    const detections = fake.callsOf('detect_devices_with_refresh').length;
    await detach(fake, 'U1');
    act(() => vi.advanceTimersByTime(999));
    await settle();
    expect(fake.callsOf('detect_devices_with_refresh')).toHaveLength(detections);
    act(() => vi.advanceTimersByTime(1));
    await settle();

    const said = host.notify.info.mock.calls.map((c) => c[0]);
    expect(said.includes('设备已断开: Phone U1')).toBe(!stillListed);
    expect(intake().devices.map((d) => d.deviceInfo.udid)).toEqual(stillListed ? ['U1'] : []);

    fake.setHandler('detect_devices_with_refresh', listed(device('U1')));
    await attach(fake, 'U1');
    expect(reads(fake)).toEqual(stillListed ? ['U1'] : ['U1', 'U1']);
  });

  it.each([
    ['answered', answered('R1', 0), 1],
    ['refused', { err: 'API 返回错误: 服务繁忙' }, 2],
  ])('a phone whose read runs is not read again by another trigger; a read then %s is read again only if refused', async (_, end, total) => {
    const { fake, host, intake } = await setup({
      detect_devices: listed(device('U1', 0)),
      detect_devices_with_refresh: listed(device('U1', 0)),
      get_device_battery: { ok: device('U1', 87) },
      read_phone: { hold: true },
    });
    await attach(fake, 'U1');
    await attach(fake, 'U1');
    await act(() => intake().initialDetect());
    await settle();
    expect(reads(fake)).toEqual(['U1']);
    expect(fake.callsOf('get_device_battery')).toHaveLength(1);
    expect(fake.callsOf('read_phone')[0].args.request.battery_health).toBe('87');

    fake.release('read_phone', end);
    await settle();
    expect(host.notify.error).toHaveBeenCalledTimes(total - 1);
    await attach(fake, 'U1');
    expect(reads(fake)).toHaveLength(total);
  });

  it.each([['an attach event'], ['the first detection']])(
    'a phone listed without its identity is not read by %s until its identity can be read',
    async (trigger) => {
      const untrusted = device('U5', 90, { serialNumber: '', imei: '', productType: '' });
      const { fake, intake } = await setup({
        detect_devices: [listed(untrusted), listed(device('U5'))],
        detect_devices_with_refresh: [listed(untrusted), listed(device('U5'))],
      });
      const run = async () => {
        if (trigger === 'an attach event') await attach(fake, 'U5');
        else await act(() => intake().initialDetect());
        await settle();
      };
      await run();
      expect(intake().devices).toHaveLength(1);
      expect(fake.callsOf('get_device_battery')).toHaveLength(0);
      expect(reads(fake)).toEqual([]);

      await run();
      expect(reads(fake)).toEqual(['U5']);
      expect(fake.callsOf('read_phone')[0].args.request.serial_number).toBe('SN-U5');
    },
  );
});

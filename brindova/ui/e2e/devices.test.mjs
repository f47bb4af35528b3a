import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appPerFile, commands, calls, eventually, toastTexts, emit, settle, screenshot, validLogin, device, record,
  queryAnswer,
} from './harness.mjs';

const openPage = appPerFile();

const attach = (page, udid, deviceName) => emit(page, { eventType: 'device_attached', timestamp: '', data: { udid, deviceName } });
const detach = (page, udid) => emit(page, { eventType: 'device_detached', timestamp: '', data: { udid } });

async function mainPage(handlers, extraStorage = {}) {
  const app = await openPage({
    handlers,
    storage: { auth_data: validLogin(), app_current_page: 'main', ...extraStorage },
  });
  await app.page.getByTestId('main-page').waitFor();
  await eventually(() => app.page.evaluate(() => window.__fake.listenerCount('device-event') === 1));
  await settle(app.page);
  return app;
}

test('an attached phone is detected, its battery fetched, and read exactly once', async () => {
  const { page, context, errors } = await mainPage({
    detect_devices_with_refresh: { ok: { devices: [device('U1', 'A', 0)] } },
    get_device_battery: { ok: device('U1', 'A', 87) },
    read_phone: { ok: { code: 0, msg: '', data: { id: 'R1', state: 0 } } },
    query_inbound_record: queryAnswer([record({ id: 'R1', udid: 'U1' })]),
  });
  const before = (await commands(page)).length;
  await attach(page, 'U1', 'A');
  await eventually(async () => (await calls(page, 'read_phone')).length === 1);
  await settle(page);
  assert.ok((await toastTexts(page)).includes('检测到设备: A'));
  const seq = (await commands(page)).slice(before);
  assert.deepEqual(seq.slice(0, 3), ['detect_devices_with_refresh', 'get_device_battery', 'read_phone']);
  assert.deepEqual((await calls(page, 'get_device_battery'))[0].args, { udid: 'U1' });
  const req = (await calls(page, 'read_phone'))[0].args.request;
  assert.equal(Object.keys(req).length, 15);
  assert.deepEqual(
    {
      battery_health: req.battery_health,
      charge_count: req.charge_count,
      jailbreak_status: req.jailbreak_status,
      activation_status: req.activation_status,
      id_lock_status: req.id_lock_status,
      read_time: req.read_time,
      udid: req.udid,
    },
    {
      battery_health: '87',
      charge_count: '',
      jailbreak_status: 'false',
      activation_status: '已激活',
      id_lock_status: '无锁',
      read_time: '2025-03-01 10:00:00',
      udid: 'U1',
    },
  );
  // The record the service answered is selected for the detail.
  await eventually(async () => (await page.getByTestId('detail-title').count()) === 1);
  await page.locator('[data-record-id="R1"]').waitFor();
  await screenshot(page, 'main-selected-record.png');
  // Being processed, the phone is not read again by the next attach event.
  await attach(page, 'U1', 'A');
  await eventually(async () => (await calls(page, 'detect_devices_with_refresh')).length === 2);
  await settle(page);
  assert.equal((await calls(page, 'read_phone')).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a failed battery call sends both battery fields empty; three quick attaches read once', async () => {
  const { page, context } = await mainPage({
    detect_devices_with_refresh: { ok: { devices: [device('U1', 'A', 0)] } },
    get_device_battery: { err: '命令执行失败: devprobe battery 返回错误: x' },
    read_phone: { hold: true },
  });
  await page.evaluate(() => {
    for (let i = 0; i < 3; i++) {
      window.__fake.emit('device-event', { eventType: 'device_attached', data: { udid: 'U1', deviceName: 'A' } });
    }
  });
  await eventually(async () => (await calls(page, 'detect_devices_with_refresh')).length === 3);
  await eventually(async () => (await calls(page, 'read_phone')).length === 1);
  await settle(page, 6);
  assert.equal((await calls(page, 'read_phone')).length, 1);
  const req = (await calls(page, 'read_phone'))[0].args.request;
  assert.equal(req.battery_health, '');
  assert.equal(req.charge_count, '');
  await page.evaluate(() => window.__fake.release('read_phone', { ok: { code: 0, msg: '', data: { id: 'R1', state: 0 } } }));
  await context.close();
});

test('a read without data fails with the fallback text and the phone is read again later; stocked phones warn', async () => {
  const { page, context } = await mainPage({
    detect_devices_with_refresh: { ok: { devices: [device('U1', 'A', 90)] } },
    read_phone: [
      { ok: { code: 0, msg: '', data: null } },
      { err: 'API 返回错误: 服务繁忙' },
      { ok: { code: 0, msg: '', data: { id: 'R7', state: 2 } } },
    ],
  });
  await attach(page, 'U1', 'A');
  await eventually(async () => (await toastTexts(page)).includes('Error: 无法读取请联系管理员'));
  assert.equal((await calls(page, 'get_device_battery')).length, 0, 'health known: no battery call');
  await attach(page, 'U1', 'A');
  await eventually(async () => (await toastTexts(page)).includes('API 返回错误: 服务繁忙'));
  await attach(page, 'U1', 'A');
  await eventually(async () => (await toastTexts(page)).includes('检测设备A已入库'));
  assert.equal((await calls(page, 'read_phone')).length, 3);
  await context.close();
});

test('detach: a phone still listed a second later gives no toast; a real detach is announced', async () => {
  const { page, context, clock } = await mainPage({
    detect_devices_with_refresh: { ok: { devices: [device('U1', 'A', 90)] } },
  });
  await attach(page, 'U1', 'A');
  await eventually(async () => (await calls(page, 'read_phone')).length === 1);
  await settle(page);
  await detach(page, 'U1');
  await settle(page);
  const refreshes = (await calls(page, 'detect_devices_with_refresh')).length;
  await clock.runFor(999);
  await settle(page);
  assert.equal((await calls(page, 'detect_devices_with_refresh')).length, refreshes, 're-check waits a second');
  await clock.runFor(1);
  await eventually(async () => (await calls(page, 'detect_devices_with_refresh')).length === refreshes + 1);
  await settle(page);
  assert.ok(!(await toastTexts(page)).some((t) => t.startsWith('设备已断开')));

  await page.evaluate(() => window.__fake.setHandler('detect_devices_with_refresh', { ok: { devices: [] } }));
  await detach(page, 'U1');
  await clock.runFor(1000);
  await eventually(async () => (await toastTexts(page)).includes('设备已断开: A'));
  // Unprocessed again: plugging it back in reads it again.
  await page.evaluate((d) => window.__fake.setHandler('detect_devices_with_refresh', { ok: { devices: [d] } }), device('U1', 'A', 90));
  await attach(page, 'U1', 'A');
  await eventually(async () => (await calls(page, 'read_phone')).length === 2);
  await context.close();
});

test('a phone listed without its identity is not read until its identity can be read', async () => {
  const blank = device('U5', 'E', 90, { serialNumber: '', imei: '', productType: '' });
  const { page, context } = await mainPage({ detect_devices_with_refresh: { ok: { devices: [blank] } } });
  await attach(page, 'U5', 'E');
  await eventually(async () => (await calls(page, 'detect_devices_with_refresh')).length === 1);
  await settle(page);
  assert.equal((await calls(page, 'read_phone')).length, 0);
  await page.evaluate((d) => window.__fake.setHandler('detect_devices_with_refresh', { ok: { devices: [d] } }), device('U5', 'E', 90));
  await attach(page, 'U5', 'E');
  await eventually(async () => (await calls(page, 'read_phone')).length === 1);
  await context.close();
});

test('the first state-0 read on the landing page switches to main and opens the hint', async () => {
  const { page, context } = await openPage({
    handlers: {
      detect_devices_with_refresh: { ok: { devices: [device('U1', 'iPhone 13 Pro', 90)] } },
      read_phone: { ok: { code: 0, msg: '', data: { id: 'R1', state: 0 } } },
    },
    storage: { auth_data: validLogin(), app_current_page: 'landing' },
  });
  await eventually(() => page.evaluate(() => window.__fake.listenerCount('device-event') === 1));
  await attach(page, 'U1', 'iPhone 13 Pro');
  await page.getByTestId('device-connected-modal').waitFor();
  await page.getByTestId('main-page').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('app_current_page')), 'main');
  // Watching is renewed for the new page.
  await eventually(() => page.evaluate(() => window.__fake.listenerCount('device-event') === 1));
  await settle(page);
  await screenshot(page, 'device-connected-hint.png');
  await page.getByLabel('不再提示').check();
  assert.equal(await page.evaluate(() => localStorage.getItem('dontShowDeviceModal')), 'true');
  await page.getByRole('button', { name: '我知道了' }).click();
  assert.equal(await page.getByTestId('device-connected-modal').count(), 0);
  await context.close();
});

test('several phones are read at the same time, not one after another', async () => {
  const { page, context } = await mainPage({
    detect_devices_with_refresh: { ok: { devices: [device('U1', 'A', 90), device('U2', 'B', 80)] } },
    read_phone: { hold: true },
  });
  await attach(page, 'U2', 'B');
  await eventually(async () => (await calls(page, 'read_phone')).length === 2);
  assert.deepEqual((await calls(page, 'read_phone')).map((c) => c.args.request.udid).sort(), ['U1', 'U2']);
  await page.evaluate(() => {
    window.__fake.release('read_phone', { ok: { code: 0, msg: '', data: { id: 'R-U1', state: 0 } } });
    window.__fake.release('read_phone', { ok: { code: 0, msg: '', data: { id: 'R-U2', state: 0 } } });
  });
  await settle(page);
  await context.close();
});

test('the first detection at start reads new phones, announces the change and selects the first record', async () => {
  const { page, context } = await openPage({
    handlers: {
      detect_devices: { ok: { devices: [device('U1', 'A', 90)] } },
      read_phone: { ok: { code: 0, msg: '', data: { id: 'R9', state: 0 } } },
      query_inbound_record: queryAnswer([record({ id: 'R1', udid: 'U1', product_name: '首条记录' })]),
    },
    storage: { auth_data: validLogin(), app_current_page: 'main', app_devices_state: '[]' },
  });
  await eventually(async () => (await calls(page, 'read_phone')).length === 1);
  await eventually(async () => (await toastTexts(page)).includes('设备发生变化，共检测到 1 台设备'));
  await eventually(async () => (await page.getByTestId('detail-title').count()) === 1);
  assert.equal(await page.getByTestId('detail-title').textContent(), '首条记录');
  const saved = JSON.parse(await page.evaluate(() => localStorage.getItem('app_devices_state')));
  assert.deepEqual(saved.map((d) => d.deviceInfo.udid), ['U1']);
  // A detection that finds nothing removes the saved list.
  await page.evaluate(() => window.__fake.setHandler('detect_devices_with_refresh', { ok: { devices: [] } }));
  await attach(page, 'U1', 'A');
  await eventually(async () => (await page.evaluate(() => localStorage.getItem('app_devices_state'))) === null);
  await context.close();
});

test('a read still running at logout changes nothing afterwards; after the next login the phone is read again', async () => {
  const { page, context, clock } = await mainPage({
    detect_devices_with_refresh: { ok: { devices: [device('U1', 'A', 90)] } },
    read_phone: { hold: true },
  });
  await attach(page, 'U1', 'A');
  await eventually(() => page.evaluate(() => window.__fake.heldCount('read_phone') === 1));
  await clock.runFor(3100); // the attach toast covers the user menu until it goes
  await page.getByTestId('user-menu-button').click();
  await page.getByText('退出登录').click();
  await page.getByRole('button', { name: '确定' }).click();
  await page.getByTestId('login-page').waitFor();
  await eventually(async () => (await commands(page)).includes('reset_daemon_client'));
  // The old read ends only now, successfully: it must not mark the phone as read for the next login.
  await page.evaluate(() => window.__fake.release('read_phone', { ok: { code: 0, msg: '', data: { id: 'R1', state: 2 } } }));
  await settle(page);
  assert.deepEqual(await page.evaluate(() => ({ ...localStorage })), {});
  assert.ok(!(await toastTexts(page)).some((t) => t.includes('已入库')));

  await page.evaluate(() => window.__fake.setHandler('read_phone', { ok: { code: 0, msg: '', data: { id: 'R1', state: 0 } } }));
  await page.getByLabel('手机号').fill('13800138000');
  await page.getByLabel('验证码').fill('1234');
  await page.getByRole('button', { name: '登陆', exact: true }).click();
  await page.getByTestId('landing-page').waitFor();
  await eventually(() => page.evaluate(() => window.__fake.listenerCount('device-event') === 1));
  await attach(page, 'U1', 'A');
  await eventually(async () => (await calls(page, 'read_phone')).length === 2);
  await context.close();
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appPerFile, commands, calls, eventually, toastTexts, toastIds, storage, emit, settle, validLogin, device,
  T0, WINDOWS_UA,
} from './harness.mjs';

const openPage = appPerFile();

test('an expired cached login starts on the login page, removes its keys and calls nothing', async () => {
  const { page, context } = await openPage({
    userAgent: WINDOWS_UA,
    storage: {
      auth_data: JSON.stringify({ nick_name: 'n', expire_time: 600, login_time: T0 / 1000 - 600 }),
      app_current_page: 'main',
      app_devices_state: JSON.stringify([device('U1', 'A', 90)]),
    },
  });
  await page.getByTestId('login-page').waitFor();
  await settle(page);
  const st = await storage(page);
  assert.equal(st.auth_data, undefined);
  assert.equal(st.app_devices_state, undefined);
  assert.deepEqual(await calls(page), []);
  await context.close();
});

const FOUR = ['get_system_architecture', 'start_daemon_watch', 'check_apple_mobile_device_support', 'detect_devices'];

test('a valid cached login on Windows checks the system, watches and detects, in order', async () => {
  const { page, context } = await openPage({
    userAgent: WINDOWS_UA,
    storage: { auth_data: validLogin(), app_current_page: 'landing' },
  });
  await page.getByTestId('landing-page').waitFor();
  await eventually(async () => (await commands(page)).includes('detect_devices'));
  await settle(page);
  assert.deepEqual(await commands(page), FOUR);
  assert.equal(await page.evaluate(() => window.__fake.listenerCount('device-event')), 1);
  assert.equal(await page.getByTestId('ams-modal').count(), 0, 'installed and running: no dialog');
  await context.close();
});

test('a failed architecture call skips the system check and the first detection, not watching', async () => {
  const { page, context } = await openPage({
    userAgent: WINDOWS_UA,
    handlers: { get_system_architecture: { err: '无法获取系统架构' } },
    storage: { auth_data: validLogin(), app_current_page: 'landing' },
  });
  await eventually(() => page.evaluate(() => window.__fake.listenerCount('device-event') === 1));
  await settle(page);
  assert.deepEqual(await commands(page), ['get_system_architecture', 'start_daemon_watch']);
  assert.equal(await page.getByTestId('ams-modal').count(), 0);
  await context.close();
});

test('the customer-service box stays a clickable 24×24 box without its picture', async () => {
  const { page, context, blocked } = await openPage({
    storage: { auth_data: validLogin(), app_current_page: 'landing' },
  });
  const button = page.getByTestId('customer-service-button');
  await eventually(async () => (await page.locator('img[data-failed]').count()) >= 2, { message: 'pictures fail' });
  const box = await button.boundingBox();
  assert.deepEqual([box.width, box.height], [24, 24]);
  assert.ok(blocked.some((u) => u.startsWith('https://static.quendari.example/mp/new/ebvo/galdrin/kf.png')));
  await button.click();
  const card = page.getByTestId('customer-service');
  await card.waitFor();
  await card.getByText('扫码添加客服微信').click();
  assert.equal(await card.count(), 1, 'a click inside keeps it open');
  await page.mouse.click(10, 450);
  assert.equal(await card.count(), 0, 'a click on the layer closes it');
  await button.click();
  await card.getByRole('button', { name: '关闭' }).click();
  assert.equal(await card.count(), 0);
  await context.close();
});

test('without "win" in the user agent only watching and detection run', async () => {
  const { page, context } = await openPage({
    storage: { auth_data: validLogin(), app_current_page: 'landing' },
  });
  await eventually(async () => (await commands(page)).includes('detect_devices'));
  await settle(page);
  assert.deepEqual(await commands(page), ['start_daemon_watch', 'detect_devices']);
  await context.close();
});

test('toasts are numbered, stack oldest first, vanish after 3000 ms; outside text stays text', async () => {
  const evil = '<img src=x onerror=window.__p=1>';
  const { page, context, clock, errors } = await openPage({
    storage: { auth_data: validLogin(), app_current_page: 'landing' },
  });
  await eventually(() => page.evaluate(() => window.__fake.listenerCount('device-event') === 1));
  await emit(page, { eventType: 'device_attached', timestamp: '', data: { udid: 'U1', deviceName: evil } });
  await clock.runFor(1000);
  await emit(page, { eventType: 'device_attached', timestamp: '', data: { udid: 'U2', deviceName: 'B' } });
  await eventually(async () => (await toastTexts(page)).length === 2);
  assert.deepEqual(await toastIds(page), ['toast-0', 'toast-1']);
  assert.deepEqual(await toastTexts(page), [`检测到设备: ${evil}`, '检测到设备: B']);
  assert.equal(await page.evaluate(() => window.__p), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await clock.runFor(1950);
  assert.deepEqual(await toastTexts(page), [`检测到设备: ${evil}`, '检测到设备: B']);
  await clock.runFor(50);
  await eventually(async () => (await toastTexts(page)).length === 1);
  assert.deepEqual(await toastIds(page), ['toast-1']);
  await clock.runFor(1000);
  await eventually(async () => (await toastTexts(page)).length === 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('logout through the menu clears everything and ends the native login too', async () => {
  const { page, context } = await openPage({
    storage: { auth_data: validLogin(), app_current_page: 'main', dontShowDeviceModal: 'true' },
  });
  await page.getByTestId('main-page').waitFor();
  await page.getByTestId('user-menu-button').click();
  await page.getByText('退出登录').click();
  await page.getByText('确定要退出登录吗？').waitFor();
  await page.getByRole('button', { name: '取消' }).click();
  assert.equal(await page.getByTestId('main-page').count(), 1);
  await page.getByTestId('user-menu-button').click();
  // A press outside the open menu closes it.
  await page.mouse.click(700, 450);
  assert.equal(await page.getByText('退出登录').count(), 0);
  await page.getByTestId('user-menu-button').click();
  await page.getByText('退出登录').click();
  await page.getByRole('button', { name: '确定' }).click();
  await page.getByTestId('login-page').waitFor();
  await eventually(async () => (await commands(page)).includes('reset_daemon_client'));
  assert.ok((await toastTexts(page)).includes('已退出登录'));
  assert.deepEqual(await storage(page), {});
  const tail = (await calls(page)).filter((c) => c.cmd !== 'listen').slice(-3);
  assert.deepEqual(tail, [
    { cmd: 'logout', args: {} },
    { cmd: 'set_devprobe_token', args: { token: '' } },
    { cmd: 'reset_daemon_client', args: {} },
  ]);
  assert.equal(await page.evaluate(() => window.__fake.listenerCount('device-event')), 0);
  await context.close();
});

test('a cached login that expires while the program runs returns to the login page', async () => {
  const { page, context, clock } = await openPage({
    storage: { auth_data: validLogin({ expire_time: 120 }), app_current_page: 'landing' },
  });
  await page.getByTestId('landing-page').waitFor();
  await clock.runFor(55_000);
  assert.equal(await page.getByTestId('landing-page').count(), 1);
  await clock.runFor(6_000);
  await page.getByTestId('login-page').waitFor();
  assert.ok((await toastTexts(page)).includes('登录已过期，请重新登录'));
  const st = await storage(page);
  assert.equal(st.auth_data, undefined);
  assert.equal(st.app_current_page, undefined);
  await context.close();
});

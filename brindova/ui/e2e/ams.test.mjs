import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appPerFile, calls, eventually, toastTexts, settle, screenshot, validLogin, WINDOWS_UA,
} from './harness.mjs';

const openPage = appPerFile();

const open = (handlers) =>
  openPage({
    userAgent: WINDOWS_UA,
    handlers,
    storage: { auth_data: validLogin(), app_current_page: 'landing' },
  });

test('x86 without the support: install view, buttons in order, a failed download restores the button', async () => {
  const { page, context, errors } = await open({
    get_system_architecture: { ok: 'x86' },
    check_apple_mobile_device_support: { ok: { installed: false, service_running: false } },
    download_and_install_ams: { hold: true },
  });
  const modal = page.getByTestId('ams-modal');
  await modal.waitFor();
  await eventually(async () => (await calls(page, 'detect_devices')).length === 1);
  assert.ok((await modal.textContent()).includes('需要安装 Apple Mobile Device Support'));
  assert.ok((await page.getByTestId('ams-system-box').textContent()).includes('32 位 (x86)'));
  assert.ok((await page.getByTestId('ams-system-box').textContent()).includes('AppleMobileDeviceSupport.msi'));
  const buttons = await page.getByTestId('ams-buttons').locator('button').allTextContents();
  assert.deepEqual(buttons, ['下载并安装', '重新检测', '关闭', '跳过检测']);
  await settle(page);
  await screenshot(page, 'ams-dialog.png');

  await page.getByRole('button', { name: '下载并安装' }).click();
  const busy = page.getByRole('button', { name: '正在下载...' });
  await busy.waitFor();
  assert.equal(await busy.isDisabled(), true);
  await page.evaluate(() => window.__fake.release('download_and_install_ams', { err: '下载失败: x' }));
  await eventually(async () => (await toastTexts(page)).includes('安装失败: 下载失败: x'));
  await page.getByRole('button', { name: '下载并安装' }).waitFor();

  await page.getByRole('button', { name: '重新检测' }).click();
  await eventually(async () => (await toastTexts(page)).includes('未检测到AMS，请重新安装'));
  assert.equal(await modal.count(), 1);
  await page.getByRole('button', { name: '跳过检测' }).click();
  assert.equal(await modal.count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('starting the service: info toast at once, success two seconds later with the ready view', async () => {
  const { page, context, clock } = await open({
    check_apple_mobile_device_support: [
      { ok: { installed: true, service_running: false } },
      { ok: { installed: true, service_running: true } },
    ],
  });
  const modal = page.getByTestId('ams-modal');
  await modal.waitFor();
  assert.ok((await modal.textContent()).includes('Apple Mobile Device Support 未启动'));
  await page.getByRole('button', { name: '启动服务' }).click();
  await eventually(async () => (await toastTexts(page)).includes('Apple Mobile Device Service 已启动'));
  await clock.runFor(1999);
  await settle(page);
  assert.equal((await calls(page, 'check_apple_mobile_device_support')).length, 1);
  await clock.runFor(1);
  await eventually(async () => (await toastTexts(page)).includes('AMS服务启动成功！'));
  await eventually(async () => (await modal.textContent()).includes('Apple Mobile Device Support 已安装'));
  assert.deepEqual(await page.getByTestId('ams-buttons').locator('button').allTextContents(), ['重新检测', '关闭', '跳过检测']);
  await context.close();
});

test('a refused service start says so twice and checks nothing', async () => {
  const { page, context, clock } = await open({
    check_apple_mobile_device_support: { ok: { installed: true, service_running: false } },
    start_apple_mobile_device_service: { err: '启动服务失败: 拒绝访问。' },
  });
  await page.getByTestId('ams-modal').waitFor();
  await page.getByRole('button', { name: '启动服务' }).click();
  await eventually(async () => (await toastTexts(page)).includes('启动服务失败: 启动服务失败: 拒绝访问。'));
  await clock.runFor(3000);
  await settle(page);
  assert.equal((await calls(page, 'check_apple_mobile_device_support')).length, 1);
  await context.close();
});

test('a double click on "启动服务" starts the service once and checks once', async () => {
  const { page, context, clock } = await open({
    check_apple_mobile_device_support: [
      { ok: { installed: true, service_running: false } },
      { ok: { installed: true, service_running: true } },
    ],
  });
  await page.getByTestId('ams-modal').waitFor();
  const start = page.getByRole('button', { name: '启动服务' });
  await start.dblclick();
  await eventually(async () => (await toastTexts(page)).includes('Apple Mobile Device Service 已启动'));
  assert.equal(await start.isDisabled(), true, 'disabled while the start and its check run');
  await start.click({ force: true });
  await clock.runFor(2000);
  await eventually(async () => (await toastTexts(page)).includes('AMS服务启动成功！'));
  assert.deepEqual(await toastTexts(page), ['Apple Mobile Device Service 已启动', 'AMS服务启动成功！']);
  await clock.runFor(2000);
  await settle(page);
  assert.equal((await calls(page, 'start_apple_mobile_device_service')).length, 1);
  assert.equal((await calls(page, 'check_apple_mobile_device_support')).length, 2, 'the start check and one after the start');
  await context.close();
});

test('the dialog\'s text is left-aligned with line height 1.8 in every view', async (t) => {
  const views = [
    ['install', { installed: false, service_running: false }],
    ['start', { installed: true, service_running: false }],
  ];
  for (const [name, status] of views) {
    await t.test(name, async () => {
      const { page, context } = await open({ check_apple_mobile_device_support: { ok: status } });
      await page.getByTestId('ams-modal').waitFor();
      const texts = await page.getByTestId('ams-body').evaluate((body) => {
        const out = [];
        for (const el of body.querySelectorAll('*')) {
          const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()).map((n) => n.textContent.trim()).join('');
          if (!own) continue;
          const st = getComputedStyle(el);
          out.push({ text: own, ratio: parseFloat(st.lineHeight) / parseFloat(st.fontSize), align: st.textAlign });
        }
        return out;
      });
      assert.ok(texts.some((x) => x.text.startsWith('💡 提示')) && texts.some((x) => x.text.includes('"重新检测"')));
      for (const x of texts) {
        assert.ok(Math.abs(x.ratio - 1.8) < 0.02, `line height of "${x.text}": ${x.ratio.toFixed(3)} × the font size`);
        if (!x.text.match(/^(下载并安装|启动服务|重新检测|关闭|跳过检测)$/)) assert.equal(x.align, 'left', x.text);
      }
      await context.close();
    });
  }
});

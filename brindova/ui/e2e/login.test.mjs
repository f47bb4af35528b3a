import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appPerFile, commands, calls, eventually, toastTexts, storage, screenshot, record, queryAnswer, settle, T0,
} from './harness.mjs';

const openPage = appPerFile();

const lastToast = async (page, text) =>
  eventually(async () => (await toastTexts(page)).at(-1) === text, { message: `toast ${text}` });

test('phone and code fields keep digits only; bad input is refused before any native call', async () => {
  const { page, context, errors } = await openPage();
  const phone = page.getByLabel('手机号');
  await phone.pressSequentially('138-0013 8000x9');
  assert.equal(await phone.inputValue(), '13800138000');
  assert.equal(await phone.getAttribute('type'), 'text');
  await page.getByLabel('验证码').pressSequentially('12a3-45');
  assert.equal(await page.getByLabel('验证码').inputValue(), '1234');

  await phone.fill('12800138000');
  await page.getByRole('button', { name: '获取验证码' }).click();
  await lastToast(page, '请输入正确的11位手机号');
  await page.getByRole('button', { name: '登陆', exact: true }).click();
  await eventually(async () => (await toastTexts(page)).length === 2);
  await phone.fill('');
  await page.getByRole('button', { name: '登陆', exact: true }).click();
  await lastToast(page, '请输入手机号');
  await phone.fill('13800138000');
  await page.getByLabel('验证码').fill('12');
  await page.getByRole('button', { name: '登陆', exact: true }).click();
  await lastToast(page, '请输入4位验证码');
  assert.deepEqual(await commands(page), []);
  await screenshot(page, 'login-page.png');
  assert.deepEqual(errors, []);
  await context.close();
});

test('after a successful send the button counts down from 60s to 1s, then offers a new code', async () => {
  const { page, context, clock } = await openPage();
  await page.getByLabel('手机号').fill('13800138000');
  const button = page.getByTestId('send-code');
  await button.click();
  await eventually(async () => (await button.textContent()) === '60s');
  assert.equal(await button.isDisabled(), true);
  assert.deepEqual((await calls(page, 'send_sms_code')).map((c) => c.args), [{ mobile: '13800138000' }]);
  for (let s = 59; s >= 1; s--) {
    await clock.runFor(1000);
    await eventually(async () => (await button.textContent()) === `${s}s`, { message: `${s}s` });
  }
  assert.equal(await button.isDisabled(), true);
  await clock.runFor(1000);
  await eventually(async () => (await button.textContent()) === '获取验证码');
  assert.equal(await button.isDisabled(), false);
  await context.close();
});

test('a refused send shows the service message and starts no countdown', async () => {
  const { page, context } = await openPage({
    handlers: { send_sms_code: { err: 'API 返回错误: 发送过于频繁' } },
  });
  await page.getByLabel('手机号').fill('13800138000');
  await page.getByTestId('send-code').click();
  await lastToast(page, '发送过于频繁');
  assert.equal(await page.getByTestId('send-code').textContent(), '获取验证码');
  await context.close();
});

async function login(page) {
  await page.getByLabel('手机号').fill('13800138000');
  await page.getByLabel('验证码').fill('1234');
  await page.getByRole('button', { name: '登陆', exact: true }).click();
}

test('a successful login without recent records lands on the landing page and stores no token', async () => {
  const { page, context, errors } = await openPage();
  const logged = [];
  page.on('console', (m) => logged.push(m.text()));
  await login(page);
  await page.getByTestId('landing-page').waitFor();
  await eventually(async () => (await commands(page)).includes('start_daemon_watch'));
  const all = await calls(page);
  assert.deepEqual(
    all.filter((c) => c.cmd !== 'listen').map((c) => c.cmd),
    ['verify_login', 'set_devprobe_token', 'reset_daemon_client', 'query_inbound_record', 'start_daemon_watch'],
  );
  assert.deepEqual(all[0].args, { mobile: '13800138000', code: '1234' });
  assert.deepEqual(all[1].args, { token: 'tok-secret-1' });
  assert.deepEqual(all.find((c) => c.cmd === 'query_inbound_record').args, {
    request: { keyword: '', bt: '2025-02-27 00:00:00', et: '2025-03-01 23:59:59', page: 1, page_size: 100 },
  });
  const st = await storage(page);
  assert.deepEqual(JSON.parse(st.auth_data), { nick_name: '测试店员', expire_time: 7200, login_time: T0 / 1000 });
  assert.equal(st.app_current_page, 'landing');
  assert.ok(!JSON.stringify(st).includes('tok-secret-1'));
  assert.ok(!logged.some((l) => l.includes('tok-secret-1')), 'token in the console');
  assert.ok((await toastTexts(page)).includes('登录成功'));
  assert.ok((await page.getByTestId('user-menu-button').textContent()).includes('测试店员'));
  await settle(page);
  await screenshot(page, 'landing-page.png');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a login with recent records goes to the main page and keeps the shop keys', async () => {
  const { page, context } = await openPage({
    handlers: {
      verify_login: {
        ok: { code: 0, msg: '', data: { expire_time: 3600, nick_name: '李四', shop_name: '一号店', shop_qr: '', token: 'tk' } },
      },
      query_inbound_record: queryAnswer([record()]),
    },
  });
  await login(page);
  await page.getByTestId('main-page').waitFor();
  const st = await storage(page);
  assert.deepEqual(Object.keys(JSON.parse(st.auth_data)).sort(), ['expire_time', 'login_time', 'nick_name', 'shop_name', 'shop_qr']);
  assert.equal(st.app_current_page, 'main');
  assert.equal(await page.getByTestId('shop-name').textContent(), '一号店');
  await context.close();
});

test('login failures: service refusal, transport error, bad data, a second press, a failed cache write', async () => {
  const { page, context } = await openPage({ handlers: { verify_login: { err: 'API 返回错误: 验证码错误' } } });
  await login(page);
  await lastToast(page, '验证码错误');
  await page.evaluate(() => window.__fake.setHandler('verify_login', { err: 'HTTP 请求错误: t' }));
  await page.getByRole('button', { name: '登陆', exact: true }).click();
  await lastToast(page, 'HTTP 请求错误: t');
  await page.evaluate(() =>
    window.__fake.setHandler('verify_login', { ok: { code: 0, msg: '', data: { expire_time: 0, nick_name: 'n', token: 't' } } }),
  );
  await page.getByRole('button', { name: '登陆', exact: true }).click();
  await lastToast(page, 'Error: 登录数据格式错误');
  assert.equal((await storage(page)).auth_data, undefined);

  // A second press while the login runs is ignored.
  await page.evaluate(() => window.__fake.setHandler('verify_login', { hold: true }));
  await page.getByRole('button', { name: '登陆', exact: true }).click();
  await page.getByRole('button', { name: '登陆', exact: true }).click();
  await eventually(() => page.evaluate(() => window.__fake.heldCount('verify_login') === 1));
  await settle(page);
  assert.equal((await calls(page, 'verify_login')).length, 4);

  // The cached copy cannot be written: the login fails and nothing else is told.
  await page.evaluate(() => {
    const orig = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (k === 'auth_data') throw new Error('QuotaExceededError');
      return orig.call(this, k, v);
    };
    window.__fake.release('verify_login', { ok: { code: 0, msg: '', data: { expire_time: 60, nick_name: 'n', token: 't' } } });
  });
  await lastToast(page, 'Error: 保存登录信息失败');
  assert.ok(!(await commands(page)).includes('set_devprobe_token'));
  assert.equal(await page.getByTestId('login-page').count(), 1);
  await context.close();
});

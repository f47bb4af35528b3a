import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appPerFile, calls, eventually, toastTexts, settle, validLogin, record, queryAnswer,
} from './harness.mjs';

const openPage = appPerFile();

const queries = async (page) => (await calls(page, 'query_inbound_record')).map((c) => c.args.request);

async function mainPage(handlers = {}) {
  const app = await openPage({
    handlers,
    storage: { auth_data: validLogin(), app_current_page: 'main' },
  });
  await app.page.getByTestId('main-page').waitFor();
  await eventually(async () => (await queries(app.page)).length === 1);
  await settle(app.page);
  return app;
}

test('mount queries today; a day change queries once after 300 ms; typing queries once by keyword', async () => {
  const { page, context, clock } = await mainPage();
  assert.deepEqual(await queries(page), [
    { keyword: '', bt: '2025-03-01 00:00:00', et: '2025-03-01 23:59:59', page: 1, page_size: 20 },
  ]);
  await page.getByLabel('昨天').check();
  await clock.runFor(299);
  await settle(page);
  assert.equal((await queries(page)).length, 1);
  await clock.runFor(1);
  await eventually(async () => (await queries(page)).length === 2);
  assert.deepEqual((await queries(page))[1], {
    keyword: '', bt: '2025-02-28 00:00:00', et: '2025-02-28 23:59:59', page: 1, page_size: 20,
  });

  await page.getByLabel('搜索').pressSequentially('abc');
  await clock.runFor(300);
  await eventually(async () => (await queries(page)).length === 3);
  await clock.runFor(1000);
  await settle(page);
  assert.deepEqual(await queries(page), [
    (await queries(page))[0],
    (await queries(page))[1],
    { keyword: 'abc', bt: '', et: '', page: 1, page_size: 20 },
  ]);
  assert.equal(await page.getByText('暂无记录数据').count(), 1);
  await context.close();
});

test('a query asked for while one runs is run after it, with the latest request', async () => {
  const { page, context, clock } = await mainPage();
  await page.evaluate(() => window.__fake.setHandler('query_inbound_record', { hold: true }));
  await page.getByLabel('昨天').check();
  await clock.runFor(300);
  await eventually(() => page.evaluate(() => window.__fake.heldCount('query_inbound_record') === 1));
  assert.equal(await page.getByText('正在加载...').count(), 1);
  await page.getByLabel('前天').check();
  await clock.runFor(300);
  await settle(page);
  assert.equal((await queries(page)).length, 2, 'nothing sent while the first runs');
  await page.evaluate(() => {
    window.__fake.setHandler('query_inbound_record', { ok: { code: 0, msg: '', data: { list: [], total: 0 } } });
    window.__fake.release('query_inbound_record', { ok: { code: 0, msg: '', data: { list: [], total: 0 } } });
  });
  await eventually(async () => (await queries(page)).length === 3);
  assert.deepEqual((await queries(page))[2], {
    keyword: '', bt: '2025-02-27 00:00:00', et: '2025-02-27 23:59:59', page: 1, page_size: 20,
  });
  await context.close();
});

test('selection goes by UDID; removal asks, removes by id and queries again', async () => {
  const list = [
    record({ id: 'R1', udid: 'U1', product_name: 'iPhone 13 Pro', imei1: 'I1' }),
    record({ id: 'R2', udid: 'U1', product_name: 'iPhone 13 Pro 副本', imei1: 'I2' }),
    record({ id: 'R3', udid: 'U3', product_name: 'iPhone 12', imei1: 'I3' }),
    record({ id: 'R4', udid: 'U4', product_name: '已入库', imei1: 'I4', state: 1 }),
  ];
  const { page, context } = await mainPage({ query_inbound_record: queryAnswer(list, 4) });
  await page.locator('[data-record-id="R1"]').waitFor();
  assert.equal(await page.locator('[data-record-id]').count(), 3, 'stocked records hidden');
  const box = (id) => page.locator(`[data-record-id="${id}"] input[type=checkbox]`);
  await page.getByRole('button', { name: '删除' }).click();
  await eventually(async () => (await toastTexts(page)).includes('请选择要删除的机型'));
  await box('R1').check();
  assert.equal(await box('R2').isChecked(), true);
  assert.equal(await box('R3').isChecked(), false);
  assert.equal(await page.getByTestId('device-detail').textContent(), '请选择或检测一个设备查看详情', 'ticking does not show a record');
  await page.getByRole('button', { name: '删除' }).click();
  await page.getByText('确认删除选中的 2 条设备？').waitFor();
  await page.getByRole('button', { name: '确认' }).click();
  await eventually(async () => (await toastTexts(page)).includes('成功删除 2 条记录'));
  assert.deepEqual((await calls(page, 'remove')).map((c) => c.args), [{ ids: 'R1,R2' }]);
  await eventually(async () => (await queries(page)).length === 2);
  assert.equal(await box('R1').isChecked(), false);

  // 全选 selects exactly the shown records' UDIDs, and clears them again.
  await page.getByLabel('全选').check();
  assert.equal(await box('R3').isChecked(), true);
  await page.getByLabel('全选').uncheck();
  assert.equal(await box('R3').isChecked(), false);

  // A refused removal keeps everything.
  await page.evaluate(() => window.__fake.setHandler('remove', { err: 'API 返回错误: 记录不存在' }));
  await box('R3').check();
  await page.getByRole('button', { name: '删除' }).click();
  await page.getByRole('button', { name: '确认' }).click();
  await eventually(async () => (await toastTexts(page)).includes('删除失败: 记录不存在'));
  assert.equal(await box('R3').isChecked(), true);
  await context.close();
});

test('paging moves through pages and the size choice restarts at page 1', async () => {
  const list = Array.from({ length: 20 }, (_, i) => record({ id: `P${i}`, udid: `U${i}` }));
  const { page, context, clock } = await mainPage({ query_inbound_record: queryAnswer(list, 45) });
  const prev = page.getByRole('button', { name: '上一页' });
  const next = page.getByRole('button', { name: '下一页' });
  await page.locator('[data-record-id="P0"]').waitFor();
  assert.equal(await prev.isDisabled(), true);
  await next.click();
  await next.click();
  assert.equal(await next.isDisabled(), true);
  await clock.runFor(300);
  await eventually(async () => (await queries(page)).length === 2);
  assert.equal((await queries(page))[1].page, 3);
  await page.getByLabel('页码').fill('2');
  await clock.runFor(300);
  await eventually(async () => (await queries(page)).length === 3);
  assert.equal((await queries(page))[2].page, 2);
  await page.getByLabel('页码').fill('9');
  assert.equal(await page.getByLabel('页码').inputValue(), '2');
  await page.getByLabel('每页条数').selectOption('50');
  await clock.runFor(300);
  await eventually(async () => (await queries(page)).length === 4);
  assert.deepEqual([(await queries(page))[3].page, (await queries(page))[3].page_size], [1, 50]);
  await context.close();
});

// ---- work of the list that is answered after the login has ended ------------------------------------

const toastsNow = (page) =>
  page.$$eval('[role=status]', (els) => els.map((e) => ({ id: e.id, type: e.dataset.type, text: e.querySelector('span').textContent })));

async function logOut(page) {
  await page.getByTestId('user-menu-button').click();
  await page.getByText('退出登录').click();
  await page.getByRole('button', { name: '确定' }).click();
  await page.getByTestId('login-page').waitFor();
}

async function expire(page, clock) {
  await clock.fastForward(7200 * 1000); // past the cached login's end (see validLogin)
  await page.getByTestId('login-page').waitFor();
}

const LOGOUT_OWN = new Set(['logout', 'set_devprobe_token', 'reset_daemon_client']);
const ENDED_TOAST = { logout: '已退出登录', expiry: '登录已过期，请重新登录' };

const stockable = [record({ id: 'R1', udid: 'U1', condition: -3, purchase_cost: 4200 })];

/** Each starts a piece of work and leaves it held at the fake bridge; `release` answers it. */
const HELD_WORK = [
  {
    name: 'a running query with a query queued behind it',
    async start(page, clock) {
      await page.evaluate(() => window.__fake.setHandler('query_inbound_record', { hold: true }));
      await page.getByLabel('昨天').check();
      await clock.runFor(300);
      await eventually(() => page.evaluate(() => window.__fake.heldCount('query_inbound_record') === 1));
      await page.getByLabel('前天').check();
      await clock.runFor(300);
      await settle(page);
    },
    release: (page) =>
      page.evaluate(() => {
        // What the native side answers once its login is gone.
        window.__fake.setHandler('query_inbound_record', { err: '配置错误: 未找到登录信息' });
        window.__fake.release('query_inbound_record', { err: '配置错误: 未找到登录信息' });
      }),
  },
  {
    name: 'a removal (answered, then the list would query again)',
    async start(page) {
      await page.evaluate(() => window.__fake.setHandler('remove', { hold: true }));
      await page.locator('[data-record-id="R1"] input[type=checkbox]').check();
      await page.getByRole('button', { name: '删除' }).click();
      await page.getByRole('button', { name: '确认' }).click();
      await eventually(() => page.evaluate(() => window.__fake.heldCount('remove') === 1));
    },
    release: (page) => page.evaluate(() => window.__fake.release('remove', { ok: { code: 0, msg: '', data: null } })),
  },
  {
    name: 'a batch stocking (answered, then the list would query again)',
    async start(page) {
      await page.evaluate(() => window.__fake.setHandler('inbound', { hold: true }));
      await page.locator('[data-record-id="R1"] input[type=checkbox]').check();
      await page.getByRole('button', { name: '入库' }).click();
      await page.getByTestId('batch-confirm').click();
      await page.getByTestId('confirm-inbound').getByRole('button', { name: '确认' }).click();
      await eventually(() => page.evaluate(() => window.__fake.heldCount('inbound') === 1));
    },
    release: (page) =>
      page.evaluate(() => window.__fake.release('inbound', { ok: { code: 0, msg: '', data: { suc_total: 1 } } })),
  },
  {
    name: 'a single stocking (answered with a failure)',
    async start(page) {
      await page.evaluate(() => window.__fake.setHandler('inbound', { hold: true }));
      await page.locator('[data-record-id="R1"] .font-bold').click();
      await page.getByRole('button', { name: '确认入库' }).click();
      await page.getByTestId('confirm-inbound').getByRole('button', { name: '确认' }).click();
      await eventually(() => page.evaluate(() => window.__fake.heldCount('inbound') === 1));
    },
    release: (page) =>
      page.evaluate(() => window.__fake.release('inbound', { err: '配置错误: 未找到登录信息' })),
  },
];

test('work the list started is dropped with the login: nothing sent after it ends, no toast of it', async (t) => {
  const cases = [
    [HELD_WORK[0], 'logout'],
    [HELD_WORK[0], 'expiry'],
    [HELD_WORK[1], 'logout'],
    [HELD_WORK[2], 'expiry'], // the batch dialog covers the menu: its login can only run out
    [HELD_WORK[3], 'logout'],
  ];
  for (const [work, ending] of cases) {
    await t.test(`${work.name}, ended by ${ending}`, async () => {
      const { page, context, clock, errors } = await mainPage({ query_inbound_record: queryAnswer(stockable) });
      await page.locator('[data-record-id="R1"]').waitFor();
      await work.start(page, clock);
      const before = new Set((await toastsNow(page)).map((x) => x.id));
      const mark = (await calls(page)).length;
      if (ending === 'logout') await logOut(page);
      else await expire(page, clock);
      await work.release(page);
      await clock.runFor(2000);
      await settle(page, 6);
      const sent = (await calls(page)).slice(mark).map((c) => c.cmd).filter((c) => c !== 'listen' && !LOGOUT_OWN.has(c));
      assert.deepEqual(sent, [], 'commands sent after the login ended');
      const shown = (await toastsNow(page)).filter((x) => !before.has(x.id)).map((x) => x.text);
      assert.deepEqual(shown, [ENDED_TOAST[ending]]);
      assert.equal(await page.getByTestId('login-page').count(), 1);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

test('while a removal runs "删除" does nothing: one removal per intent', async () => {
  const list = [record({ id: 'R1', udid: 'U1' }), record({ id: 'R2', udid: 'U2' })];
  const { page, context, errors } = await mainPage({ query_inbound_record: queryAnswer(list), remove: { hold: true } });
  await page.locator('[data-record-id="R1"] input[type=checkbox]').check();
  const remove = page.getByRole('button', { name: '删除' });
  await remove.click();
  await page.getByRole('button', { name: '确认' }).dblclick();
  await eventually(() => page.evaluate(() => window.__fake.heldCount('remove') === 1));
  await remove.click({ force: true });
  await settle(page);
  assert.equal(await page.getByText('确认删除选中的 1 条设备？').count(), 0, 'no second confirmation');
  await page.evaluate(() => window.__fake.release('remove', { ok: { code: 0, msg: '', data: null } }));
  await eventually(async () => (await toastTexts(page)).includes('成功删除 1 条记录'));
  await settle(page);
  assert.deepEqual((await calls(page, 'remove')).map((c) => c.args), [{ ids: 'R1' }]);
  // Once it has ended, "删除" works again.
  await page.evaluate(() => window.__fake.setHandler('remove', { ok: { code: 0, msg: '', data: null } }));
  await page.locator('[data-record-id="R2"] input[type=checkbox]').check();
  await remove.click();
  await page.getByText('确认删除选中的 1 条设备？').waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

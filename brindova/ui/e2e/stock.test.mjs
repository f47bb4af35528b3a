import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appPerFile, calls, eventually, toastTexts, settle, screenshot, validLogin, record, queryAnswer,
} from './harness.mjs';

const openPage = appPerFile();

async function mainPage(list, handlers = {}) {
  const app = await openPage({
    handlers: { query_inbound_record: queryAnswer(list), ...handlers },
    storage: { auth_data: validLogin({ shop_name: '华强北一号店' }), app_current_page: 'main' },
  });
  await app.page.locator(`[data-record-id="${list[0].id}"]`).waitFor();
  await settle(app.page);
  return app;
}

test('single stocking: form defaults, required cost, digit filter, exact request', async () => {
  const { page, context, errors } = await mainPage([record({ id: 'R1' })]);
  assert.equal((await calls(page, 'query_condition')).length, 2, 'detail and batch dialog each load the table once');
  await page.locator('[data-record-id="R1"] .font-bold').click();
  await page.getByTestId('detail-title').waitFor();
  const condition = page.getByRole('combobox', { name: '成色' });
  assert.equal(await condition.evaluate((s) => s.options[s.selectedIndex].text), '9成新');
  for (const name of ['采购成本', '同行价', '售价']) {
    assert.equal(await page.getByLabel(name, { exact: true }).inputValue(), '');
    assert.equal(await page.getByLabel(name, { exact: true }).getAttribute('type'), 'text');
  }
  await page.getByRole('button', { name: '确认入库' }).click();
  await eventually(async () => (await toastTexts(page)).includes('请填写采购成本'));
  const cost = page.getByLabel('采购成本', { exact: true });
  await cost.focus();
  await page.keyboard.insertText('12.5');
  assert.equal(await cost.inputValue(), '125');
  await page.getByRole('button', { name: '确认入库' }).click();
  await page.getByText('确认入库吗?').waitFor();
  await page.getByRole('button', { name: '确认', exact: true }).click();
  await eventually(async () => (await toastTexts(page)).includes('成功入库 1 台'));
  assert.deepEqual((await calls(page, 'inbound')).map((c) => c.args), [
    { reqList: [{ id: 'R1', condition: -4, purchase_cost: 125, market_price: 0, sale_price: 0 }] },
  ]);
  await page.getByText('请选择或检测一个设备查看详情').waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('the main layout with a selected record', async () => {
  const { page, context } = await mainPage([
    record({ id: 'R1', condition: -3, purchase_cost: 4200, market_price: 4500, sale_price: 4999 }),
    record({ id: 'R2', udid: 'U2', product_name: 'iPhone 15 Pro Max 原色钛金属', imei1: '356111111111111', read_time: '1740793500' }),
    record({ id: 'R3', udid: 'U3', product_name: 'iPhone 14 午夜色', imei1: '356222222222222', read_time: '' }),
  ]);
  await page.locator('[data-record-id="R1"] .font-bold').click();
  await page.getByTestId('detail-title').waitFor();
  assert.equal(await page.getByLabel('采购成本', { exact: true }).inputValue(), '4200');
  assert.equal(await page.locator('[data-record-id="R2"]').textContent().then((t) => t.includes('2025-03-01 09:45:00')), true);
  assert.equal(await page.locator('[data-record-id="R3"]').textContent().then((t) => t.includes('未知时间')), true);
  await screenshot(page, 'main-layout.png');
  await context.close();
});

test('batch stocking: validation in row order, digit parsing, only ticked rows sent, success closes', async () => {
  const list = [
    record({ id: 'R1', udid: 'U1', imei1: 'I1', condition: -4 }),
    record({ id: 'R2', udid: 'U2', imei1: '', serial_number: 'SN-2', condition: 0, purchase_cost: 900 }),
    record({ id: 'R3', udid: 'U3', imei1: 'I3', condition: 2, purchase_cost: 700, product_name: 'iPhone 12 白色' }),
  ];
  const { page, context } = await mainPage(list);
  await page.getByRole('button', { name: '入库', exact: true }).click();
  await eventually(async () => (await toastTexts(page)).includes('请先选择要入库的设备'));
  await page.getByLabel('全选').first().check();
  await page.getByRole('button', { name: '入库', exact: true }).click();
  const dialog = page.getByTestId('batch-modal');
  await dialog.waitFor();
  await screenshot(page, 'batch-dialog.png');
  await page.getByTestId('batch-confirm').click();
  await eventually(async () => (await toastTexts(page)).at(-1) === '设备 I1 的采购价不能为空');
  const row = (id) => dialog.locator(`tr[data-row-id="${id}"]`);
  await row('R1').getByLabel('采购价').fill('12.5');
  assert.equal(await row('R1').getByLabel('采购价').inputValue(), '12');
  await page.getByTestId('batch-confirm').click();
  await eventually(async () => (await toastTexts(page)).at(-1) === '设备 SN-2 的成色不能为空');
  await row('R2').getByRole('checkbox').uncheck();
  await row('R3').getByLabel('售价').fill('1e3');
  assert.equal(await row('R3').getByLabel('售价').inputValue(), '1');
  await page.getByTestId('batch-confirm').click();
  await page.getByTestId('confirm-inbound').getByRole('button', { name: '确认' }).click();
  await eventually(async () => (await toastTexts(page)).includes('批量入库完成，成功 2 台'));
  await eventually(async () => (await dialog.count()) === 0);
  assert.deepEqual((await calls(page, 'inbound')).map((c) => c.args.reqList), [
    [
      { id: 'R1', condition: -4, purchase_cost: 12, market_price: 0, sale_price: 0 },
      { id: 'R3', condition: 2, purchase_cost: 700, market_price: 0, sale_price: 1 },
    ],
  ]);
  // The list's own records were not edited by the dialog, and the selection is empty.
  assert.equal(await page.locator('[data-record-id] input:checked').count(), 0);
  await page.getByLabel('全选').first().check();
  await page.getByRole('button', { name: '入库', exact: true }).click();
  assert.equal(await row('R1').getByLabel('采购价').inputValue(), '');
  await context.close();
});

test('batch table at 1100 × 700: required headers bold, pinned columns cover what scrolls under them', async () => {
  const list = [
    record({ id: 'R1', udid: 'U1', imei1: '356000000000001' }),
    record({ id: 'R2', udid: 'U2', imei1: '356000000000002', warranty_period: '2025-09-30' }),
  ];
  const { page, context } = await openPage({
    viewport: { width: 1100, height: 700 },
    handlers: { query_inbound_record: queryAnswer(list) },
    storage: { auth_data: validLogin(), app_current_page: 'main' },
  });
  await page.locator('[data-record-id="R1"]').waitFor();
  await page.getByLabel('全选').first().check();
  await page.getByRole('button', { name: '入库', exact: true }).click();
  const dialog = page.getByTestId('batch-modal');
  await dialog.waitFor();

  const weights = await dialog.locator('thead th').evaluateAll((ths) =>
    Object.fromEntries(ths.map((th) => [th.textContent.trim(), getComputedStyle(th).fontWeight])));
  assert.equal(weights['成色 *'], '700');
  assert.equal(weights['采购价 *'], '700');
  assert.equal(weights['IMEI'], '500');

  // Scrolled sideways to the middle and to each end: beside the pinned columns only the dialog shows.
  for (const where of ['middle', 'end', 'start']) {
    const seen = await page.getByTestId('batch-table').evaluate((box, where) => {
      const max = box.scrollWidth - box.clientWidth;
      box.scrollLeft = where === 'middle' ? max / 2 : where === 'end' ? max : 0;
      const modal = box.closest('[data-testid="batch-modal"]').getBoundingClientRect();
      const found = [];
      for (const tr of box.querySelectorAll('tr')) {
        const cells = tr.children;
        const first = cells[0].getBoundingClientRect();
        const last = cells[cells.length - 1].getBoundingClientRect();
        const y = (first.top + first.bottom) / 2;
        const xs = [];
        for (let x = Math.ceil(modal.left) + 1; x < first.left; x += 2) xs.push(x);
        for (let x = Math.floor(last.right) + 1; x < modal.right - 1; x += 2) xs.push(x);
        for (const x of xs) {
          const cell = document.elementFromPoint(x, y)?.closest('td,th');
          if (cell && cell !== cells[0] && cell !== cells[cells.length - 1]) found.push(`${cell.textContent.trim()} at x=${x}`);
        }
      }
      return { max, found };
    }, where);
    assert.ok(seen.max > 100, 'the table scrolls sideways');
    assert.deepEqual(seen.found, [], `cells showing beside the pinned columns (${where})`);
    if (where === 'middle') await screenshot(page, 'batch-table-scrolled.png');
  }
  await context.close();
});

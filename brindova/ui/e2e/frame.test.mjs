import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { appPerFile, settle, screenshot, validLogin, SCREENSHOT_DIR } from './harness.mjs';

const openPage = appPerFile();

const landing = (viewport) =>
  openPage({ viewport, storage: { auth_data: validLogin(), app_current_page: 'landing' } });

async function landingLayout(page) {
  await page.getByTestId('landing-page').waitFor();
  await page.locator('img[alt="设备连接示意图"][data-failed]').waitFor({ state: 'attached' });
  await settle(page);
  return page.getByTestId('landing-page').evaluate((root) => {
    const scroller = root.querySelector('[data-testid="landing-content"]');
    const pic = root.querySelector('img[alt="设备连接示意图"]').getBoundingClientRect();
    const card = scroller.lastElementChild.getBoundingClientRect();
    return {
      overflow: scroller.scrollHeight - scroller.clientHeight,
      pic: { w: pic.width, h: pic.height, top: pic.top },
      cardBottom: card.bottom,
      windowHeight: innerHeight,
    };
  });
}

test('the landing page fits the default 1400 × 900 window; the illustration keeps its shape, at most 400 high', async () => {
  const { page, context } = await landing({ width: 1400, height: 900 });
  const at900 = await landingLayout(page);
  await screenshot(page, 'landing-1400x900.png');
  assert.equal(at900.overflow, 0, 'the landing page scrolls');
  assert.ok(at900.cardBottom <= at900.windowHeight, `the card ends at ${at900.cardBottom}`);
  assert.ok(at900.pic.h <= 400 && at900.pic.h >= 250, `illustration ${at900.pic.w} × ${at900.pic.h}`);
  assert.ok(Math.abs(at900.pic.w / at900.pic.h - 1.5) < 0.01, `illustration ${at900.pic.w} × ${at900.pic.h}`);
  await context.close();

  // With room to spare it is the full 600 × 400.
  const tall = await landing({ width: 1400, height: 1200 });
  const at1200 = await landingLayout(tall.page);
  assert.deepEqual([at1200.pic.w, at1200.pic.h, at1200.overflow], [600, 400, 0]);
  await tall.context.close();
});

test('header pictures that cannot load leave visible placeholders; customer service stays reachable', async () => {
  const { page, context, blocked } = await landing({ width: 1400, height: 900 });
  const header = page.locator('header');
  await header.waitFor();
  for (const alt of ['Logo', '客服', '用户']) await header.locator(`img[alt="${alt}"][data-failed="true"]`).waitFor({ state: 'attached' });
  await settle(page);
  assert.ok(blocked.some((u) => u.endsWith('/kf.png')), 'the pictures were asked for and refused');
  const boxes = await header.locator('img').evaluateAll((imgs) =>
    imgs.map((img) => {
      const r = img.getBoundingClientRect();
      const bg = getComputedStyle(img).backgroundColor;
      const alpha = /rgba\(.*,\s*([\d.]+)\)/.exec(bg);
      return { alt: img.alt, failed: img.dataset.failed === 'true', w: r.width, h: r.height, bg, seen: !alpha || Number(alpha[1]) > 0 };
    }));
  for (const b of boxes.filter((x) => x.failed)) {
    assert.ok(b.seen && b.bg !== 'transparent', `${b.alt}: background ${b.bg}`);
  }
  assert.deepEqual(
    boxes.filter((x) => x.failed).map((x) => [x.alt, x.w, x.h]),
    [['Logo', 32, 32], ['客服', 24, 24], ['用户', 34, 34]],
  );
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await header.screenshot({ path: join(SCREENSHOT_DIR, 'header-without-remote-pictures.png') });
  await page.getByTestId('customer-service-button').click();
  await page.getByText('扫码添加客服微信').waitFor();
  await context.close();
});

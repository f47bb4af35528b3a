// Shared helpers of the browser tests: a tiny static server for the built page, Chromium through
// playwright-core, the fake bridge injected before the page's own scripts, a fake clock, and polling
// helpers that do not depend on the page's (faked) timers.
import { before, after } from 'node:test';
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, '..');
export const DIST = resolve(process.env.BRINDOVA_UI_DIST || join(UI_DIR, 'dist'));
export const SCREENSHOT_DIR = process.env.BRINDOVA_SCREENSHOT_DIR || join(UI_DIR, 'test-results', 'screenshots');
const FAKE_BRIDGE = readFileSync(join(UI_DIR, 'tests', 'support', 'fake-bridge.js'), 'utf8');

/** 2025-03-01 10:00:00 in Asia/Shanghai. */
export const T0 = Date.UTC(2025, 2, 1, 2, 0, 0);
export const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0';
export const LINUX_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

export async function startServer(root = DIST) {
  if (!existsSync(join(root, 'index.html'))) throw new Error(`built page not found in ${root} (run the build first)`);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
}

/** Writes a value as JavaScript source; functions keep their own source. */
function toSource(v) {
  if (typeof v === 'function') return `(${v.toString()})`;
  if (Array.isArray(v)) return `[${v.map(toSource).join(',')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.entries(v)
      .map(([k, x]) => `${JSON.stringify(k)}:${toSource(x)}`)
      .join(',')}}`;
  }
  return v === undefined ? 'undefined' : JSON.stringify(v);
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

/**
 * Opens the app in a fresh context. Options: handlers (fake bridge table), storage (local storage
 * entries), userAgent, time (fake clock start, paused), viewport, refuse (a RegExp: requests whose
 * address matches fail), hold (a RegExp: requests whose address matches are never answered; with it the
 * page's load event never comes, so the opening waits for the document only), late (a RegExp: requests
 * whose address matches are answered only once every picture of the page has loaded or failed).
 * Every wait of the page (an element, a navigation) may take up to WAIT: only a hang takes that long.
 */
export async function openApp(browser, server, opts = {}) {
  const context = await browser.newContext({
    userAgent: opts.userAgent || LINUX_UA,
    timezoneId: 'Asia/Shanghai',
    locale: 'zh-CN',
    viewport: opts.viewport || { width: 1400, height: 900 },
  });
  context.setDefaultTimeout(WAIT);
  context.setDefaultNavigationTimeout(WAIT);
  let page;
  const blocked = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (LOOPBACK.has(url.hostname)) return route.continue();
    blocked.push(url.href);
    return route.abort();
  });
  // Registered later, so asked first.
  if (opts.refuse) await context.route(opts.refuse, (route) => route.abort());
  if (opts.hold) await context.route(opts.hold, () => {});
  if (opts.late) {
    const picturesSettled = () =>
      page?.evaluate(() => document.images.length > 0 && Array.from(document.images).every((i) => i.complete));
    await context.route(opts.late, async (route) => {
      await eventually(picturesSettled, { message: 'the pictures to load or fail' });
      await route.continue();
    });
  }
  await context.clock.install({ time: opts.time ?? T0 });
  await context.clock.pauseAt(opts.time ?? T0);
  await context.addInitScript({ content: FAKE_BRIDGE });
  await context.addInitScript({
    content:
      `window.__fake = window.__createFakeBridge({ handlers: ${toSource(opts.handlers || {})} });` +
      `window.__BRINDOVA__ = window.__fake.api;` +
      `(function (s) { for (var k in s) localStorage.setItem(k, s[k]); })(${JSON.stringify(opts.storage || {})});`,
  });
  page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(server.url, opts.hold ? { waitUntil: 'domcontentloaded' } : undefined);
  return { context, page, errors, blocked, clock: context.clock };
}

/**
 * One static server and one browser for a whole test file (started before its first test, closed after
 * its last). Answers `openPage(opts)`, which opens the app on them in a fresh context (see openApp).
 */
export function appPerFile() {
  let browser, server;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (opts) => openApp(browser, server, opts);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** How long a wait for what must come may take: only a hang takes this long, also on a loaded machine. */
export const WAIT = 120_000;

/** Polls fn (from Node) until it answers truthy; answers that value. */
export async function eventually(fn, { timeout = WAIT, message = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}; last: ${String(last)}`);
    await sleep(15);
  }
}

export const calls = (page, cmd) =>
  page.evaluate((c) => (c ? window.__fake.callsOf(c) : window.__fake.calls), cmd ?? null);
export const commands = async (page) => (await calls(page)).map((c) => c.cmd).filter((c) => c !== 'listen');
export const emit = (page, payload) => page.evaluate((p) => window.__fake.emit('device-event', p), payload);
export const toastTexts = (page) =>
  page.$$eval('[role=status]', (els) => els.map((e) => e.querySelector('span').textContent));
export const toastIds = (page) => page.$$eval('[role=status]', (els) => els.map((e) => e.id));
export const storage = (page) => page.evaluate(() => ({ ...localStorage }));

/** Lets the page settle its promise chains without moving the clock. */
export async function settle(page, rounds = 3) {
  for (let i = 0; i < rounds; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  await sleep(20);
}

export async function screenshot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, name) });
}

export function validLogin(extra = {}) {
  return JSON.stringify({ nick_name: '王店长', expire_time: 7200, login_time: Math.floor(T0 / 1000) - 60, ...extra });
}

export function device(udid, name, health = 0, over = {}) {
  return {
    deviceInfo: {
      udid,
      deviceName: name,
      productType: 'iPhone14,2',
      modelName: 'iPhone 13 Pro',
      serialNumber: 'SN-' + udid,
      imei: '3560000000' + udid,
      modelNumber: 'MLTE3',
      ecid: '0x1A2B',
      productVersion: '17.5',
      buildVersion: '21F79',
      activationState: 'Activated',
      passcodeEnabled: true,
      isJailbroken: false,
      idLock: '无锁',
      saleArea: 'CH',
      lastSeen: '2025-03-01T10:00:00+08:00',
      skuid: 'SKU-' + udid,
      ...over,
    },
    batteryInfo: {
      currentCapacity: 0,
      designCapacity: 0,
      fullChargeCapacity: 0,
      healthPercentage: health,
      cycleCount: 0,
      isCharging: false,
      chargingState: 'Unknown',
      externalConnected: false,
    },
  };
}

export function record(over = {}) {
  return {
    id: 'R1', create_date: '', update_date: '', lurmo_user_id: '', sku_id: 'SKU-U1', serial_number: 'F2LXQ0ABCD',
    imei1: '356000000000001', model_type: 'iPhone14,2', system_version: '17.5', battery_health: '87',
    charge_count: '312', sales_model: 'MLTE3CH/A', production_date: '', ecid: '0x1A2B3C4D5E', udid: 'U1',
    jailbreak_status: 'false', activation_status: '已激活', id_lock_status: '无锁', icloud_status: '',
    warranty_period: '', sales_region: 'CH', cpu_info: 'A15', wifi_info: '', condition: 0, purchase_cost: 0,
    market_price: 0, sale_price: 0, state: 0, read_time: '2025-03-01 09:58:12', inbound_time: '',
    product_name: 'iPhone 13 Pro 远峰蓝', color: '远峰蓝', storage: '256GB', condition_cn: '', ...over,
  };
}

export const queryAnswer = (list, total = list.length) => ({ ok: { code: 0, msg: '', data: { list, total } } });

// Demo helper for `scripts/run` without a display (never shipped): injected into the window through the
// test hook (BRINDOVA_TEST_SCRIPT). Nobody can type into a virtual display, so it logs in the way an
// operator would (mobile number, "获取验证码", the code the demo's stand-in accepts, "登陆"), then saves
// a screenshot of the window at the login page, after the first phone is read, and whenever the number
// of intake records shown changes (e.g. after plugging in the fourth phone).
// scripts/run fills in the __DEMO_…__ values when it copies this file into its run folder.
(() => {
  'use strict';
  if (window.__BRINDOVA_DEMO__) return;
  window.__BRINDOVA_DEMO__ = true;
  const SHOTS = '__DEMO_SHOTS__';
  const MOBILE = '__DEMO_MOBILE__';
  const CODE = '__DEMO_CODE__';
  const hook = window.__BRINDOVA_TEST__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const say = (t) => hook && hook.report('demo: ' + t);
  let shotNo = 0;

  async function shot(label) {
    shotNo += 1;
    const path = SHOTS + '/' + String(shotNo).padStart(2, '0') + '-' + label + '.png';
    await sleep(300); // let the page settle
    const r = await hook.screenshot(path);
    say(r && r.ok ? 'screenshot ' + path : 'screenshot failed: ' + JSON.stringify(r));
  }

  async function waitFor(selector, ms) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      const el = document.querySelector(selector);
      if (el) return el;
      await sleep(100);
    }
    return null;
  }

  function setValue(el, value) {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }

  const cards = () => document.querySelectorAll('[data-testid="record-cards"] [data-record-id]').length;

  async function main() {
    if (!hook) return;
    const login = await waitFor('[data-testid="login-page"]', 20000);
    if (login) {
      await shot('login-page');
      setValue(login.querySelector('input[aria-label="手机号"]'), MOBILE);
      await sleep(100);
      login.querySelector('[data-testid="send-code"]').click();
      await sleep(500);
      setValue(login.querySelector('input[aria-label="验证码"]'), CODE);
      await sleep(100);
      login.querySelector('button[type="submit"]').click();
      say('logged in as ' + MOBILE);
    }
    if (!(await waitFor('[data-testid="main-page"]', 30000))) {
      say('the main page did not appear');
      await shot('no-main-page');
      return;
    }
    // The first phone read selects its record for the detail view.
    if (await waitFor('[data-testid="detail-title"]', 30000)) await shot('first-phone-read');
    let shown = cards();
    await shot('records-' + shown);
    for (;;) {
      await sleep(500);
      const n = cards();
      if (n !== shown) {
        shown = n;
        await sleep(700); // the detail of the newest record
        await shot('records-' + n);
      }
    }
  }
  main().catch((e) => say('error: ' + e));
})();

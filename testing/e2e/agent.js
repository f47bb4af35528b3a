// End-to-end test agent, injected into the real Brindova window through the test hook
// (BRINDOVA_TEST_SCRIPT). It drives the page the way an operator does (DOM events that React sees) on
// behalf of the Python driver, which it reaches over HTTP on 127.0.0.1:
//   POST <driver>/next  body = JSON result of the previous command  →  JSON of the next command
// The driver answers {op: "noop"} after a while when it has nothing to do, so no request hangs for long.
// The driver fills in __E2E_DRIVER_URL__ when it writes this file into its run folder.
(() => {
  'use strict';
  if (window.__E2E_AGENT__) return;
  window.__E2E_AGENT__ = true;

  const DRIVER = '__E2E_DRIVER_URL__';
  const hook = () => window.__BRINDOVA_TEST__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  function report(text) {
    try {
      const h = hook();
      if (h && typeof h.report === 'function') h.report(String(text));
    } catch (e) {
      /* nothing to do */
    }
  }

  // The page's console goes to the test output too (the window's own console is not visible).
  for (const level of ['error', 'warn', 'info', 'log']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      original(...args);
      const text = args
        .map((a) => {
          if (typeof a === 'string') return a;
          try {
            return JSON.stringify(a);
          } catch (e) {
            return String(a);
          }
        })
        .join(' ');
      report('console.' + level + ': ' + text.slice(0, 2000));
    };
  }

  // ---- finding elements ----------------------------------------------------------------------------
  const visible = (el) => {
    if (!(el instanceof Element)) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const textOf = (el) => (el ? (el.innerText ?? el.textContent ?? '').trim() : '');

  /** Elements matching a CSS selector, optionally those whose text contains (or equals) a text. */
  function findAll(spec) {
    const root = spec.within ? document.querySelector(spec.within) : document;
    if (!root) return [];
    let list = [...root.querySelectorAll(spec.selector)];
    if (spec.text !== undefined) list = list.filter((el) => textOf(el).includes(spec.text));
    if (spec.exact !== undefined) list = list.filter((el) => textOf(el) === spec.exact);
    if (spec.visible) list = list.filter(visible);
    return list;
  }

  function find(spec) {
    const list = findAll(spec);
    if (list.length === 0) throw new Error('no element for ' + JSON.stringify(spec));
    return list[spec.index ?? 0];
  }

  // The page arrives with the login page's markup, painted before its script has taken it over (the
  // script then removes the root's `data-prerendered` mark): until then a click or a keystroke reaches
  // no handler, so nothing is found before it.
  const live = () => !document.querySelector('#root[data-prerendered]');

  async function waitFor(spec, timeoutMs) {
    const until = Date.now() + (timeoutMs ?? 120000); // only a hang takes this long, also under load
    for (;;) {
      const list = findAll(spec);
      const ok = live() && (spec.gone ? list.length === 0 : list.length > (spec.index ?? 0));
      if (ok && (spec.count === undefined || list.length === spec.count)) {
        return spec.gone ? null : list.map(textOf);
      }
      if (Date.now() > until) {
        throw new Error(
          'timed out waiting for ' + JSON.stringify(spec) + ' (found ' + list.length + '); page text: ' +
            textOf(document.body).slice(0, 600),
        );
      }
      await sleep(50);
    }
  }

  // ---- acting like an operator ---------------------------------------------------------------------
  function click(spec) {
    const el = find(spec);
    if (el.disabled) throw new Error('element is disabled: ' + JSON.stringify(spec));
    el.scrollIntoView?.({ block: 'center' });
    el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    el.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, cancelable: true }));
    el.click();
    return textOf(el);
  }

  /** Sets an input's or select's value through the native setter, then fires the events React reads. */
  function setValue(spec, value) {
    const el = find(spec);
    if (el.disabled) throw new Error('element is disabled: ' + JSON.stringify(spec));
    el.focus?.();
    const proto =
      el instanceof HTMLSelectElement
        ? HTMLSelectElement.prototype
        : el instanceof HTMLTextAreaElement
          ? HTMLTextAreaElement.prototype
          : HTMLInputElement.prototype;
    const setter = Object.getOwnPropertyDescriptor(proto, 'value').set;
    setter.call(el, String(value));
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    return el.value;
  }

  async function typeText(spec, value) {
    // One character at a time, as a keyboard would, so per-keystroke filtering runs.
    const el = find(spec);
    let sofar = '';
    setValue(spec, '');
    for (const ch of String(value)) {
      sofar += ch;
      el.dispatchEvent(new KeyboardEvent('keydown', { key: ch, bubbles: true, cancelable: true }));
      setValue(spec, sofar);
      el.dispatchEvent(new KeyboardEvent('keyup', { key: ch, bubbles: true }));
      await sleep(5);
    }
    return find(spec).value;
  }

  function toasts() {
    return [...document.querySelectorAll('[data-testid="toasts"] [role="status"]')].map((el) => ({
      type: el.getAttribute('data-type'),
      text: textOf(el.querySelector('span')),
    }));
  }

  // Every toast seen since the agent started, so a short-lived one is never missed.
  const seenToasts = [];
  const seenIds = new Set();
  function collectToasts() {
    for (const el of document.querySelectorAll('[data-testid="toasts"] [role="status"]')) {
      const id = el.id || textOf(el);
      if (seenIds.has(id)) continue;
      seenIds.add(id);
      seenToasts.push({ type: el.getAttribute('data-type'), text: textOf(el.querySelector('span')), at: Date.now() });
    }
  }
  new MutationObserver(collectToasts).observe(document.documentElement, { childList: true, subtree: true });

  // The bridge log: every command the page sends through the native bridge, in order. The shell's bridge
  // script is frozen, but it serialises each call as {cmd, args} with JSON.stringify at the moment it is
  // made, so that is where the agent sees it.
  const bridgeLog = [];
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value && typeof value === 'object' && !Array.isArray(value) && typeof value.cmd === 'string') {
      const keys = Object.keys(value);
      if (keys.length === 2 && keys.includes('args')) bridgeLog.push({ cmd: value.cmd, at: Date.now() });
    }
    return stringify.call(this, value, ...rest);
  };

  async function callHook(name, ...args) {
    const h = hook();
    if (!h || typeof h[name] !== 'function') throw new Error('test hook has no ' + name);
    return await Promise.resolve(h[name](...args));
  }

  async function invokeNative(cmd, args) {
    const b = window.__BRINDOVA__;
    if (!b) throw new Error('no native bridge');
    try {
      return { ok: true, value: await b.invoke(cmd, args ?? {}) };
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) };
    }
  }

  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  const helpers = { find, findAll, waitFor, click, setValue, typeText, toasts, sleep, textOf, invokeNative };

  async function run(cmd) {
    const a = cmd.args ?? {};
    const limit = a.timeout ?? cmd.timeoutMs; // the driver's own wait for the answer, unless the op says
    switch (cmd.op) {
      case 'noop':
        return null;
      case 'wait':
        return await waitFor(a, limit);
      case 'click':
        if (a.wait !== false) await waitFor({ ...a, visible: undefined }, limit);
        return click(a);
      case 'set':
        if (a.wait !== false) await waitFor(a, limit);
        return setValue(a, a.value);
      case 'type':
        if (a.wait !== false) await waitFor(a, limit);
        return await typeText(a, a.value);
      case 'texts':
        return findAll(a).map(textOf);
      case 'attr':
        return findAll(a).map((el) => el.getAttribute(a.name));
      case 'props':
        return findAll(a).map((el) => {
          const out = {};
          for (const p of a.names) out[p] = el[p];
          return out;
        });
      case 'toasts':
        collectToasts();
        return { now: toasts(), seen: seenToasts };
      case 'bridgeLog':
        return bridgeLog;
      case 'storage': {
        const out = {};
        for (let i = 0; i < localStorage.length; i++) {
          const k = localStorage.key(i);
          out[k] = localStorage.getItem(k);
        }
        return out;
      }
      case 'invoke': {
        const r = await invokeNative(a.cmd, a.args);
        if (!r.ok) throw new Error('native ' + a.cmd + ' failed: ' + r.error);
        return r.value;
      }
      case 'invoke_raw':
        return await invokeNative(a.cmd, a.args);
      case 'screenshot':
        await sleep(a.settle ?? 150);
        {
          const r = await callHook('screenshot', a.path);
          if (r && r.error) throw new Error('screenshot failed: ' + r.error);
          return r;
        }
      case 'windowInfo':
        return await callHook('windowInfo');
      case 'eval':
        return await new AsyncFunction('h', 'args', a.code)(helpers, a.args);
      case 'exit':
        setTimeout(() => callHook('exit', a.code ?? 0), 50);
        return null;
      default:
        throw new Error('unknown op ' + cmd.op);
    }
  }

  async function post(body) {
    const r = await fetch(DRIVER + '/next', { method: 'POST', body: JSON.stringify(body), cache: 'no-store' });
    if (!r.ok) throw new Error('driver answered HTTP ' + r.status);
    return await r.json();
  }

  async function loop() {
    let result = { hello: true, href: location.href, ua: navigator.userAgent };
    let failures = 0;
    for (;;) {
      let cmd;
      try {
        cmd = await post(result);
        failures = 0;
      } catch (e) {
        failures += 1;
        if (failures === 1 || failures % 50 === 0) report('E2E agent cannot reach the driver: ' + e);
        await sleep(200);
        continue; // the same result is sent again
      }
      if (!cmd || cmd.op === 'stop') return;
      try {
        const value = await run(cmd);
        result = { id: cmd.id, ok: true, value: value === undefined ? null : value };
      } catch (e) {
        result = { id: cmd.id, ok: false, error: String(e?.message ?? e) };
      }
    }
  }

  report('E2E agent started at ' + location.href);
  void loop();
})();

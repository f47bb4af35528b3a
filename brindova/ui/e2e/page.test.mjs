import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { appPerFile, DIST, validLogin } from './harness.mjs';

const openPage = appPerFile();

test('the built page: language, title, one bundle, one style sheet, an icon link to no built file', async () => {
  const { page, context, errors } = await openPage();
  await page.getByTestId('login-page').waitFor();
  const head = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    title: document.title,
    viewport: document.querySelector('meta[name=viewport]')?.getAttribute('content'),
    scripts: [...document.querySelectorAll('script')].map((s) => `${s.type || 'classic'}${s.async ? ' async' : ''}`),
    sheets: document.querySelectorAll('link[rel=stylesheet]').length,
    icons: [...document.querySelectorAll('link[rel~=icon]')].map((l) => new URL(l.href).pathname),
    bodyChildren: [...document.body.children].map((e) => e.id || e.tagName),
  }));
  // In the body: the root, the inline check that clears the login markup for a start that comes back to
  // a stored page, and the one bundle, which does not hold up the document.
  assert.deepEqual(
    { ...head, icons: head.icons.length },
    {
      lang: 'zh-CN', charset: 'UTF-8', title: 'Brindova', viewport: 'width=device-width, initial-scale=1.0',
      scripts: ['classic', 'module async'], sheets: 1, icons: 1, bodyChildren: ['root', 'SCRIPT', 'SCRIPT'],
    },
  );
  // The icon names a file that the build does not produce: the window answers it with the page.
  assert.equal(existsSync(join(DIST, head.icons[0])), false, head.icons[0]);
  assert.notEqual(head.icons[0], '/favicon.ico');
  assert.deepEqual(errors, []);
  await context.close();
});

/** The markup the built page carries in #root, as sent. */
async function carriedMarkup(page) {
  const html = await page.evaluate(() => fetch('/').then((r) => r.text()));
  const m = /<div id="root" data-prerendered>([\s\S]*)<\/div>\s*<script>/.exec(html);
  assert.ok(m, 'the page carries marked markup in #root');
  return m[1];
}

/** Markup as the engine writes it back, attributes sorted: two renders of one screen compare equal. */
function canonical(page, markup) {
  return page.evaluate((text) => {
    const t = document.createElement('template');
    t.innerHTML = text;
    for (const el of t.content.querySelectorAll('*')) {
      // A style as the engine reads it ("a:b" and "a: b" are one style).
      const attrs = [...el.attributes].map((a) => [a.name, a.name === 'style' ? el.style.cssText : a.value]).sort();
      for (const [name] of attrs) el.removeAttribute(name);
      // A field's value is a property the render sets, not markup: only the text form writes it.
      for (const [name, value] of attrs) if (!(name === 'value' && value === '')) el.setAttribute(name, value);
    }
    return t.innerHTML;
  }, markup);
}

const PICTURES = /static\.quendari\.example/;

test("the login page arrives as markup, equal to the script's own first render, which takes it over", async () => {
  // The pictures are held, so that neither render has seen one load or fail.
  const held = await openPage({ hold: PICTURES });
  const carried = await carriedMarkup(held.page);
  assert.match(carried, /data-testid="login-page"/);
  await held.page.locator('#root:not([data-prerendered])').waitFor({ state: 'attached' });
  const takenOver = await held.page.locator('#root').innerHTML();
  // The script's own render of the same screen: a stored page without a login clears the markup, and the
  // script renders the login page from nothing.
  const fresh = await openPage({ hold: PICTURES, storage: { app_current_page: 'main' } });
  await fresh.page.getByTestId('login-page').waitFor();
  const rendered = await fresh.page.locator('#root').innerHTML();
  assert.equal(await canonical(fresh.page, carried), await canonical(fresh.page, rendered));
  assert.equal(await canonical(held.page, takenOver), await canonical(held.page, carried));
  // Taken over: the markup answers as the page. The phone field keeps digits only, the link opens the box.
  await held.page.getByLabel('手机号').pressSequentially('13a8');
  assert.equal(await held.page.getByLabel('手机号').inputValue(), '138');
  await held.page.getByText('联系客服').click();
  await held.page.getByTestId('customer-service').waitFor();
  assert.deepEqual([...held.errors, ...fresh.errors], []);
  await held.context.close();
  await fresh.context.close();
});

test('before the script runs: the login markup shows alone, and never for a start that comes back to a page', async () => {
  const script = /\/assets\/[^/]+\.js$/;
  const rootOf = (page) => page.evaluate(() => ({
    marked: document.getElementById('root').hasAttribute('data-prerendered'),
    login: !!document.querySelector('#root [data-testid="login-page"]'),
    children: document.getElementById('root').children.length,
  }));
  const plain = await openPage({ refuse: script });
  assert.deepEqual(await rootOf(plain.page), { marked: true, login: true, children: 1 });
  for (const stored of ['landing', 'main']) {
    const back = await openPage({ refuse: script, storage: { auth_data: validLogin(), app_current_page: stored } });
    assert.deepEqual(await rootOf(back.page), { marked: true, login: false, children: 0 }, stored);
    await back.context.close();
  }
  const other = await openPage({ refuse: script, storage: { app_current_page: 'login' } });
  assert.equal((await rootOf(other.page)).login, true);
  await other.context.close();
  await plain.context.close();
});

test('pictures that failed before the script took the markup over still show their placeholders', async () => {
  const { page, context, errors } = await openPage({ late: /\/assets\/[^/]+\.js$/ });
  await page.locator('#root:not([data-prerendered])').waitFor({ state: 'attached' });
  const pictures = await page.$$eval('img[src^="https://"], img[data-failed]', (els) =>
    els.map((e) => ({ alt: e.alt, failed: e.dataset.failed ?? null, shaded: e.style.backgroundColor !== '' })),
  );
  assert.deepEqual(pictures, [
    { alt: 'Logo', failed: 'true', shaded: true },
    { alt: '客服', failed: 'true', shaded: true },
    { alt: '用户', failed: 'true', shaded: true },
    { alt: '设备连接示意图', failed: 'true', shaded: true },
  ]);
  assert.deepEqual(errors, []);
  await context.close();
});

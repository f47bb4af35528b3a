import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { appPerFile, DIST } from './harness.mjs';

const openPage = appPerFile();

test('the built page: language, title, one bundle, one style sheet, an icon link to no built file', async () => {
  const { page, context, errors } = await openPage();
  await page.getByTestId('login-page').waitFor();
  const head = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    title: document.title,
    viewport: document.querySelector('meta[name=viewport]')?.getAttribute('content'),
    scripts: [...document.querySelectorAll('script')].map((s) => s.type),
    sheets: document.querySelectorAll('link[rel=stylesheet]').length,
    icons: [...document.querySelectorAll('link[rel~=icon]')].map((l) => new URL(l.href).pathname),
    bodyChildren: [...document.body.children].map((e) => e.id),
  }));
  assert.deepEqual(
    { ...head, icons: head.icons.length },
    {
      lang: 'zh-CN', charset: 'UTF-8', title: 'Brindova', viewport: 'width=device-width, initial-scale=1.0',
      scripts: ['module'], sheets: 1, icons: 1, bodyChildren: ['root'],
    },
  );
  // The icon names a file that the build does not produce: the window answers it with the page.
  assert.equal(existsSync(join(DIST, head.icons[0])), false, head.icons[0]);
  assert.notEqual(head.icons[0], '/favicon.ico');
  assert.deepEqual(errors, []);
  await context.close();
});

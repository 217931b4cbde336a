// The pages open in a real headless Chromium, in Spanish, with their style sheet.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { launchChromium, startApp } from './support.mjs';

let app;
let browser;

before(async () => {
  app = await startApp();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('the company login page renders in Spanish with its styles', async () => {
  const page = await browser.newPage();
  const answer = await page.goto(`${app.origin}/empresa/login`);
  assert.equal(answer.status(), 200);
  assert.equal(await page.getAttribute('html', 'lang'), 'es');
  assert.equal(await page.textContent('h1'), 'Ingreso de empresas');
  const background = await page.evaluate(() => getComputedStyle(document.querySelector('.topbar')).backgroundColor);
  assert.notEqual(background, 'rgba(0, 0, 0, 0)', 'the style sheet was not applied');
  mkdirSync('tests/e2e/artifacts', { recursive: true });
  await page.screenshot({ path: 'tests/e2e/artifacts/empresa_login.png' });
  await page.close();
});

test('a path outside the static folder is not served to the browser', async () => {
  const page = await browser.newPage();
  const answer = await page.goto(`${app.origin}/static/..%2f..%2fCMakeLists.txt`);
  assert.equal(answer.status(), 404);
  assert.ok(!(await page.content()).includes('cmake_minimum_required'));
  await page.close();
});

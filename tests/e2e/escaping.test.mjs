// Texts that come back from a request render inert in a real browser: the
// company login page shows the e-mail it was sent again, markup and all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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

const hostile = '"><img src=x onerror="window.__pwned=1"></script><script>window.__pwned=2</script><svg onload="window.__pwned=3">';
const password = 'contraseña-que-no-se-muestra';

test('a hostile e-mail sent to the company login comes back as text and runs nothing', async () => {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss();
  });
  await page.goto(`${app.origin}/empresa/login`);
  // The field's own e-mail check would stop the browser from sending markup.
  await page.evaluate(() => document.querySelector('#login-email').setAttribute('type', 'text'));
  await page.fill('#login-email', hostile);
  await page.fill('#login-password', password);
  const [answer] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(answer.status(), 401);
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'a script from the e-mail ran');
  assert.deepEqual(dialogs, []);
  assert.equal(await page.inputValue('#login-email'), hostile, 'the e-mail did not come back as the same text');
  assert.equal(await page.locator('img[src=x], svg[onload]').count(), 0, 'the markup became elements');
  assert.ok(!(await page.content()).includes(password), 'the password was shown on the page');
  await page.close();
});

// Lead names and texts come from the open web: names, events, aliases and
// company searches that carry markup (<script>, "><img onerror>, </script>,
// the break-outs of JSON inside a script element, <!--, U+2028) render as text
// on every page, in the server's HTML and in what the scripts draw from the
// live data, and no script of theirs runs. Every payload calls __pwn(tag), a
// function the test exposes: a call is a script that ran.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchChromium, runMysql, startApp, testMysql as mysql, watchPageErrors } from './support.mjs';
import { H, BAD_LINK, HOSTILE_ID, QUOTED_LINK, operatorSeed, crmSeed, companySeed } from './hostile_data.mjs';

const ARTIFACTS = 'tests/e2e/artifacts';
const LAPTOP = { width: 1366, height: 900 };
const PHONE = { width: 390, height: 844 };
// A long name is cut with an ellipsis: a person clicks its start, not the middle of its full width
// (the virtual list redraws its rows while Playwright scrolls, which its own checks take for a cover).
const LINK_START = { position: { x: 8, y: 4 }, force: true };
const database = `glants_hostile_${process.pid}`;
const mariadb = (statements, db = database) => runMysql(statements, db);

// Opens a page that never reaches the internet and records every call of
// __pwn, every dialog, and every script error.
async function openPage(browser, viewport = LAPTOP, cookies = []) {
  const context = await browser.newContext({ viewport, locale: 'es-AR' });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  if (cookies.length) await context.addCookies(cookies);
  const page = await context.newPage();
  const ran = [];
  const dialogs = [];
  const errors = [];
  await page.exposeFunction('__pwn', (tag) => ran.push(tag));
  watchPageErrors(page, errors);
  // The confirmations the pages ask for are theirs; any other dialog came from a payload.
  page.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (dialog.type() === 'confirm') await dialog.accept();
    else await dialog.dismiss();
  });
  return { page, ran, dialogs, errors, close: () => context.close() };
}

// What every page must hold: no payload ran, no payload became an element, the
// page fits its screen, and the texts named are shown as the same text.
async function assertInert(view, where, texts = []) {
  const { page, ran, dialogs, errors } = view;
  await page.waitForTimeout(300);  // deferred scripts, popups and image errors have had their turn
  assert.deepEqual(ran, [], `${where}: a script from the data ran`);
  assert.deepEqual(dialogs.filter((dialog) => dialog.type !== 'confirm'), [], `${where}: a payload opened a dialog`);
  assert.deepEqual(errors, [], `${where}: the page's scripts failed`);
  const injected = await page.evaluate(() => [
    ...document.querySelectorAll('img[src="x"], svg[onload], b, [onerror], [onload]'),
    ...[...document.scripts].filter((script) => /__pwn/.test(script.textContent) && script.type !== 'application/json'),
    ...[...document.querySelectorAll('a[href]')].filter((link) => /^javascript:/i.test(link.getAttribute('href'))),
  ].map((node) => node.outerHTML.slice(0, 120)));
  assert.deepEqual(injected, [], `${where}: markup from the data became elements`);
  // A long name wraps or is cut: it never widens the page past the screen.
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(widths[0] <= widths[1], `${where}: the page is ${widths[0]} px wide on a ${widths[1]} px screen`);
  const shown = await page.evaluate(() => document.body.textContent);
  for (const text of texts) assert.ok(shown.includes(text), `${where}: "${text.slice(0, 20)}…" is not shown as text`);
}

async function shoot(page, name) {
  await page.screenshot({ path: `${ARTIFACTS}/${name}.png`, fullPage: true });
}

// Opens `url` at phone width, checks it as assertInert does and keeps a screenshot `name`.
async function atPhoneWidth(url, name, texts, { cookies = [], ready = async () => {} } = {}) {
  const phone = await openPage(browser, PHONE, cookies);
  await phone.page.goto(url);
  await ready(phone.page);
  await assertInert(phone, `${name} at phone width`, texts);
  await shoot(phone.page, name);
  await phone.close();
}

let app;
let browser;

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  app = await startApp();
  execFileSync('sqlite3', [path.join(app.base, 'data', 'glants.db')], {
    input: `.timeout 30000\nBEGIN;\n${operatorSeed()}COMMIT;\n`,
    encoding: 'utf8',
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  if (mysql.host) mariadb(`DROP DATABASE IF EXISTS ${database};`, 'mysql');
});

const jobIdByStatus = async (page, status) => Number((await page.getAttribute(
  `.jobs-table tr:has(.badge-${status}) a.job-link`, 'href')).split('/').pop());

test('the home page lists hostile jobs and chips as text and gives a refused form back as text', async () => {
  const view = await openPage(browser);
  const { page } = view;
  await page.goto(`${app.origin}/`);
  await assertInert(view, 'home', [H.job, H.city, H.keyword, H.aliasgroup]);
  // The chip's keyword goes into the keyword box as the same text.
  await page.fill('#job-keywords', '');
  await page.evaluate((group) => [...document.querySelectorAll('.chip')].find((chip) => chip.dataset.keyword === group).click(),
    H.aliasgroup);
  assert.equal(await page.inputValue('#job-keywords'), H.aliasgroup);

  // A refused form (no radius) comes back with what was typed, as text.
  await page.fill('#job-name', H.formname);
  await page.fill('#job-city', H.formcity);
  await page.fill('#job-keywords', H.formkw);
  await page.fill('#job-radius', 'no es un número');
  const [answer] = await Promise.all([page.waitForNavigation(), page.click('#job-form button[type=submit]')]);
  assert.equal(answer.status(), 422);
  await assertInert(view, 'home after a refused form');
  assert.equal(await page.inputValue('#job-name'), H.formname);
  assert.equal(await page.inputValue('#job-city'), H.formcity);
  assert.equal(await page.inputValue('#job-keywords'), H.formkw);
  await view.close();
});

test('the job page draws hostile live data, events, leads and map popups as text', async () => {
  const view = await openPage(browser);
  const { page } = view;
  await page.goto(`${app.origin}/`);
  const running = await jobIdByStatus(page, 'running');
  const failed = await jobIdByStatus(page, 'failed');

  // The running job: the page draws the live data and polls it again.
  const polled = page.waitForResponse((answer) => answer.url().endsWith(`/api/jobs/${running}/live`));
  await page.goto(`${app.origin}/jobs/${running}`);
  await polled;
  await page.waitForSelector('#recent-leads a');
  await assertInert(view, 'job page', [H.job, H.city, H.keyword, H.progress, H.zone, H.event, H.leadA, H.leadB,
    H.group]);
  assert.equal(await page.textContent('#progress-message'), H.progress);
  assert.match(await page.textContent('#timeline'), new RegExp(H.event.slice(0, 10)));
  assert.ok((await page.textContent('#timeline')).includes(H.event));
  assert.ok((await page.textContent('#recent-leads')).includes(H.leadC));
  const names = await page.$$eval('#lead-list > li > span:first-child > a', (links) => links.map((link) => link.textContent));
  assert.deepEqual(names.sort(), [H.leadA, H.leadB].sort(), 'only new leads are listed by default');

  // Every point's popup shows the lead as text.
  // (A marker not drawn yet has an empty path.)
  const markers = page.locator('#job-map path.leaflet-interactive:not([d="M0 0"])');
  await page.waitForFunction(() => document.querySelectorAll('#job-map path.leaflet-interactive:not([d="M0 0"])').length === 2);
  assert.equal(await markers.count(), 2);
  for (let i = 0; i < 2; i += 1) {
    await markers.nth(i).click({ force: true });
    await page.waitForSelector('.leaflet-popup-content a');
    const popup = await page.textContent('.leaflet-popup-content');
    assert.ok(popup.includes(H.leadA) || popup.includes(H.leadB), popup);
    assert.ok(popup.includes(H.group) && popup.includes(H.city) && popup.includes(H.phone));
    await assertInert(view, `job page popup ${i}`);
  }
  await shoot(page, 'hostile_job_1366');

  // Filters with hostile values come back in the form as the same text.
  await page.goto(`${app.origin}/jobs/${running}?only_new=0&search=${encodeURIComponent(H.leadA)}`);
  await assertInert(view, 'job page with filters', [H.leadA]);
  assert.equal(await page.inputValue('#f-search'), H.leadA);
  assert.deepEqual(await page.$$eval('#lead-list > li > span:first-child > a', (links) => links.map((link) => link.textContent)), [H.leadA]);

  // The failed job shows its error message as text.
  await page.goto(`${app.origin}/jobs/${failed}`);
  await assertInert(view, 'failed job page', [H.error, H.failed, H.old]);
  assert.equal(await page.textContent('#job-error'), H.error);
  await view.close();

  await atPhoneWidth(`${app.origin}/jobs/${running}`, 'hostile_job_390', [H.job],
    { ready: (page) => page.waitForSelector('#recent-leads a') });
});

test('the leads index, its filters, its quick review and its map popup keep hostile texts as text', async () => {
  const view = await openPage(browser);
  const { page } = view;
  const query = new URLSearchParams({ only_new: '0', city: H.city, category_group: H.group, search: H.leadA });
  await page.goto(`${app.origin}/leads?${query}`);
  await assertInert(view, 'leads index with filters', [H.leadA, H.city, H.group]);
  assert.equal(await page.inputValue('#f-city'), H.city);
  assert.equal(await page.inputValue('#f-category'), H.group);
  assert.equal(await page.inputValue('#f-search'), H.leadA);
  const row = page.locator('#lead-list > li').first();
  assert.equal(await row.locator('span:first-child > a').textContent(), H.leadA);
  assert.equal(await page.locator('#lead-list > li').count(), 1);

  // The one point of the list sits in the middle of the map: its popup is text.
  const box = await page.locator('#leads-map').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForSelector('.leaflet-popup-content a');
  assert.ok((await page.textContent('.leaflet-popup-content')).includes(H.leadA));
  await assertInert(view, 'leads map popup');

  // The quick review redraws the row from the data: still text.
  await row.locator('form:has(input[value=approved]) button').click();
  await page.waitForSelector('#quick-review-status.is-ok');
  assert.equal(await page.textContent('#quick-review-status'), `${H.leadA}: Aprobado.`);
  assert.equal(await page.locator('#lead-list > li').first().locator('span:first-child > a').textContent(), H.leadA);
  await assertInert(view, 'leads index after a quick review');

  // The whole list, every lead.
  await page.goto(`${app.origin}/leads?only_new=0`);
  await assertInert(view, 'leads index', [H.leadA, H.leadB, H.leadC, H.old, H.group, H.city, H.email]);
  await shoot(page, 'hostile_leads_1366');
  await view.close();

  await atPhoneWidth(`${app.origin}/leads?only_new=0`, 'hostile_leads_390', [H.leadA], {
    // Each lead is a card: a long phone text must not squeeze the name out of it.
    ready: async (page) => {
      const widths = await page.$$eval('#lead-list > li > span:first-child', (cells) => cells.map((cell) => cell.clientWidth));
      assert.ok(widths.length === 4 && widths.every((width) => width > 100), `name widths ${widths}`);
    },
  });
});

test('the lead page, the merge of its group and the merged lead keep hostile texts as text', async () => {
  const view = await openPage(browser);
  const { page } = view;
  await page.goto(`${app.origin}/leads?only_new=0&search=${encodeURIComponent(H.leadC)}`);
  await page.click('#lead-list > li > span:first-child > a', LINK_START);
  await page.waitForURL(/\/leads\/\d+$/);
  const leadPath = new URL(page.url()).pathname;
  await assertInert(view, 'lead page', [H.leadC, H.category, H.group, H.address, H.city, H.province, H.email,
    H.phone, H.reason, H.business, H.type, H.source, H.kwgroup, H.place, H.keyword, H.old]);
  assert.equal(await page.textContent('h1'), H.leadC);
  assert.equal(await page.inputValue('#review-notes'), `${H.notes}</textarea><script>__pwn('textarea')</script>`);
  const links = await page.$$eval('.lead-links a', (anchors) => anchors.map((a) => a.getAttribute('href')));
  assert.deepEqual(links, [QUOTED_LINK], 'only the http link is a link, and as the same address');

  // A review keeps the notes as they were typed.
  await page.fill('#review-notes', H.typed);
  await Promise.all([page.waitForNavigation(), page.click('.form-actions button')]);
  await assertInert(view, 'lead page after a review');
  assert.equal(await page.inputValue('#review-notes'), H.typed);
  await shoot(page, 'hostile_lead_1366');

  // The merge asks with the lead's name as text, and the merged lead points to the kept one.
  await page.goto(`${app.origin}/`);
  const running = await jobIdByStatus(page, 'running');
  await page.goto(`${app.origin}/jobs/${running}`);
  await assertInert(view, 'job page with a duplicate group', [H.leadA]);
  const merged = await page.$$eval('#lead-list > li > span:first-child > a', (links, name) => links.find((link) => link.textContent === name)
    .getAttribute('href'), H.leadB);
  await Promise.all([page.waitForNavigation(), page.click('form[action^="/groups/"] button')]);
  const confirm = view.dialogs.find((dialog) => dialog.type === 'confirm');
  assert.ok(confirm && confirm.message.includes(`«${H.leadA}»`), JSON.stringify(view.dialogs));
  await assertInert(view, 'job page after the merge', [H.leadA]);
  await page.goto(`${app.origin}${merged}`);
  await assertInert(view, 'merged lead page', [H.leadB, 'Fusionado en']);
  await view.close();

  await atPhoneWidth(`${app.origin}${leadPath}`, 'hostile_lead_390', [H.leadC]);
});

test('a name with a byte that is no UTF-8 shows a replacement character instead of failing the page', async () => {
  const view = await openPage(browser);
  const { page } = view;
  await page.goto(`${app.origin}/`);
  const running = await jobIdByStatus(page, 'running');
  // "Café" written in Latin-1, as an older writer of the file could have left it.
  execFileSync('sqlite3', [path.join(app.base, 'data', 'glants.db')], {
    input: `.timeout 30000
      INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, matched_keywords_json, score,
        latitude, longitude, created_at, updated_at)
      VALUES (${running}, 'pending', 'cafe', CAST(X'436166e9' AS TEXT), 'cafe', '[]', 10, -32.97, -60.64,
        '2026-01-02 11:00:00', '2026-01-02 11:00:00');\n`,
  });
  for (const url of [`/leads?only_new=0&search=Caf`, `/jobs/${running}?search=Caf`]) {
    const answer = await page.goto(`${app.origin}${url}`);
    assert.equal(answer.status(), 200, url);
    assert.deepEqual(await page.$$eval('#lead-list > li > span:first-child > a', (links) => links.map((link) => link.textContent)),
      ['Caf\uFFFD'], url);
    await assertInert(view, url);
  }
  await view.close();
});

test('the taxonomy page shows hostile aliases as text, also one added through its form', async () => {
  const view = await openPage(browser);
  const { page } = view;
  await page.goto(`${app.origin}/taxonomy`);
  await assertInert(view, 'taxonomy', [H.alias, H.aliasgroup]);
  await page.fill('#alias', 'parrilla <script>__pwn("new-alias")</script>');
  await page.fill('#category_group', H.group);
  await Promise.all([page.waitForNavigation(), page.click('form[action="/taxonomy"] button[type=submit]')]);
  // The alias and its group are stored in their comparison form: what is left of the markup is words.
  await assertInert(view, 'taxonomy after adding', [H.alias, 'parrilla script pwn new alias script']);
  await shoot(page, 'hostile_taxonomy_1366');
  await view.close();
});

test('the scheduled searches page shows a hostile company search and its jobs as text', async () => {
  const view = await openPage(browser);
  const { page } = view;
  await page.goto(`${app.origin}/scheduled`);
  await assertInert(view, 'scheduled searches', [H.search, HOSTILE_ID]);
  await page.click(`.scheduled-table a`);
  await page.waitForSelector('#selected-search');
  await assertInert(view, 'selected scheduled search', [H.search, H.province, H.searchcity]);
  await shoot(page, 'hostile_scheduled_1366');
  await view.close();
  await atPhoneWidth(`${app.origin}/scheduled`, 'hostile_scheduled_390', [H.search], {
    ready: async (page) => {
      await page.click('.scheduled-table a');
      await page.waitForSelector('#selected-search');
    },
  });
});

test('the company workspace shows a hostile company, search, job and leads as text',
  { skip: !mysql.host && 'no MariaDB test server configured' }, async () => {
    mariadb(`CREATE DATABASE ${database} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;`, 'mysql');
    const hash = execFileSync('htpasswd', ['-nbBC', '10', 'admin', 'clave segura'], { encoding: 'utf8' }).trim()
      .split(':').slice(1).join(':');
    mariadb(crmSeed(hash));
    const company = await startApp({
      DB_HOST: mysql.host, DB_PORT: mysql.port, DB_NAME: database, DB_USER: mysql.user, DB_PASS: mysql.password,
      DATABASE_URL: undefined,
    });
    try {
      mariadb(companySeed());
      const view = await openPage(browser);
      const { page } = view;
      await page.goto(`${company.origin}/empresa/login`);
      await page.fill('#login-email', 'admin@hostil.com.ar');
      await page.fill('#login-password', 'clave segura');
      await Promise.all([page.waitForURL(`${company.origin}/empresa`), page.click('button[type=submit]')]);
      // The batch runs: the dashboard polls the status and redraws its cards from it.
      const polled = page.waitForResponse((answer) => answer.url().endsWith('/api/empresa/status'));
      await page.reload();
      await polled;
      await assertInert(view, 'company dashboard', [H.company, H.search, H.searchcity]);
      await shoot(page, 'hostile_empresa_dashboard_1366');

      const jobPath = await page.getAttribute(`a[href^="/empresa/jobs/"]`, 'href');
      const query = new URLSearchParams({ only_new: '0', city: H.city, category_group: H.group, search: H.companylead });
      await page.goto(`${company.origin}${jobPath}?${query}`);
      await page.waitForResponse((answer) => answer.url().includes('/api/empresa/jobs/'));
      await assertInert(view, 'company job page with filters', [H.companyjob, H.companylead, H.group, H.event]);
      assert.equal(await page.inputValue('#f-search'), H.companylead);
      assert.equal(await page.$eval('#f-city', (select) => select.value), H.city);
      // A quick review is saved in place: the page keeps its filters.
      await page.click('#lead-list button:has-text("Aprobar")');
      await page.waitForSelector('#quick-review-status.is-ok');
      await assertInert(view, 'company job page after a review', [H.companylead]);
      assert.equal(await page.inputValue('#f-search'), H.companylead);
      await page.goto(`${company.origin}${jobPath}?only_new=0`);
      await assertInert(view, 'company job page', [H.companylead, H.leadB]);
      await shoot(page, 'hostile_empresa_job_1366');
      const cookies = await page.context().cookies();
      await view.close();

      await atPhoneWidth(`${company.origin}/empresa`, 'hostile_empresa_dashboard_390', [H.company, H.search], { cookies });
      await atPhoneWidth(`${company.origin}${jobPath}?only_new=0`, 'hostile_empresa_job_390', [H.companylead], { cookies });

      // Without a session, the operator's scheduled page names the company from the CRM.
      const operator = await openPage(browser);
      await operator.page.goto(`${company.origin}/scheduled`);
      await assertInert(operator, 'scheduled searches with the CRM company', [H.company, H.search]);
      await operator.close();
    } finally {
      await company.stop();
    }
  });

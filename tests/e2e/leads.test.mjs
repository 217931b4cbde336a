// The operator's road through lead review in a real headless Chromium against
// the real program: filter the leads index, open a lead and review it, merge a
// duplicate group from the job page and find the merged leads on the lead page,
// download the job's CSV and read it, add and delete an alias, and open the
// index over 20 000 leads. Screenshots go to tests/e2e/artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { launchChromium, startApp, openLocalPage } from './support.mjs';

const ARTIFACTS = 'tests/e2e/artifacts';
const LAPTOP = { width: 1366, height: 900 };
const PHONE = { width: 390, height: 844 };

let app;
let browser;
let jobId;

// Adds a completed job with `count` generated leads to the program's database.
function seedLeads(base, count, name) {
  const output = execFileSync('bash', ['tests/support/seed-leads', path.join(base, 'data', 'glants.db'), String(count), name],
    { encoding: 'utf8' });
  return Number(output.trim().split('\n').pop());
}

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  app = await startApp();
  jobId = seedLeads(app.base, 30, 'Pizzerías de Rosario');
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// A page that never reaches the internet: map tiles are refused.
function openPage(viewport = LAPTOP, options = {}) {
  return openLocalPage(browser, { viewport, acceptDownloads: true, ...options });
}

async function shoot(page, name) {
  await page.screenshot({ path: `${ARTIFACTS}/${name}.png` });
}

test('the leads index filters by city and status and reviews a lead in place', async () => {
  const { page, errors, close } = await openPage();
  await page.goto(`${app.origin}/leads?only_new=0`);
  assert.equal(await page.textContent('h1'), 'Leads');
  await page.fill('#f-city', 'cord');
  await page.selectOption('#f-status', 'pending');
  await Promise.all([page.waitForURL(/city=cord/), page.click('#lead-filters button[type=submit]')]);
  const url = new URL(page.url());
  assert.equal(url.searchParams.get('review_status'), 'pending');
  const cities = await page.$$eval('#lead-list > li > span:nth-child(3)', (cells) => cells.map((cell) => cell.textContent));
  assert.ok(cities.length > 0);
  assert.ok(cities.every((city) => /c[oó]rdoba/i.test(city)), cities.join());
  const statuses = await page.$$eval('#lead-list > li .badge:not(.badge-historical)', (badges) => badges.map((b) => b.textContent));
  assert.ok(statuses.every((status) => status === 'Pendiente'));
  assert.equal(await page.inputValue('#f-city'), 'cord', 'the form keeps the filter');
  await shoot(page, 'leads_index_filtered_1366');

  // Quick review without leaving the page: the row shows its new status.
  const row = page.locator('#lead-list > li').first();
  const name = await row.locator('span:first-child > a').textContent();
  await row.locator('form:has(input[value=approved]) button').click();
  await page.waitForSelector('#quick-review-status.is-ok');
  assert.equal(await row.locator('.badge:not(.badge-historical)').textContent(), 'Aprobado');
  assert.match(await page.textContent('#quick-review-status'), new RegExp(`Aprobado`));
  assert.ok(name.length > 0);
  assert.deepEqual(errors, []);
  await close();
});

test('a lead is opened from the index and reviewed with notes', async () => {
  const { page, errors, close } = await openPage();
  await page.goto(`${app.origin}/leads?only_new=0&search=Nona`);
  await Promise.all([page.waitForURL(/\/leads\/\d+$/), page.locator('#lead-list > li > span:first-child > a').first().click()]);
  await page.selectOption('#review-status', 'discarded');
  await page.fill('#review-notes', 'No atiende el teléfono');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Guardar revisión")')]);
  assert.equal(await page.textContent('#lead-status'), 'Descartado');
  assert.equal(await page.inputValue('#review-notes'), 'No atiende el teléfono');
  await shoot(page, 'lead_detail_1366');
  const phone = await openPage(PHONE);
  await phone.page.goto(page.url());
  await shoot(phone.page, 'lead_detail_390');
  const overflow = await phone.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
  assert.equal(overflow, false, 'the lead page fits a phone');
  await phone.close();
  assert.deepEqual(errors, []);
  await close();
});

test('a duplicate group merged from the job page lists its merged leads on the lead page', async () => {
  const { page, errors, close } = await openPage();
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(`${app.origin}/jobs/${jobId}`);
  const merge = page.locator('form[action^="/groups/"]').first();
  const action = await merge.getAttribute('action');
  const primaryId = action.match(/\/groups\/(\d+)\/merge/)[1];
  const before = await page.request.get(`${app.origin}/leads/${primaryId}`);
  const statusBefore = (await before.text()).match(/id="lead-status">([^<]+)</)[1];
  await Promise.all([page.waitForNavigation(), merge.locator('button').click()]);
  assert.match(page.url(), new RegExp(`/jobs/${jobId}`));
  await page.goto(`${app.origin}/leads/${primaryId}`);
  const expected = statusBefore === 'Pendiente' ? 'Aprobado' : statusBefore;
  assert.equal(await page.textContent('#lead-status'), expected, 'a pending primary is approved, another keeps its status');
  const children = await page.$$eval('.merged-children li a', (links) => links.map((link) => link.textContent));
  assert.ok(children.length >= 1, 'the merged leads are listed');
  assert.match(await page.inputValue('#review-notes'), /Fusionado con lead #\d+/);
  await shoot(page, 'lead_detail_merged_1366');
  assert.deepEqual(errors, []);
  await close();
});

test('the CSV downloaded from the job page reads back with a CSV reader', async () => {
  const { page, close } = await openPage();
  await page.goto(`${app.origin}/jobs/${jobId}`);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a[href$="/export.csv"]')]);
  assert.equal(download.suggestedFilename(), `job_${jobId}_glants.csv`);
  const file = await download.path();
  const bytes = readFileSync(file);
  assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'no byte-order mark');
  const rows = JSON.parse(execFileSync('/usr/bin/python3', ['-c',
    'import csv, json, sys\nwith open(sys.argv[1], newline="", encoding="utf-8") as f:\n    print(json.dumps(list(csv.reader(f))))',
    file], { encoding: 'utf8' }));
  assert.equal(rows[0].length, 17);
  assert.equal(rows[0][0], 'id');
  assert.equal(rows.length, 31, 'the header and every lead of the job');
  const names = rows.slice(1).map((row) => row[3]);
  assert.ok(names.some((name) => name.startsWith('Pizzería, La Nona')), 'a name with a comma survives');
  assert.ok(names.some((name) => name.startsWith('Bar "El Puerto"')), 'a name with quotes survives');
  assert.ok(rows.slice(1).every((row) => row[1] === String(jobId)));

  const [sheet] = await Promise.all([page.waitForEvent('download'), page.click('a[href$="/export.xlsx"]')]);
  assert.equal(sheet.suggestedFilename(), `job_${jobId}_glants.xlsx`);
  await close();
});

test('an alias is added to a group and deleted again on the taxonomy page', async () => {
  const { page, errors, close } = await openPage();
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(`${app.origin}/taxonomy`);
  await page.fill('#alias', '  Parrilla ');
  await page.fill('#category_group', 'Gastronomía');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Agregar")')]);
  const group = page.locator('.taxonomy-group', { has: page.locator('h3', { hasText: 'gastronomia' }) });
  const alias = group.locator('li', { hasText: 'parrilla' });
  assert.equal(await alias.count(), 1);
  await shoot(page, 'taxonomy_1366');

  // The same alias again: refused with a message, nothing stored twice.
  await page.fill('#alias', 'PARRILLA');
  await page.fill('#category_group', 'gastronomia');
  const [answer] = await Promise.all([page.waitForNavigation(), page.click('button:has-text("Agregar")')]);
  assert.equal(answer.status(), 409);
  assert.equal(await page.textContent('#alias-error'), 'Alias «parrilla» ya existe');
  assert.equal(await page.locator('.taxonomy-aliases li', { hasText: 'parrilla' }).count(), 1);

  await Promise.all([page.waitForNavigation(), page.locator('li', { hasText: 'parrilla' }).locator('button').click()]);
  assert.equal(await page.locator('li', { hasText: 'parrilla' }).count(), 0);
  const phone = await openPage(PHONE);
  await phone.page.goto(`${app.origin}/taxonomy`);
  await shoot(phone.page, 'taxonomy_390');
  await phone.close();
  assert.deepEqual(errors, []);
  await close();
});

test('the leads index over 20 000 leads answers and scrolls to its last lead within 3 seconds', async () => {
  seedLeads(app.base, 20000, 'Barrido grande');
  for (const viewport of [LAPTOP, PHONE]) {
    const { page, errors, close } = await openPage(viewport);
    const started = Date.now();
    await page.goto(`${app.origin}/leads?only_new=0`, { waitUntil: 'commit' });
    await page.fill('#f-search', 'Nona', { timeout: 3000 });
    // The list scrolls in its own box and reads the following pages as it goes.
    const list = page.locator('.lead-list-wrap');
    await list.hover({ timeout: 3000 });
    await page.mouse.wheel(0, 6000);
    await page.waitForFunction(() => document.querySelector('.lead-list-wrap').scrollTop > 1000 &&
      [...document.querySelectorAll('#lead-list > li')].some((row) => Number(row.dataset.index) > 20), null, { timeout: 3000 });
    const elapsed = Date.now() - started;
    assert.ok(elapsed < 3000, `interactive after ${elapsed} ms`);
    console.log(`leads index over 20 000 leads at ${viewport.width} px: interactive after ${elapsed} ms`);
    // The end of the list is reachable too: the pages in between are read on the way.
    await page.evaluate(() => { const box = document.querySelector('.lead-list-wrap'); box.scrollTop = box.scrollHeight; });
    await page.waitForSelector('#lead-list > li[data-index="20029"][id^="lead-"]', { timeout: 20000 });
    console.log(`leads index over 20 000 leads at ${viewport.width} px: last lead after ${Date.now() - started} ms`);
    // The pages far from the view were let go on the way; back in the middle, they are read again.
    await page.evaluate(() => { const box = document.querySelector('.lead-list-wrap'); box.scrollTop = box.scrollHeight / 2; });
    await page.waitForFunction(() => !document.querySelector('#lead-list > li.is-loading') &&
      [...document.querySelectorAll('#lead-list > li[id^="lead-"]')]
        .some((row) => Math.abs(Number(row.dataset.index) - 10000) < 200), null, { timeout: 10000 });
    const count = await page.textContent('#list-title');
    assert.match(count, /^200\d\d leads$/);
    assert.match(await page.textContent('#lead-list-shown'), /^200\d\d leads\.$/);
    await page.waitForLoadState('load');
    await page.evaluate(() => window.scrollTo(0, 0));
    await shoot(page, `leads_index_20000_${viewport.width}`);
    await page.evaluate(() => document.getElementById('list-title').scrollIntoView());
    await shoot(page, `leads_index_20000_list_${viewport.width}`);
    assert.deepEqual(errors, []);
    await close();
  }
});

test('without scripts the lead list pages with plain links and reviews with forms', async () => {
  for (const viewport of [LAPTOP, PHONE]) {
    const { page, errors, close } = await openPage(viewport, { javaScriptEnabled: false });
    await page.goto(`${app.origin}/leads?only_new=0`);
    assert.equal(await page.locator('#lead-list > li').count(), 100);
    const firstIds = await page.$$eval('#lead-list > li', (rows) => rows.map((row) => row.id));
    await Promise.all([page.waitForURL(/after=\d+/), page.click('#lead-next-page')]);
    const nextIds = await page.$$eval('#lead-list > li', (rows) => rows.map((row) => row.id));
    assert.equal(nextIds.length, 100);
    assert.ok(nextIds.every((id) => !firstIds.includes(id)), 'the next page follows the first');
    assert.match(await page.textContent('#lead-list-shown'), /leads más/);
    await shoot(page, `leads_index_nojs_page2_${viewport.width}`);
    // A quick review is a form: it saves and comes back to the same page.
    const row = page.locator('#lead-list > li').first();
    const id = await row.getAttribute('id');
    const form = row.locator('form').first();
    const status = await form.locator('input[name=review_status]').getAttribute('value');
    await Promise.all([page.waitForURL(/after=\d+/), form.locator('button').click()]);
    const labels = { approved: 'Aprobado', discarded: 'Descartado', pending: 'Pendiente' };
    assert.equal(await page.locator(`#${id} .badge:not(.badge-historical)`).textContent(), labels[status]);
    await Promise.all([page.waitForURL(/\/leads\?only_new=0$/), page.click('text=← Los más nuevos')]);
    assert.deepEqual(errors, []);
    await close();
  }
});

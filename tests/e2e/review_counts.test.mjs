// The job page's list, its exports and its counters in a real headless Chromium
// against the real program, at laptop and phone width: the export links carry
// the list's filters, a quick review moves the counters at once (job page and
// leads index), and a merged group cannot be turned around from the page of a
// lead it absorbed. Screenshots go to tests/e2e/artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchChromium, startApp } from './support.mjs';

const ARTIFACTS = 'tests/e2e/artifacts';
const WIDTHS = { 1366: { width: 1366, height: 900 }, 390: { width: 390, height: 844 } };

let app;
let browser;
let jobId;

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  app = await startApp();
  const output = execFileSync('bash', ['tests/support/seed-leads', path.join(app.base, 'data', 'glants.db'), '30',
    'Pizzerías de Rosario'], { encoding: 'utf8' });
  jobId = Number(output.trim().split('\n').pop());
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function openPage(viewport) {
  const context = await browser.newContext({ viewport, locale: 'es-AR', acceptDownloads: true });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('dialog', (dialog) => dialog.accept());
  return { page, errors, close: () => context.close() };
}

function readCsv(file) {
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c',
    'import csv, json, sys\nwith open(sys.argv[1], newline="", encoding="utf-8") as f:\n    print(json.dumps(list(csv.reader(f))))',
    file], { encoding: 'utf8' }));
}

const count = async (page, status) => Number(await page.locator(`[data-count="${status}"]`).first().textContent());

for (const [width, viewport] of Object.entries(WIDTHS)) {
  test(`the job page exports what its list shows at ${width} px`, async () => {
    const { page, errors, close } = await openPage(viewport);
    await page.goto(`${app.origin}/jobs/${jobId}?review_status=approved&city=rosario&only_new=0#leads`);
    const listed = await page.locator('#lead-list > li').count();
    assert.ok(listed > 0);
    const href = await page.getAttribute('a:has-text("Exportar CSV (filtrado)")', 'href');
    assert.equal(href, `/jobs/${jobId}/export.csv?review_status=approved&city=rosario`);
    assert.equal(await page.getAttribute('a:has-text("Exportar Excel (filtrado)")', 'href'),
      `/jobs/${jobId}/export.xlsx?review_status=approved&city=rosario`);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('a:has-text("Exportar CSV (filtrado)")')]);
    const rows = readCsv(await download.path());
    assert.equal(rows.length - 1, listed, 'the file holds the listed leads');
    assert.ok(rows.slice(1).every((row) => row[2] === 'approved' && /rosario/i.test(row[8])));
    await page.screenshot({ path: `${ARTIFACTS}/job_export_filtered_${width}.png` });
    assert.deepEqual(errors, []);
    await close();
  });

  test(`a quick review moves the counters at once at ${width} px`, async () => {
    for (const target of [`/jobs/${jobId}?only_new=0#leads`, '/leads?only_new=0']) {
      const { page, errors, close } = await openPage(viewport);
      await page.goto(`${app.origin}${target}`);
      const pending = await count(page, 'pending');
      const approved = await count(page, 'approved');
      const row = page.locator('#lead-list > li', { has: page.locator('.badge-pending') }).first();
      await row.locator('form:has(input[value=approved]) button').click();
      await page.waitForSelector('#quick-review-status.is-ok');
      assert.equal(await count(page, 'pending'), pending - 1, target);
      assert.equal(await count(page, 'approved'), approved + 1, target);
      // The numbers agree with the stored leads after a reload.
      await page.reload();
      assert.equal(await count(page, 'pending'), pending - 1, target);
      await page.screenshot({ path: `${ARTIFACTS}/quick_review_counters_${target.startsWith('/jobs') ? 'job' : 'leads'}_${width}.png` });
      assert.deepEqual(errors, []);
      await close();
    }
  });
}

test('a lead absorbed by a merge offers no merge and links to the lead it was merged into', async () => {
  const { page, errors, close } = await openPage(WIDTHS[1366]);
  await page.goto(`${app.origin}/jobs/${jobId}?only_new=0`);
  const merge = page.locator('form[action^="/groups/"]').last();
  const primaryId = (await merge.getAttribute('action')).match(/\/groups\/(\d+)\/merge/)[1];
  await Promise.all([page.waitForNavigation(), merge.locator('button').click()]);
  await page.goto(`${app.origin}/leads/${primaryId}`);
  const notes = await page.inputValue('#review-notes');
  const absorbed = await page.$$eval('.merged-children li a', (links) => links.map((link) => link.getAttribute('href')));
  assert.ok(absorbed.length >= 1);

  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const view = await openPage(viewport);
    await view.page.goto(`${app.origin}${absorbed[0]}`);
    assert.equal(await view.page.locator('form[action^="/groups/"]').count(), 0, 'no merge that would turn it around');
    assert.equal(await view.page.getAttribute('.merged-into a', 'href'), `/leads/${primaryId}`);
    await view.page.screenshot({ path: `${ARTIFACTS}/lead_absorbed_${width}.png`, fullPage: true });
    const overflow = await view.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false);
    assert.deepEqual(view.errors, []);
    await view.close();
  }

  // Merging the same group again from the primary's page changes nothing.
  await Promise.all([page.waitForNavigation(), page.locator('form[action^="/groups/"] button').click()]);
  await page.goto(`${app.origin}/leads/${primaryId}`);
  assert.equal(await page.inputValue('#review-notes'), notes);
  // The job page keeps offering the group's primary, never an absorbed lead.
  await page.goto(`${app.origin}/jobs/${jobId}?only_new=0`);
  const offered = await page.$$eval('form[action^="/groups/"]', (forms) => forms.map((form) => form.getAttribute('action')));
  for (const href of absorbed) {
    const id = href.split('/').pop();
    assert.ok(!offered.includes(`/groups/${id}/merge`), `lead ${id} is absorbed`);
  }
  assert.deepEqual(errors, []);
  await close();
});

// The operator's road through the job pages in a real headless Chromium, against
// the real program and the fake sources: fill the home form, land on the job
// page, watch the sweep finish, see the points on the map, approve the visible
// leads with a phone. Screenshots go to tests/e2e/artifacts/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { launchChromium, startApp, startFakeSources, openLocalPage } from './support.mjs';

const ARTIFACTS = 'tests/e2e/artifacts';
const LAPTOP = { width: 1366, height: 900 };
const PHONE = { width: 390, height: 844 };

let sources;
let app;
let browser;

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  sources = await startFakeSources();
  app = await startApp({ ...sources.env(), JOB_WORKER_CONCURRENCY: '2' });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await sources?.stop();
});

// A page that never reaches the internet: map tiles are refused, so the map
// shows what it shows when the tile server is unreachable.
function openPage(viewport) {
  return openLocalPage(browser, { viewport, timezoneId: 'America/Argentina/Buenos_Aires' });
}

async function fillJobForm(page, { name, city, keywords }) {
  await page.fill('#job-name', name);
  await page.fill('#job-city', city);
  await page.fill('#job-latitude', '-32.9468');
  await page.fill('#job-longitude', '-60.6393');
  await page.fill('#job-radius', '5000');
  await page.fill('#job-max', '20');
  await page.fill('#job-keywords', keywords);
  // No website is fetched: the fake businesses have none.
  await page.uncheck('input[name=search_emails]');
  await page.uncheck('input[name=search_socials]');
}

test('a refused job form comes back with the message and the values typed', async () => {
  const { page, errors, close } = await openPage(LAPTOP);
  await page.goto(`${app.origin}/`);
  await fillJobForm(page, { name: 'Sin ciudad', city: '', keywords: 'dentista' });
  const [answer] = await Promise.all([page.waitForNavigation(), page.click('#job-form button[type=submit]')]);
  assert.equal(answer.status(), 422);
  assert.match(await page.textContent('#job-form-error'), /La ciudad es obligatoria/);
  assert.equal(await page.inputValue('#job-name'), 'Sin ciudad');
  assert.equal(await page.getAttribute('#job-city', 'aria-invalid'), 'true');
  await page.screenshot({ path: `${ARTIFACTS}/home_form_error.png`, fullPage: true });
  assert.deepEqual(errors, []);
  await close();
});

test('a job started from the home page runs to the end on its page', { timeout: 300_000 }, async () => {
  const { page, errors, close } = await openPage(LAPTOP);
  await page.goto(`${app.origin}/`);
  assert.equal(await page.textContent('h1'), 'Prospección de leads');
  await page.screenshot({ path: `${ARTIFACTS}/home_empty.png`, fullPage: true });

  await fillJobForm(page, { name: 'Dentistas de Rosario', city: 'Rosario', keywords: 'dentista' });
  await Promise.all([page.waitForURL(/\/jobs\/\d+$/), page.click('#job-form button[type=submit]')]);
  const jobPath = new URL(page.url()).pathname;

  // The page polls while the job runs and stops when it has finished.
  await page.waitForFunction(() => document.querySelector('#progress-percent')?.textContent === '100 %', null, {
    timeout: 240_000,
    polling: 500,
  });
  await page.waitForSelector('#job-finished:not([hidden])');
  assert.equal(await page.textContent('#job-status'), 'Completado');
  const steps = await page.locator('#timeline .timeline-item').count();
  assert.ok(steps >= 5, `the timeline shows ${steps} steps`);
  assert.match(await page.textContent('#timeline'), /Escaneo completado/);
  const width = await page.$eval('#job-progress .progress-bar', (bar) => bar.style.width);
  assert.equal(width, '100%');

  // Lead points are drawn on the map without any tile.
  // (Points near each other are drawn as one cluster.)
  const pointsOrClusters = '#job-map path.leaflet-interactive, #job-map .marker-cluster';
  await page.waitForSelector(pointsOrClusters, { state: 'attached' });
  const markers = await page.locator(pointsOrClusters).count();
  assert.ok(markers >= 1, `the map shows ${markers} points`);
  assert.ok(await page.isVisible('#map-note'), 'the note about the missing tiles is shown');
  assert.ok(Number(await page.textContent('[data-metric=total]')) >= markers);

  // Approve the newest leads that have a phone, through the live panel.
  const recentWithPhone = await page.$$eval('#recent-leads tr', (rows) =>
    rows.filter((row) => row.cells.length === 6 && row.cells[3].textContent.trim() !== '').length);
  assert.ok(recentWithPhone >= 1, 'some of the newest leads have a phone');
  await page.click('#approve-visible');
  await page.waitForFunction(() => /Se aprob/.test(document.querySelector('#approve-visible-result').textContent));
  const result = await page.textContent('#approve-visible-result');
  assert.ok(result === 'Se aprobó 1 lead.' || result === `Se aprobaron ${recentWithPhone} leads.`, result);
  await page.waitForFunction(
    () => [...document.querySelectorAll('#recent-leads tr')].every((row) => row.cells.length !== 6
      || row.cells[3].textContent.trim() === '' || row.cells[5].textContent.trim() === 'Aprobado'),
  );

  // The full lead table after a reload, then both screen widths.
  await page.click('#job-finished a');
  await page.waitForSelector('#lead-list li');
  await page.waitForSelector(pointsOrClusters, { state: 'attached' });
  assert.ok(await page.locator('#lead-list li').count() >= markers);
  await page.screenshot({ path: `${ARTIFACTS}/job_finished_laptop.png`, fullPage: true });
  await page.goto(`${app.origin}/`);
  assert.equal(await page.textContent('.jobs-table .badge'), 'Completado');
  await page.screenshot({ path: `${ARTIFACTS}/home_with_job_laptop.png`, fullPage: true });
  assert.deepEqual(errors, []);
  await close();

  const phone = await openPage(PHONE);
  await phone.page.goto(`${app.origin}${jobPath}`);
  await phone.page.waitForSelector('#job-map path.leaflet-interactive, #job-map .marker-cluster', { state: 'attached' });
  const overflow = await phone.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the job page is ${overflow}px wider than the phone`);
  await phone.page.screenshot({ path: `${ARTIFACTS}/job_finished_phone.png`, fullPage: true });
  await phone.page.goto(`${app.origin}/`);
  const homeOverflow = await phone.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(homeOverflow <= 0, `the home page is ${homeOverflow}px wider than the phone`);
  await phone.page.screenshot({ path: `${ARTIFACTS}/home_phone.png`, fullPage: true });
  assert.deepEqual(phone.errors, []);
  await phone.close();
});

// The company pages on MariaDB in a real headless Chromium, at laptop and phone
// width: a card says what its start will run and links every job of its search,
// a search without keywords says why it cannot start, the company job page shows
// its leads as cards on a phone, and an open job page starts the next batch once
// the batch has ended. Screenshots go to tests/e2e/artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { launchChromium, runMysql, startApp, testMysql as mysql } from './support.mjs';
import { checkPages } from './page_checks.mjs';

const ARTIFACTS = 'tests/e2e/artifacts';
const WIDTHS = { 1366: { width: 1366, height: 900 }, 390: { width: 390, height: 844 } };
const database = `glants_e2e_cards_${process.pid}`;
const sql = (statements, db = database) => runMysql(statements, db);
const scalar = (query) => execFileSync('mariadb', ['-h', mysql.host, '-P', mysql.port, '-u', mysql.user,
  `-p${mysql.password}`, '-N', '-B', database, '-e', query], { encoding: 'utf8' }).trim();

let app;
let browser;
let cookies;

function bcrypt(password) {
  const line = execFileSync('htpasswd', ['-nbBC', '10', 'admin', password], { encoding: 'utf8' });
  return line.trim().slice(line.indexOf(':') + 1);
}

before(async () => {
  if (!mysql.host) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  sql(`CREATE DATABASE ${database} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;`, 'mysql');
  sql(`CREATE TABLE usuarios (id INT PRIMARY KEY, nombre VARCHAR(120), mail VARCHAR(190), pass VARCHAR(255),
         rango INT, empresa VARCHAR(64));
       CREATE TABLE empresas (idface VARCHAR(64), nombre VARCHAR(190));
       INSERT INTO empresas VALUES ('E2E', 'Clínica Sonrisas');
       INSERT INTO usuarios VALUES (1, 'Ana Pérez', 'ana@sonrisas.com.ar', '${bcrypt('clave')}', 95, 'E2E');`);
  // Nothing outside is reached: a started job fails at once on these addresses.
  app = await startApp({
    DB_HOST: mysql.host, DB_PORT: mysql.port, DB_NAME: database, DB_USER: mysql.user, DB_PASS: mysql.password,
    DATABASE_URL: undefined, JOB_WORKER_CONCURRENCY: '1',
    GLANTS_PA_BASE_URL: 'http://127.0.0.1:9', GLANTS_NOMINATIM_URL: 'http://127.0.0.1:9',
    GLANTS_OVERPASS_URLS: 'http://127.0.0.1:9', GLANTS_MAPS_ORIGIN: 'http://127.0.0.1:9',
    GOOGLE_MAPS_BROWSER_PATH: '/nonexistent/browser',
  });
  sql(`INSERT INTO glants_empresas_busquedas (id, empresa_id, nombre, provincia, ciudades_json, usar_toda_provincia,
         keywords_json, frecuencia, dia_semana, hora_programada, radio_metros, max_resultados_keyword, solo_nuevos,
         activo, last_run_status, created_at, updated_at)
       VALUES (1, 'E2E', 'Dentistas', 'Santa Fe', '["Rosario", "Funes", "Roldan", "Perez"]', 0, '["dentista"]',
               'weekly', 'monday', '14:30:00', 0, 100, 0, 1, 'completed', NOW(), NOW()),
              (2, 'E2E', 'Sin palabras', 'Santa Fe', '["Rosario"]', 0, '[]', 'manual', NULL, NULL, 10000, 500, 0, 1,
               NULL, NOW(), NOW() - INTERVAL 1 HOUR);`);
  const job = (city, status, raw) => `('Dentistas - ${city}', 'city', '${city}, Santa Fe, Argentina', 10000,
    '["dentista"]', 1, 1, 100, '${status}', 100, 'Listo', 'company_search', 1, 1, ${raw}, ${raw}, 0, ${raw}, 0,
    '[]', '{}', 1, 'E2E', '${city}', NOW(), NOW())`;
  sql(`INSERT INTO glants_jobs (name, zone_mode, city, radius_meters, keywords_json, search_emails, search_socials,
         max_results_per_keyword, status, progress_percent, progress_message, source_scope, processed_keywords,
         total_keywords, total_raw, total_processed, total_duplicates, total_review_pending, cancel_requested,
         scan_events_json, resume_state_json, company_search_id, company_id, source_city, created_at, updated_at)
       VALUES ${job('Rosario', 'completed', 4)}, ${job('Funes', 'running', 2)};
       INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, phone, normalized_phone, city,
         category_group, score, matched_keywords_json, created_at, updated_at)
       SELECT 1, 'pending', 'dentista', CONCAT('Consultorio Odontológico del Centro Número ', n), CONCAT('consultorio ', n),
              CONCAT('+54 341 555-010', n), CONCAT('54341555010', n), 'Rosario', 'salud', 60 + n, '[]', NOW(), NOW()
       FROM (SELECT 1 n UNION SELECT 2 UNION SELECT 3) k;`);
  browser = await launchChromium();
  const page = await browser.newPage();
  await page.goto(`${app.origin}/empresa/login`);
  await page.fill('#login-email', 'ana@sonrisas.com.ar');
  await page.fill('#login-password', 'clave');
  await Promise.all([page.waitForURL(`${app.origin}/empresa`), page.click('button[type=submit]')]);
  cookies = await page.context().cookies();
  await page.close();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  if (mysql.host) sql(`DROP DATABASE IF EXISTS ${database};`, 'mysql');
});

async function openPage(viewport) {
  const context = await browser.newContext({ viewport, locale: 'es-AR' });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  await context.addCookies(cookies);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  return { page, errors, close: () => context.close() };
}

const skip = !mysql.host && 'no MariaDB test server configured';

for (const [width, viewport] of Object.entries(WIDTHS)) {
  test(`the cards show what will run and every job of the search at ${width} px`, { skip }, async () => {
    const { page, errors, close } = await openPage(viewport);
    await page.goto(`${app.origin}/empresa`);
    const card = page.locator('.search-card[data-search-id="1"]');
    const meta = await card.locator('.search-meta').textContent();
    assert.match(meta, /Semanal, los lunes a las 09:00/);
    assert.match(meta, /radio 10 km · hasta 100 resultados por palabra/);
    await card.locator('.search-jobs summary').click();
    const links = await card.locator('.search-job-list a').evaluateAll((all) => all.map((a) => [a.textContent, a.getAttribute('href')]));
    assert.deepEqual(links.map((link) => link[0]).sort(), ['Funes', 'Rosario']);
    const blocked = page.locator('.search-card[data-search-id="2"]');
    assert.match(await blocked.textContent(), /No tiene palabras clave/);
    assert.equal(await blocked.locator('.start-form').count(), 0);
    assert.match(await blocked.locator('.search-meta').textContent(), /hasta 120 resultados por palabra/);
    assert.match(await blocked.locator('.city-progress').textContent(), /^\s*0 de 1 ciudad cubierta\s*1 pendiente\s*$/);
    assert.doesNotMatch(await page.textContent('main'), /\bjobs?\b/i, 'one word for a search');
    // One name for one figure: the results that repeated a known lead are «Repetidos» on every company page.
    assert.deepEqual(await page.$$eval('.stats .stat-label', (labels) => labels.map((l) => l.textContent)),
      ['Búsquedas', 'Búsquedas en curso', 'Búsquedas en cola', 'Ciudades pendientes', 'Prospectos nuevos', 'Repetidos']);
    assert.deepEqual(await card.locator('.search-figures dt').allTextContents(), ['Nuevos', 'Encontrados', 'Repetidos']);
    await page.screenshot({ path: `${ARTIFACTS}/empresa_cards_${width}.png`, fullPage: true });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false);
    assert.deepEqual(errors, []);
    await close();
  });

  test(`the company job page keeps its review buttons in reach at ${width} px`, { skip }, async () => {
    const { page, errors, close } = await openPage(viewport);
    await page.goto(`${app.origin}/empresa/jobs/1?only_new=0`);
    const approve = page.locator('#lead-list button:has-text("Aprobar")').first();
    const discard = page.locator('#lead-list button:has-text("Descartar")').first();
    for (const button of [approve, discard]) {
      const box = await button.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= viewport.width, `${JSON.stringify(box)} within ${viewport.width}`);
    }
    await page.screenshot({ path: `${ARTIFACTS}/empresa_job_leads_${width}.png`, fullPage: true });
    assert.deepEqual(errors, []);
    await close();
  });
}

test('the company job page shows its phones as dialled and says what its figures count', { skip }, async () => {
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const { page, errors, close } = await openPage(viewport);
    await page.goto(`${app.origin}/empresa/jobs/1`);
    await page.waitForSelector('#lead-list.is-virtual');
    const dialled = await page.$$eval('#lead-list a[href^="tel:"]', (links) => links.map((a) => [a.textContent, a.getAttribute('href')]));
    assert.deepEqual(dialled.sort(), [1, 2, 3].map((n) => [`+54 341 555-010${n}`, `tel:+54341555010${n}`]));
    assert.deepEqual(await page.$$eval('#lead-list .lead-contacts .badge-neutral', (badges) => badges.map((b) => b.textContent)),
      ['fijo', 'fijo', 'fijo']);
    assert.equal(await page.textContent('#list-title'), 'Leads (3)');
    assert.equal(await page.textContent('#leads-count-note'), '3 leads guardados de esta búsqueda con estos filtros'
      + ' («Solo nuevos» deja afuera los que ya estaban en el banco). «Nuevos» (4) cuenta los comercios distintos que'
      + ' trajeron las fuentes, también los que ya estaban en el banco y no se guardaron otra vez.');
    assert.ok(await page.isHidden('#progress-counts-note'), 'the message "Listo" counts nothing');
    // The sweep's closing message counts results of the sources: the note beside it names the figures it matches.
    sql("UPDATE glants_jobs SET progress_message = 'Escaneo completado: 4 nuevos, 0 ya estaban en el banco' WHERE id = 1;");
    await page.reload();
    assert.match(await page.textContent('#progress-counts-note'), /\(la cifra «Nuevos»\).*\(la cifra «Repetidos»\)/);
    sql("UPDATE glants_jobs SET progress_message = 'Listo' WHERE id = 1;");
    await page.screenshot({ path: `${ARTIFACTS}/empresa_job_phones_${width}.png`, fullPage: true });
    assert.deepEqual(errors, []);
    await close();
  }
});

test('the company dashboard and job page pass the Nu HTML Checker and axe-core at both widths', { skip, timeout: 120_000 }, async () => {
  const found = await checkPages({
    origin: app.origin, pages: { empresa: '/empresa', empresa_job: '/empresa/jobs/1?only_new=0' }, widths: WIDTHS, openPage,
    headers: { Cookie: cookies.map((c) => `${c.name}=${c.value}`).join('; ') }, artifacts: ARTIFACTS,
  });
  assert.deepEqual(found, { axe: {}, wider: {}, scriptErrors: {}, html: {} },
    'axe-core violations of serious or critical impact, pages wider than the screen, script errors, Nu HTML Checker errors');
});

for (const [width, viewport] of Object.entries(WIDTHS)) {
  test(`the scheduled page shows each next run as the schedule reads it at ${width} px`, { skip }, async () => {
    const context = await browser.newContext({ viewport, locale: 'es-AR' });  // the operator: no company session
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`${app.origin}/scheduled?search_id=1`);
    const manual = page.locator('tr[data-search-id="2"]');
    assert.match(await manual.textContent(), /Manual/);
    assert.match(await page.locator('tr[data-search-id="1"]').textContent(), /Semanal, los lunes a las 09:00/);
    assert.match(await page.textContent('#selected-search'), /automático: 3 por tanda/);
    await page.screenshot({ path: `${ARTIFACTS}/scheduled_${width}.png`, fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('an open company job page starts the next batch once the batch has ended', { skip, timeout: 60000 }, async () => {
  const { page, close } = await openPage(WIDTHS[1366]);
  await page.goto(`${app.origin}/empresa/jobs/2`);
  // The running city ends (as a worker would record it): the batch is over, cities remain.
  sql(`UPDATE glants_jobs SET status = 'completed', progress_percent = 100 WHERE id = 2;
       UPDATE glants_empresas_busquedas SET last_run_status = 'completed', last_job_id = 2 WHERE id = 1;`);
  await page.waitForURL((url) => /\/empresa\/jobs\/\d+$/.test(url.pathname) && !/\/jobs\/(1|2)$/.test(url.pathname),
    { timeout: 45000 });
  const started = Number(page.url().split('/').pop());
  assert.equal(scalar(`SELECT source_city FROM glants_jobs WHERE id = ${started}`), 'Roldan');
  await close();
});

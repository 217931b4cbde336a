// The company administrator's road in a real headless Chromium, against the
// real program on MariaDB (with the CRM's user and company tables) and the
// fake sources: log in, see the dashboard, start a saved search, follow its job
// to the end, watch the dashboard start the next batch by itself, log out.
// Client mode sends the operator pages to the login. Screenshots go to
// tests/e2e/artifacts/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { launchChromium, runMysql, startApp, startFakeSources, testMysql as mysql, watchPageErrors } from './support.mjs';

const ARTIFACTS = 'tests/e2e/artifacts';
const LAPTOP = { width: 1366, height: 900 };
const PHONE = { width: 390, height: 844 };
const database = `glants_e2e_${process.pid}`;

const sql = (statements, db = database) => runMysql(statements, db);

function bcrypt(password) {
  const line = execFileSync('htpasswd', ['-nbBC', '10', 'admin', password], { encoding: 'utf8' });
  return line.trim().slice(line.indexOf(':') + 1);
}

let sources;
let app;
let browser;

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await sources?.stop();
  if (mysql.host) sql(`DROP DATABASE IF EXISTS ${database};`, 'mysql');
});

// Script failures and refusals of the content policy on any page opened.
const pageErrors = [];

async function openPage(viewport) {
  const context = await browser.newContext({ viewport, locale: 'es-AR' });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  const page = await context.newPage();
  watchPageErrors(page, pageErrors);
  return page;
}

test('a company administrator logs in, starts a search, follows it and the next batch starts by itself',
  { skip: !mysql.host && 'no MariaDB test server configured', timeout: 300000 }, async () => {
    sql(`CREATE DATABASE ${database} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;`, 'mysql');
    sql(`CREATE TABLE usuarios (id INT PRIMARY KEY, nombre VARCHAR(120), mail VARCHAR(190), pass VARCHAR(255),
           rango INT, empresa VARCHAR(64));
         CREATE TABLE empresas (idface VARCHAR(64), nombre VARCHAR(190));
         INSERT INTO empresas VALUES ('E2E', 'Clínica Sonrisas');
         INSERT INTO usuarios VALUES (1, 'Ana Pérez', 'ana@sonrisas.com.ar', '${bcrypt('clave segura')}', 95, 'E2E');`);
    sources = await startFakeSources();
    app = await startApp({
      ...sources.env(),
      DB_HOST: mysql.host, DB_PORT: mysql.port, DB_NAME: database, DB_USER: mysql.user, DB_PASS: mysql.password,
      JOB_WORKER_CONCURRENCY: '1',
    });
    // The CRM saves the search: one keyword with a high cap, so every batch takes one city.
    sql(`INSERT INTO glants_empresas_busquedas (empresa_id, nombre, provincia, ciudades_json, usar_toda_provincia,
           keywords_json, frecuencia, radio_metros, max_resultados_keyword, solo_nuevos, activo, created_at, updated_at)
         VALUES ('E2E', 'Dentistas', 'Santa Fe', '["Rosario", "Funes"]', 0, '["dentista"]', 'manual', 10000, 200, 0, 1,
                 NOW(), NOW());`);

    const page = await openPage(LAPTOP);
    const login = await page.goto(`${app.origin}/empresa`);
    assert.equal(new URL(login.url()).pathname, '/empresa/login');
    await page.fill('#login-email', 'ana@sonrisas.com.ar');
    await page.fill('#login-password', 'otra');
    await page.click('button[type=submit]');
    assert.match(await page.textContent('.alert-error'), /No pude validar ese usuario o no tiene rango admin\./);
    await page.fill('#login-password', '  clave segura ');
    await page.click('button[type=submit]');
    await page.waitForURL(`${app.origin}/empresa`);
    assert.equal(await page.textContent('h1'), 'Clínica Sonrisas');
    assert.match(await page.textContent('.search-card'), /Todavia no arranco esta programacion\./);
    assert.match(await page.textContent('.search-card'), /0 de 2 ciudades cubiertas/);
    await page.screenshot({ path: `${ARTIFACTS}/empresa_dashboard.png`, fullPage: true });
    const phone = await openPage(PHONE);
    await phone.context().addCookies(await page.context().cookies());
    await phone.goto(`${app.origin}/empresa`);
    await phone.screenshot({ path: `${ARTIFACTS}/empresa_dashboard_phone.png`, fullPage: true });

    // Starting the search opens the job of its first city; the dashboard stays open in a second tab.
    await page.click('.start-form button');
    await page.waitForURL(/\/empresa\/jobs\/\d+$/);
    const firstJob = page.url();
    assert.match(await page.textContent('h1'), /Dentistas - Rosario/);
    const dashboard = await page.context().newPage();
    await dashboard.goto(`${app.origin}/empresa`);
    await page.waitForSelector('#job-status.badge-completed, #job-status.badge-failed', { timeout: 240000 });
    await page.screenshot({ path: `${ARTIFACTS}/empresa_job.png`, fullPage: true });
    // The open job page moves on to the next batch's job by itself once this one ended:
    // the first job's own answer says how it ended.
    const firstJobId = firstJob.match(/\/(\d+)$/)[1];
    const firstLive = await page.request.get(`${app.origin}/api/empresa/jobs/${firstJobId}/live`);
    assert.equal(firstLive.status(), 200);
    assert.equal((await firstLive.json()).job.status, 'completed');
    await phone.goto(firstJob);
    await phone.screenshot({ path: `${ARTIFACTS}/empresa_job_phone.png`, fullPage: true });

    // The open dashboard saw the batch end and started the next city on its own.
    await dashboard.waitForFunction(() => /Última ciudad buscada: Funes/.test(document.body.textContent), null, { timeout: 60000 });
    // The open job page follows the batch as well, so Funes may be done by now.
    assert.match(await dashboard.textContent('.search-card'), /[12] de 2 ciudades cubiertas/);
    await dashboard.screenshot({ path: `${ARTIFACTS}/empresa_dashboard_next_batch.png`, fullPage: true });

    // Leads of the company's job can be reviewed from its page.
    const approve = page.locator('#lead-list form:has(input[value=approved]) button').first();
    if (await approve.count()) {
      await approve.click();
      await page.waitForSelector('#lead-list .badge-approved');
      await page.waitForSelector('#quick-review-status.is-ok');
    }

    await page.click('.nav-logout');
    await page.waitForURL(`${app.origin}/empresa/login`);
    const again = await page.goto(`${app.origin}/empresa`);
    assert.equal(new URL(again.url()).pathname, '/empresa/login');
    // Logged out, the operator's scheduled page shows the company's search with its jobs.
    await page.goto(`${app.origin}/scheduled`);
    assert.match(await page.textContent('.scheduled-table'), /Clínica Sonrisas/);
    assert.match(await page.textContent('#selected-search'), /Rosario/);
    await page.screenshot({ path: `${ARTIFACTS}/scheduled.png`, fullPage: true });
    const operatorPhone = await openPage(PHONE);
    await operatorPhone.goto(`${app.origin}/scheduled`);
    await operatorPhone.screenshot({ path: `${ARTIFACTS}/scheduled_phone.png`, fullPage: true });
    await operatorPhone.context().close();
    await page.context().close();
    await phone.context().close();
    assert.deepEqual(pageErrors, []);
  });

test('in client mode the operator pages send the browser to the company login', async () => {
  const client = await startApp({ ENTERPRISE_CLIENT_MODE: '1', DB_HOST: undefined, DATABASE_URL: undefined });
  try {
    const page = await openPage(LAPTOP);
    for (const target of ['/', '/leads', '/scheduled']) {
      await page.goto(`${client.origin}${target}`);
      assert.equal(new URL(page.url()).pathname, '/empresa/login', target);
    }
    const api = await fetch(`${client.origin}/api/jobs/1/live`);
    assert.equal(api.status, 403);
    assert.deepEqual(await api.json(), { ok: false, error: 'empresa_scope_forbidden' });
    // On the local file there are no CRM tables: the login says so instead of failing.
    await page.goto(`${client.origin}/empresa/login`);
    await page.fill('#login-email', 'ana@sonrisas.com.ar');
    await page.fill('#login-password', 'x');
    await page.click('button[type=submit]');
    assert.match(await page.textContent('.alert-error'), /necesita la base de datos del CRM o el puente seguro/);
    await page.screenshot({ path: `${ARTIFACTS}/empresa_login_sin_crm.png` });
    await page.context().close();
  } finally {
    await client.stop();
  }
});

// The pages read as a tool for a Spanish-speaking seller: stored codes shown as
// words, and every page passes the Nu HTML Checker and axe-core at a laptop's
// and a phone's width. Rows go in by SQL so that each page shows every case.
// Screenshots go to tests/e2e/artifacts/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchChromium, openLocalPage, startApp, watchPageErrors } from './support.mjs';
import { checkPages, seriousAxeViolations } from './page_checks.mjs';

const ARTIFACTS = 'tests/e2e/artifacts';
const WIDTHS = { laptop: { width: 1366, height: 900 }, phone: { width: 390, height: 844 } };
const LONG_EMAIL = `${'ventas.sucursal.centro'.repeat(13)}@consultorio-dental-ejemplo.com.ar`;
const LONG_NAME = 'Consultorio Odontológico Integral de la Familia Fernández y Asociados Sucursal Centro';

const quote = (text) => (text === null || text === undefined ? 'NULL' : `'${String(text).replaceAll("'", "''")}'`);
function insert(table, row) {
  const names = Object.keys(row);
  const values = names.map((name) => (typeof row[name] === 'number' ? String(row[name]) : row[name]?.sql ?? quote(row[name])));
  return `INSERT INTO ${table} (${names.join(', ')}, created_at, updated_at) VALUES (${values.join(', ')}, `
    + "'2026-12-19 03:43:00', '2026-12-19 03:43:00');\n";
}
const job = (name, overrides = {}) => insert('glants_jobs', {
  name, zone_mode: 'city', city: 'Rosario', latitude: -32.95, longitude: -60.66, radius_meters: 5000,
  keywords_json: JSON.stringify(['dentista']), search_emails: 0, search_socials: 0, max_results_per_keyword: 20,
  status: 'completed', progress_percent: 100, progress_message: 'Escaneo completado', source_scope: 'paginas_amarillas',
  processed_keywords: 1, total_keywords: 1, total_raw: 4, total_processed: 4, total_duplicates: 1,
  total_review_pending: 4, cancel_requested: 0, scan_events_json: '[]', resume_state_json: '{}', ...overrides,
});
const JOB = (name) => ({ sql: `(SELECT id FROM glants_jobs WHERE name = ${quote(name)})` });
const lead = (jobName, name, overrides = {}) => insert('glants', {
  job_id: JOB(jobName), review_status: 'pending', duplicate_group_key: `name:${name}`, duplicate_reason: 'initial_dedupe',
  source_keyword: 'dentista', name, normalized_name: name.toLowerCase(), category_text: 'Dentista',
  category_group: 'odontologia', primary_type: 'pa_listing', phone: '543415550101', normalized_phone: '543415550101',
  address: 'Córdoba 1234', city: 'Rosario', province: 'Santa Fe', country: 'Argentina', latitude: -32.95,
  longitude: -60.66, matched_keywords_json: JSON.stringify(['dentista']), score: 50, ...overrides,
});

function seed() {
  let sql = job('Dentistas de ayer');
  sql += lead('Dentistas de ayer', 'Sonrisas del Parque');
  sql += job('Dentistas de Rosario', { progress_message: 'Escaneo completado: 4 nuevos, 1 ya estaban en el banco' });
  sql += lead('Dentistas de Rosario', 'Clínica Dental Maps', {
    primary_type: 'google_maps_web', maps_url: 'https://www.google.com/maps/place/?q=place_id:abc',
    google_place_id: 'abc', business_status: 'OPERATIONAL', rating: 4.5, review_count: 31, phone: '5493415550101',
    duplicate_group_key: 'place:abc', score: 90,
  });
  sql += lead('Dentistas de Rosario', LONG_NAME, {
    maps_url: 'https://www.paginasamarillas.com.ar/fichas/consultorio_123', email: LONG_EMAIL,
    address: `Avenida${'Pellegrini'.repeat(12)} 1234`, category_group: 'gastronomia', duplicate_group_key: 'place:abc',
    normalized_phone: '543415550102', phone: '543415550102',
  });
  sql += lead('Dentistas de Rosario', 'Sonrisas del Parque', {
    primary_type: 'osm_listing', maps_url: 'https://www.openstreetmap.org/node/1', duplicate_scope: 'historical',
    duplicate_reason: 'historical_phone', duplicate_group_key: 'phone:543415550101',
    duplicate_reference_lead_id: { sql: "(SELECT min(id) FROM glants WHERE name = 'Sonrisas del Parque')" },
  });
  sql += job('Búsqueda en curso', { status: 'running', progress_percent: 40, progress_message: 'Buscando dentista' });
  sql += insert('glants_empresas_busquedas', {
    empresa_id: 'E1', nombre: 'Odontólogos del litoral', provincia: 'Santa Fe', ciudades_json: '["Rosario"]',
    usar_toda_provincia: 0, keywords_json: '["dentista"]', frecuencia: 'manual', radio_metros: 10000,
    max_resultados_keyword: 20, solo_nuevos: 1, activo: 1,
  });
  return sql;
}

let app;
let browser;
let ids;

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  // The program writes dates on the local clock of its machine.
  app = await startApp({ TZ: 'America/Argentina/Buenos_Aires' });
  const database = path.join(app.base, 'data', 'glants.db');
  execFileSync('sqlite3', [database], { input: `.timeout 30000\nBEGIN;\n${seed()}COMMIT;\n`, encoding: 'utf8' });
  const rows = execFileSync('sqlite3', [database, "SELECT name || '|' || id FROM glants_jobs UNION ALL SELECT name || '|' || id FROM glants"],
    { encoding: 'utf8' }).trim().split('\n').map((line) => line.split('|'));
  ids = Object.fromEntries(rows);  // the newest row of a name wins
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

function openPage(viewport) {
  return openLocalPage(browser, { viewport, timezoneId: 'America/Argentina/Buenos_Aires' });
}

test('stored codes read as words on every page, at both widths', async () => {
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const { page, errors, close } = await openPage(viewport);
    const jobId = ids['Dentistas de Rosario'];

    await page.goto(`${app.origin}/jobs/${jobId}`);
    assert.deepEqual(await page.$$eval('#f-category option', (options) => options.map((o) => o.textContent)),
      ['Todas', 'Gastronomía', 'Odontología']);
    assert.equal(await page.locator('#lead-list li', { hasText: 'Clínica Dental Maps' }).locator('span').nth(1).textContent(),
      'Odontología');
    await page.waitForFunction(() => document.querySelector('#recent-leads td:nth-child(2)')?.textContent === 'Odontología');

    await page.goto(`${app.origin}/leads/${ids['Clínica Dental Maps']}`);
    const fields = await page.textContent('.lead-fields');
    assert.match(fields, /Fuente\s*Google Maps/);
    assert.match(fields, /Estado comercial\s*Abierto/);
    assert.doesNotMatch(fields, /OPERATIONAL|google_maps_web|odontologia/);
    assert.equal(await page.locator('.lead-links a', { hasText: 'Google Maps' }).count(), 1);

    await page.goto(`${app.origin}/leads/${ids[LONG_NAME]}`);
    assert.deepEqual(await page.$$eval('.lead-links a', (links) => links.map((a) => a.textContent)),
      ['Ficha en Páginas Amarillas']);
    assert.match(await page.textContent('.lead-fields'), /Fuente\s*Páginas Amarillas/);

    await page.goto(`${app.origin}/leads/${ids['Sonrisas del Parque']}`);
    const duplicate = await page.textContent('main');
    assert.match(duplicate, /Mismo teléfono que un lead del banco/);
    assert.match(duplicate, /Ya estaba en el banco/);
    assert.doesNotMatch(duplicate, /historical_phone/);
    assert.deepEqual(await page.$$eval('.lead-links a', (links) => links.map((a) => a.textContent)), ['Ver en OpenStreetMap']);

    await page.goto(`${app.origin}/leads?only_new=0`);
    assert.ok((await page.$$eval('.bar-label', (bars) => bars.map((bar) => bar.textContent))).includes('Odontología'));
    await page.goto(`${app.origin}/taxonomy`);
    assert.match(await page.textContent('.taxonomy-group-title >> nth=0'), /^Automotor/);
    await page.goto(`${app.origin}/`);
    assert.ok((await page.$$eval('.keyword-hints .chip', (chips) => chips.map((chip) => chip.textContent))).includes('Gastronomía'));
    assert.deepEqual(errors, [], width);
    await close();
  }
});

// Every operator page, the login and the pages of a missing job, lead or route.
function pagePaths() {
  return {
    home: '/',
    job: `/jobs/${ids['Dentistas de Rosario']}`,
    leads: '/leads?only_new=0',
    lead_maps: `/leads/${ids['Clínica Dental Maps']}`,
    lead_long: `/leads/${ids[LONG_NAME]}`,
    lead_duplicate: `/leads/${ids['Sonrisas del Parque']}`,
    taxonomy: '/taxonomy',
    scheduled: '/scheduled',
    empresa_login: '/empresa/login',
    missing_job: '/jobs/999999',
    missing_route: '/no/existe',
  };
}

test('every page passes the Nu HTML Checker and axe-core at both widths', { timeout: 300_000 }, async () => {
  const found = await checkPages({ origin: app.origin, pages: pagePaths(), widths: WIDTHS, openPage, artifacts: ARTIFACTS });
  assert.deepEqual(found, { axe: {}, wider: {}, scriptErrors: {}, html: {} },
    'axe-core violations of serious or critical impact, pages wider than the screen, script errors, Nu HTML Checker errors');
});

test('a browser that reaches a missing job, lead or route gets a page with a way back; API callers the JSON', async () => {
  const cases = [
    { path: '/jobs/999999', status: 404, words: /No encontramos esa búsqueda/, detail: 'Job no encontrado' },
    { path: '/leads/999999', status: 404, words: /No encontramos ese lead/, detail: 'Lead no encontrado' },
    { path: '/no/existe', status: 404, words: /No existe ninguna página/, detail: 'Not Found' },
    { path: '/jobs/abc', status: 422, words: /La dirección no es válida/ },
  ];
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const { page, errors, close } = await openPage(viewport);
    for (const { path: pathname, status, words } of cases) {
      const answer = await page.goto(`${app.origin}${pathname}`);
      assert.equal(answer.status(), status, pathname);
      assert.match(await page.textContent('main'), words, pathname);
      assert.equal(await page.getAttribute('main a.btn-primary', 'href'), '/', pathname);
      assert.equal(await page.getAttribute('html', 'lang'), 'es');
      assert.match(await page.title(), /· Korvandelo Glants$/);
    }
    await page.goto(`${app.origin}/leads/999999`);
    await page.screenshot({ path: `${ARTIFACTS}/error_missing_lead_${width}.png`, fullPage: true });
    assert.deepEqual(errors, [], width);
    await close();
  }
  for (const { path: pathname, status, detail } of cases.filter((c) => c.detail)) {
    const answer = await fetch(`${app.origin}${pathname}`, { headers: { Accept: 'application/json' } });
    assert.equal(answer.status, status);
    assert.deepEqual(await answer.json(), { detail });
  }
  const live = await fetch(`${app.origin}/api/jobs/999999/live`, { headers: { Accept: 'text/html' } });
  assert.deepEqual(await live.json(), { detail: 'Job no encontrado' });
  const icon = await fetch(`${app.origin}/static/favicon.svg`);
  assert.equal(icon.status, 200);
  assert.match(icon.headers.get('content-type'), /image\/svg\+xml/);
});

test('a running job shows its progress in the tab title and notifies when it completes, if asked', async () => {
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const { page, errors, close } = await openPage(viewport);
    // The browser's notifications, recorded instead of shown.
    await page.addInitScript(() => {
      window.__notifications = [];
      window.Notification = class {
        constructor(title, options) { window.__notifications.push({ title, body: options && options.body }); }
        static requestPermission() { window.Notification.permission = 'granted'; return Promise.resolve('granted'); }
      };
      window.Notification.permission = 'default';
    });
    const jobId = ids['Búsqueda en curso'];
    const database = path.join(app.base, 'data', 'glants.db');
    execFileSync('sqlite3', [database, `UPDATE glants_jobs SET status = 'running', progress_percent = 40 WHERE id = ${jobId}`]);
    await page.goto(`${app.origin}/jobs/${jobId}`);
    await page.waitForFunction(() => document.title.startsWith('40 % · '));
    await page.click('#notify-toggle');
    await page.waitForFunction(() => /Te avisamos/.test(document.querySelector('#notify-state').textContent));
    assert.ok(await page.isHidden('#notify-toggle'));
    await page.screenshot({ path: `${ARTIFACTS}/job_running_notify_${width}.png`, fullPage: true });
    execFileSync('sqlite3', [database, `UPDATE glants_jobs SET status = 'completed', progress_percent = 100 WHERE id = ${jobId}`]);
    await page.waitForFunction(() => document.title.startsWith('Terminada · '), null, { timeout: 15_000 });
    assert.deepEqual(await page.evaluate(() => window.__notifications),
      [{ title: 'Terminó la búsqueda «Búsqueda en curso»', body: 'Ya podés revisar sus leads.' }]);
    assert.deepEqual(errors, [], width);
    await close();
  }
});

test('one word for a search, one date format on the local clock, counts in the right number', async () => {
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const { page, errors, close } = await openPage(viewport);
    await page.goto(`${app.origin}/leads/${ids['Clínica Dental Maps']}`);
    const fields = await page.textContent('.lead-fields');
    assert.match(fields, /Creado\s*19\/12\/2026 00:43/);  // stored 03:43 UTC
    assert.doesNotMatch(fields, /UTC/);
    assert.equal(await page.textContent('.page-header a[href^="/jobs/"]'), `Búsqueda #${ids['Dentistas de Rosario']}`);
    await page.goto(`${app.origin}/jobs/${ids['Dentistas de Rosario']}`);
    assert.match(await page.textContent('.page-header .subtitle'), /creada el 19\/12\/2026 00:43/);
    assert.match(await page.title(), /^Dentistas de Rosario · Búsqueda #\d+ · Korvandelo Glants$/);
    await page.goto(`${app.origin}/leads?search=Maps`);
    assert.equal(await page.textContent('#list-title'), '1 lead');
    await page.goto(`${app.origin}/leads?search=nadie`);
    assert.equal(await page.textContent('#list-title'), '0 leads');
    await page.goto(`${app.origin}/`);
    assert.match(await page.textContent('.jobs-table'), /19\/12\/2026 00:43/);
    const words = await page.textContent('main');
    assert.doesNotMatch(words, /\b(job|jobs|trabajo|keyword)\b/i);
    assert.deepEqual(errors, [], width);
    await close();
  }
});

test('a refused job form lists every problem beside its field by label; a decimal comma is accepted', async () => {
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const { page, errors, close } = await openPage(viewport);
    await page.goto(`${app.origin}/`);
    await page.fill('#job-name', 'a');
    await page.fill('#job-city', '');
    await page.fill('#job-latitude', '-32,95');
    await page.fill('#job-radius', 'cinco');
    await page.fill('#job-keywords', 'x');
    const [answer] = await Promise.all([page.waitForNavigation(), page.click('#job-form button[type=submit]')]);
    assert.equal(answer.status(), 422);
    const listed = await page.$$eval('#job-form-error li', (items) => items.map((item) => item.textContent));
    assert.equal(listed.length, 4, listed.join(' | '));
    assert.match(listed.join(' | '), /Palabras clave debe tener al menos 2 caracteres/);
    assert.doesNotMatch(listed.join(' | '), /keywords_raw|zone_mode|radius_meters/);
    for (const id of ['job-name', 'job-city', 'job-radius', 'job-keywords']) {
      const described = await page.getAttribute(`#${id}`, 'aria-describedby');
      assert.equal(described, `${id}-error`);
      assert.ok(await page.isVisible(`#${described}`), `${id} has its message beside it`);
      assert.equal(await page.getAttribute(`#${id}`, 'aria-invalid'), 'true');
    }
    // The latitude with a comma is no problem, and a link of the list takes the focus to its field.
    assert.equal(await page.getAttribute('#job-latitude', 'aria-invalid'), null);
    await page.click('#job-form-error a[href="#job-keywords"]');
    assert.deepEqual(await seriousAxeViolations(page), []);
    await page.screenshot({ path: `${ARTIFACTS}/home_form_problems_${width}.png`, fullPage: true });
    assert.deepEqual(errors, [], width);
    await close();
  }
});

test('the taxonomy and review forms list every problem beside its field by label and keep what was typed', async () => {
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const { page, errors, close } = await openPage(viewport);
    await page.goto(`${app.origin}/taxonomy`);
    await page.fill('#alias', '¡¿?!');
    await page.fill('#category_group', '???');
    let [answer] = await Promise.all([page.waitForNavigation(), page.click('.taxonomy-add button[type=submit]')]);
    assert.equal(answer.status(), 422);
    assert.deepEqual(await page.$$eval('#alias-form-error li', (items) => items.map((item) => item.textContent)), [
      'Alias queda vacío al guardarlo: escribí letras o números',
      'Grupo queda vacío al guardarlo: escribí letras o números',
    ]);
    for (const [id, described] of [['alias', 'alias-error alias-hint'], ['category_group', 'category-group-error']]) {
      assert.equal(await page.getAttribute(`#${id}`, 'aria-describedby'), described);
      assert.equal(await page.getAttribute(`#${id}`, 'aria-invalid'), 'true');
      assert.ok(await page.isVisible(`#${described.split(' ')[0]}`), `${id} has its message beside it`);
    }
    assert.equal(await page.inputValue('#alias'), '¡¿?!');
    assert.deepEqual(await seriousAxeViolations(page), []);
    await page.screenshot({ path: `${ARTIFACTS}/taxonomy_form_problems_${width}.png`, fullPage: true });

    // The review form: a status outside the list and notes over their length, both at once.
    await page.goto(`${app.origin}/leads/${ids['Clínica Dental Maps']}`);
    await page.evaluate(() => {
      const select = document.querySelector('#review-status');
      select.add(new Option('(ninguno)', ''));
      select.value = '';
      document.querySelector('#review-notes').value = `Llamar a la mañana. ${'x'.repeat(2000)}`;
    });
    [answer] = await Promise.all([page.waitForNavigation(), page.click('form[action$="/review"] button[type=submit]')]);
    assert.equal(answer.status(), 422);
    assert.deepEqual(await page.$$eval('#review-form-error li', (items) => items.map((item) => item.textContent)), [
      'Estado es obligatorio: elegí uno de la lista',
      'Notas admite hasta 2000 caracteres; tiene 2020',
    ]);
    assert.equal(await page.getAttribute('#review-status', 'aria-describedby'), 'review-status-error');
    assert.equal(await page.getAttribute('#review-notes', 'aria-describedby'), 'review-notes-error review-notes-hint');
    assert.match(await page.inputValue('#review-notes'), /^Llamar a la mañana\. x{2000}$/);
    assert.deepEqual(await seriousAxeViolations(page), []);
    await page.screenshot({ path: `${ARTIFACTS}/review_form_problems_${width}.png`, fullPage: true });
    assert.deepEqual(errors, [], width);
    await close();
  }
});

test('the sweep message that counts results of the sources is explained beside it, apart from the stored leads', async () => {
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const { page, errors, close } = await openPage(viewport);
    await page.goto(`${app.origin}/jobs/${ids['Dentistas de Rosario']}`);
    assert.equal(await page.textContent('#progress-message'), 'Escaneo completado: 4 nuevos, 1 ya estaban en el banco');
    assert.ok(await page.isVisible('#progress-counts-note'));
    assert.match(await page.textContent('#progress-counts-note'),
      /«nuevos» son los comercios distintos que trajeron las fuentes.*Las cifras de abajo cuentan los leads guardados/);
    await page.locator('#live').screenshot({ path: `${ARTIFACTS}/job_counts_note_${width}.png` });
    // A message without such counts has no note.
    await page.goto(`${app.origin}/jobs/${ids['Búsqueda en curso']}`);
    assert.ok(await page.isHidden('#progress-counts-note'));
    assert.deepEqual(errors, [], width);
    await close();
  }
});

test('a phone reads as people dial it, dials with its country code and opens a chat when it is a mobile', async () => {
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    const { page, errors, close } = await openPage(viewport);
    await page.goto(`${app.origin}/leads/${ids['Clínica Dental Maps']}`);
    const phone = page.locator('.lead-fields a[href^="tel:"]');
    assert.equal(await phone.textContent(), '+54 9 341 555-0101');
    assert.equal(await phone.getAttribute('href'), 'tel:+5493415550101');
    assert.match(await page.textContent('.lead-fields'), /móvil/);
    assert.equal(await page.getAttribute('.lead-fields a[href^="https://wa.me/"]', 'href'), 'https://wa.me/5493415550101');
    assert.equal(await page.textContent('.lead-fields .phone-national'), '· desde Argentina 0341 15-555-0101');
    await page.screenshot({ path: `${ARTIFACTS}/lead_phone_${width}.png`, fullPage: true });
    assert.deepEqual(errors, [], width);
    await close();
  }
});

// The phone cell of a list row: [link text, tel:, tooltip, line type, chat link or null].
async function phoneCells(page) {
  return page.$$eval('#lead-list > li', (rows) => Object.fromEntries(rows.map((row) => {
    const name = row.querySelector('a, strong').textContent;
    const dial = row.children[3].querySelector('a[href^="tel:"]');
    const line = row.children[3].querySelector('.lead-contacts .badge-neutral');
    const chat = row.children[3].querySelector('a.chat-link');
    return [name, [dial?.textContent, dial?.getAttribute('href'), dial?.title, line?.textContent ?? null,
      chat ? chat.getAttribute('href') : null]];
  })));
}

test('the list rows show each phone as dialled, written by the server and by the list script alike', async () => {
  const expected = {
    'Clínica Dental Maps': ['+54 9 341 555-0101', 'tel:+5493415550101', 'Desde Argentina: 0341 15-555-0101', 'móvil',
      'https://wa.me/5493415550101'],
    'Sonrisas del Parque': ['+54 341 555-0101', 'tel:+543415550101', 'Desde Argentina: 0341 555-0101', 'fijo', null],
    [LONG_NAME]: ['+54 341 555-0102', 'tel:+543415550102', 'Desde Argentina: 0341 555-0102', 'fijo', null],
  };
  for (const [width, viewport] of Object.entries(WIDTHS)) {
    for (const script of [true, false]) {
      const context = await browser.newContext({ viewport, locale: 'es-AR', javaScriptEnabled: script });
      await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
      const page = await context.newPage();
      const errors = [];
      watchPageErrors(page, errors);
      await page.goto(`${app.origin}/jobs/${ids['Dentistas de Rosario']}?only_new=0#leads`);
      if (script) await page.waitForSelector('#lead-list.is-virtual');
      assert.deepEqual(await phoneCells(page), expected, `${width}, script ${script}`);
      if (script) {
        // The table of the newest leads, drawn from the live data, dials too.
        await page.waitForSelector('#recent-leads a[href="tel:+5493415550101"]');
        assert.equal(await page.textContent('#recent-leads a[href="tel:+5493415550101"]'), '+54 9 341 555-0101');
        const link = page.locator('#lead-list a[href^="tel:"]').first();
        const box = await link.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= viewport.width, `the number is on screen at ${width}`);
        await page.locator('#leads').screenshot({ path: `${ARTIFACTS}/list_phones_${width}.png` });
      }
      assert.deepEqual(errors, [], width);
      await context.close();
    }
  }
});

// Rows whose names and texts carry markup, as SQL for the program's database:
// they go in by SQL because the sweep would normalize what it stores, and a
// page must hold up against whatever the shared database holds.

// A text that breaks out of an element, a single- or double-quoted attribute,
// a script element (JSON inside one included) and an HTML comment, short
// enough for a 120-character column; each call says which break-out worked.
function hostile(tag) {
  return `${tag}<script>__pwn(1)</script>'"><img src=x onerror=__pwn(2)></script><script>__pwn(3)</script><!--\u2028<b>`;
}

// The same break-outs in 80 characters, for the short columns (phone, business status).
function shortHostile(tag) {
  return `${tag}'"><img src=x onerror=__pwn(2)></script><script>__pwn(3)</script>`;
}

export const H = Object.fromEntries([
  'job', 'city', 'keyword', 'progress', 'zone', 'event', 'label', 'failed', 'error', 'leadA', 'leadB', 'leadC',
  'old', 'category', 'group', 'province', 'address', 'email', 'phone', 'notes', 'reason', 'business', 'type',
  'source', 'kwgroup', 'place', 'dupkey', 'alias', 'aliasgroup', 'search', 'searchcity', 'searchkw',
  'company', 'user', 'companyjob', 'companylead', 'formname', 'formcity', 'formkw', 'typed',
].map((tag) => [tag, ['phone', 'business'].includes(tag) ? shortHostile(tag) : hostile(tag)]));
export const BAD_LINK = "javascript:__pwn('link')";
// A company id comes from the CRM and fits 50 characters.
export const HOSTILE_ID = `E'"><img src=x onerror=__pwn(5)>`;
export const QUOTED_LINK = `https://example.invalid/"><img src=x onerror=__pwn('quoted-link')>`;

const quote = (text) => (text === null || text === undefined ? 'NULL' : `'${String(text).replaceAll("'", "''")}'`);
const STAMP = "'2026-01-02 10:00:00'";

function insert(table, row) {
  const names = Object.keys(row);
  const values = names.map((name) => {
    const value = row[name];
    if (typeof value === 'number') return String(value);
    return value?.sql ?? quote(value);  // {sql} is a statement's own expression
  });
  return `INSERT INTO ${table} (${names.join(', ')}, created_at, updated_at) VALUES (${values.join(', ')}, ${STAMP}, ${STAMP});\n`;
}

function jobRow(overrides) {
  return {
    name: H.job, zone_mode: 'city', city: H.city, latitude: -32.95, longitude: -60.66, radius_meters: 5000,
    keywords_json: JSON.stringify([H.keyword]), search_emails: 0, search_socials: 0, max_results_per_keyword: 20,
    status: 'running', progress_percent: 40, progress_message: H.progress, current_keyword: H.keyword,
    current_scan_label: H.zone, source_scope: 'paginas_amarillas', processed_keywords: 0, total_keywords: 1,
    total_raw: 4, total_processed: 3, total_duplicates: 1, total_review_pending: 3, cancel_requested: 0,
    scan_events_json: JSON.stringify([
      { type: 'inicio', message: H.event, label: H.label, keyword: H.keyword, created_at: '2026-01-02T10:00:00' },
      { type: H.event, message: H.event, label: H.label, keyword: H.keyword, created_at: '2026-01-02T10:00:05' },
    ]),
    resume_state_json: '{}',
    ...overrides,
  };
}

function leadRow(jobSelect, name, overrides = {}) {
  return {
    job_id: jobSelect, review_status: 'pending', duplicate_group_key: H.dupkey, duplicate_reason: H.reason,
    source_keyword: H.source, keyword_group: H.kwgroup, google_place_id: H.place, name, normalized_name: name,
    category_text: H.category, category_group: H.group, primary_type: H.type, phone: H.phone,
    normalized_phone: '543410000000', website: BAD_LINK, website_domain: H.source, email: H.email,
    facebook_url: QUOTED_LINK, instagram_url: BAD_LINK, address: H.address, city: H.city, province: H.province,
    country: 'Argentina', latitude: -32.95, longitude: -60.66, rating: 4.5, review_count: 10,
    business_status: H.business, maps_url: BAD_LINK, matched_keywords_json: JSON.stringify([H.keyword]), score: 50,
    notes: `${H.notes}</textarea><script>__pwn('textarea')</script>`,
    ...overrides,
  };
}

// Rows go in by SQL: the sweep would normalize what it stores, and a page must
// hold up against whatever the shared database holds.
const JOB_ID = (status) => ({ sql: `(SELECT max(id) FROM glants_jobs WHERE status = ${quote(status)})` });
export function operatorSeed() {
  let sql = insert('glants_jobs', jobRow({ status: 'failed', error_message: H.error, progress_message: H.failed }));
  sql += insert('glants', leadRow(JOB_ID('failed'), H.old, { duplicate_group_key: 'old' }));
  sql += insert('glants_jobs', jobRow({}));
  sql += insert('glants', leadRow(JOB_ID('running'), H.leadA, { score: 80 }));
  sql += insert('glants', leadRow(JOB_ID('running'), H.leadB, { latitude: -32.96, longitude: -60.65 }));
  sql += insert('glants', leadRow(JOB_ID('running'), H.leadC, {
    duplicate_scope: 'historical', duplicate_group_key: 'historical', latitude: null, longitude: null,
  }));
  sql += `UPDATE glants SET duplicate_reference_lead_id = (SELECT id FROM glants WHERE duplicate_group_key = 'old')
          WHERE duplicate_scope = 'historical';\n`;
  sql += insert('category_aliases', { alias: H.alias, category_group: H.aliasgroup });
  sql += insert('glants_empresas_busquedas', {
    empresa_id: HOSTILE_ID, nombre: H.search, provincia: H.province, ciudades_json: JSON.stringify([H.searchcity]),
    usar_toda_provincia: 0, keywords_json: JSON.stringify([H.searchkw]), frecuencia: 'manual', radio_metros: 10000,
    max_resultados_keyword: 20, solo_nuevos: 1, activo: 1, last_run_status: 'completed', last_run_city: H.searchcity,
  });
  sql += insert('glants_jobs', jobRow({
    status: 'completed', progress_percent: 100, company_search_id: 0, company_id: HOSTILE_ID, source_city: H.searchcity,
  }));
  sql += `UPDATE glants_jobs SET company_search_id = (SELECT max(id) FROM glants_empresas_busquedas)
          WHERE company_id IS NOT NULL;\n`;
  return sql;
}


export const COMPANY_ID = 'HOSTIL';
const COMPANY_JOB = { sql: `(SELECT max(id) FROM glants_jobs WHERE company_id = ${quote(COMPANY_ID)})` };

// The CRM's rows of one company whose name, user and saved search carry markup.
export function crmSeed(passwordHash) {
  return `CREATE TABLE usuarios (id INT PRIMARY KEY, nombre VARCHAR(600), mail VARCHAR(190), pass VARCHAR(255),
            rango INT, empresa VARCHAR(64));
          CREATE TABLE empresas (idface VARCHAR(64), nombre VARCHAR(600));
          INSERT INTO empresas VALUES (${quote(COMPANY_ID)}, ${quote(H.company)});
          INSERT INTO usuarios VALUES (1, ${quote(H.user)}, 'admin@hostil.com.ar', ${quote(passwordHash)}, 95,
            ${quote(COMPANY_ID)});\n`;
}

// A running job of the company's saved search, with leads, in the program's tables.
export function companySeed() {
  let sql = insert('glants_empresas_busquedas', {
    empresa_id: COMPANY_ID, nombre: H.search, provincia: H.province, ciudades_json: JSON.stringify([H.searchcity]),
    usar_toda_provincia: 0, keywords_json: JSON.stringify([H.searchkw]), frecuencia: 'manual', radio_metros: 10000,
    max_resultados_keyword: 20, solo_nuevos: 0, activo: 1, last_run_status: 'running', last_run_city: H.searchcity,
  });
  sql += insert('glants_jobs', jobRow({
    name: H.companyjob, company_id: COMPANY_ID, source_city: H.searchcity,
    company_search_id: { sql: '(SELECT max(id) FROM glants_empresas_busquedas)' },
    scan_events_json: JSON.stringify([
      { type: 'sync_seguro_error', message: H.event, label: '', keyword: '', created_at: '2026-01-02T10:00:05' },
    ]),
  }));
  sql += insert('glants', leadRow(COMPANY_JOB, H.companylead));
  sql += insert('glants', leadRow(COMPANY_JOB, H.leadB, { duplicate_scope: 'historical', website: QUOTED_LINK }));
  return sql;
}

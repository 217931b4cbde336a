// Starts the real program for browser tests and finds the system's Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function chromiumPath() {
  if (process.env.GLANTS_CHROMIUM) return process.env.GLANTS_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('no Chromium on the search path');
}

// The system's Chromium, headless, with nothing that reaches the network by itself.
export function launchChromium() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update'],
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// The fake outside sources (directory, Nominatim/Overpass, Maps web origin) in
// one child process; resolves with their addresses and a stop().
export async function startFakeSources() {
  const binary = process.env.GLANTS_FAKE_SOURCES ?? path.resolve('build/tests/glants-fake-sources');
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const addresses = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(JSON.parse(text.slice(0, end)));
    });
    child.once('exit', (code) => reject(new Error(`fake sources ended with ${code}`)));
  });
  return {
    ...addresses,
    // The environment that points the program at these fakes.
    env() {
      return {
        // The default SQLite file under the base folder, whatever the caller's shell holds.
        DB_HOST: undefined,
        DATABASE_URL: undefined,
        GLANTS_PA_BASE_URL: addresses.directory,
        GLANTS_NOMINATIM_URL: addresses.nominatim,
        GLANTS_OVERPASS_URLS: addresses.overpass,
        GLANTS_OSM_SITE_URL: 'http://127.0.0.1:9',
        GLANTS_MAPS_ORIGIN: addresses.maps,
        GOOGLE_MAPS_BROWSER_PATH: chromiumPath(),
        GOOGLE_MAPS_WEB_HEADLESS: '1',
      };
    },
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await exited;
    },
  };
}

export async function startApp(extraEnv = {}) {
  const binary = process.env.GLANTS_BINARY ?? path.resolve('build/korvandelo-glants');
  const base = mkdtempSync(path.join(tmpdir(), 'glants-e2e-'));
  const port = await freePort();
  // The CRM bridge defaults to the real one: a plain-http address here keeps the
  // bridge off (and every test on this machine) unless a test names its own fake.
  const env = {
    ...process.env,
    GLANTS_BASE_DIR: base,
    LOCALAPPDATA: base,
    GLANTS_NO_BROWSER: '1',
    APP_PORT: String(port),
    GLANTS_REMOTE_BRIDGE_URL: 'http://127.0.0.1:9/api/glants_local_bridge.php',
    // No look-up of a mail domain leaves the machine unless a test names its fake DNS.
    GLANTS_DNS_SERVERS: 'off',
    ...extraEnv,
  };
  for (const [name, value] of Object.entries(env)) {
    if (value === undefined) delete env[name];  // undefined means "not set"
  }
  const child = spawn(binary, [], {
    cwd: base,
    env,
    stdio: 'ignore',
  });
  const origin = `http://127.0.0.1:${port}`;
  for (let attempt = 0; attempt < 200; attempt += 1) {
    try {
      const answer = await fetch(`${origin}/empresa/login`);
      if (answer.status === 200) break;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    origin,
    base,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((resolve) => child.once('exit', resolve));
      rmSync(base, { recursive: true, force: true });
    },
  };
}

// The throw-away MariaDB server of the test run (scripts/mariadb-test-server);
// `host` is undefined when none is configured.
export const testMysql = {
  host: process.env.GLANTS_TEST_MYSQL_HOST,
  port: process.env.GLANTS_TEST_MYSQL_PORT ?? '3306',
  user: process.env.GLANTS_TEST_MYSQL_USER,
  password: process.env.GLANTS_TEST_MYSQL_PASSWORD ?? '',
};

// Runs `statements` on database `db` of the test server; a backslash in a text
// stays a backslash (the rows of the tests hold JSON).
export function runMysql(statements, db) {
  const { host, port, user, password } = testMysql;
  execFileSync('mariadb', ['-h', host, '-P', port, '-u', user, `-p${password}`, db], {
    input: `SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES');\n${statements}`,
    encoding: 'utf8',
  });
}

// A page in a Spanish (Argentina) context that never reaches the internet:
// every request to a host other than 127.0.0.1 (map tiles) is refused. Its
// script errors are collected into `errors` (watchPageErrors).
export async function openLocalPage(browser, contextOptions = {}) {
  const context = await browser.newContext({ locale: 'es-AR', ...contextOptions });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  const page = await context.newPage();
  const errors = [];
  watchPageErrors(page, errors);
  return { page, errors, close: () => context.close() };
}

// Collects into `errors` every script failure of the page and every load or
// inline code that the page's content policy refused (Chromium reports those
// as console errors), so a test that expects no errors also catches a page
// that needs more than its policy allows.
export function watchPageErrors(page, errors) {
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) errors.push(message.text());
  });
}

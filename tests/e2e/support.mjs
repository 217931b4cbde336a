// Starts the real program for browser tests and finds the system's Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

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

export async function startApp(extraEnv = {}) {
  const binary = process.env.GLANTS_BINARY ?? path.resolve('build/korvandelo-glants');
  const base = mkdtempSync(path.join(tmpdir(), 'glants-e2e-'));
  const port = await freePort();
  const child = spawn(binary, [], {
    cwd: base,
    env: { ...process.env, GLANTS_BASE_DIR: base, LOCALAPPDATA: base, GLANTS_NO_BROWSER: '1', APP_PORT: String(port), ...extraEnv },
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

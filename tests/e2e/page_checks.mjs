// The two outside checkers of the pages: the Nu HTML Checker over the HTML as
// the server sent it, and axe-core over the page as the browser shows it.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import AxeBuilder from '@axe-core/playwright';

const require = createRequire(import.meta.url);

// The Nu HTML Checker's errors for each document ({name: html}), checked in one
// run of the checker: {name: ["line 12: message", ...]}; documents without
// errors are left out.
export function htmlErrors(documents) {
  const folder = mkdtempSync(path.join(tmpdir(), 'glants-vnu-'));
  try {
    const files = Object.entries(documents).map(([name, html], index) => {
      const file = path.join(folder, `${index}.html`);
      writeFileSync(file, html);
      return { name, file };
    });
    const jar = require.resolve('vnu-jar/build/dist/vnu.jar');
    const output = execFileSync('java', ['-jar', jar, '--format', 'json', '--stdout', '--exit-zero-always',
      ...files.map((entry) => entry.file)], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
    const byFile = new Map(files.map((entry) => [`file:${entry.file}`, entry.name]));
    const found = {};
    for (const message of JSON.parse(output).messages) {
      if (message.type !== 'error') continue;
      const name = byFile.get(message.url) ?? message.url;
      (found[name] ??= []).push(`line ${message.lastLine}: ${message.message}`);
    }
    return found;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// The axe-core violations of serious or critical impact on the page as shown,
// each as "rule: target, target".
export async function seriousAxeViolations(page) {
  const results = await new AxeBuilder({ page }).analyze();
  return results.violations
    .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
    .map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
}

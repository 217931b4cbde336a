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

// Both checkers over `pages` ({name: path}) at each of `widths` ({name: viewport}):
// the Nu HTML Checker over each page as fetched with `headers`, axe-core over
// each as shown in a page of `openPage(viewport)` (which answers {page, errors,
// close}), with its width against the screen's and a screenshot of each in
// `artifacts`. Answers what was found, empty objects when all is well.
export async function checkPages({ origin, pages, widths, openPage, headers = {}, artifacts }) {
  const documents = {};
  for (const [name, pathname] of Object.entries(pages)) {
    // A redirect (to the login, say) fails here rather than checking another page.
    const answer = await fetch(`${origin}${pathname}`, { headers: { Accept: 'text/html', ...headers }, redirect: 'error' });
    documents[name] = await answer.text();
  }
  const found = { axe: {}, wider: {}, scriptErrors: {} };
  for (const [width, viewport] of Object.entries(widths)) {
    const { page, errors, close } = await openPage(viewport);
    for (const [name, pathname] of Object.entries(pages)) {
      await page.goto(`${origin}${pathname}`);
      await page.waitForLoadState('networkidle');
      const violations = await seriousAxeViolations(page);
      if (violations.length) found.axe[`${name} ${width}`] = violations;
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (overflow > 0) found.wider[`${name} ${width}`] = overflow;
      await page.screenshot({ path: `${artifacts}/checked_${name}_${width}.png`, fullPage: true });
    }
    if (errors.length) found.scriptErrors[width] = errors;
    await close();
  }
  return { ...found, html: htmlErrors(documents) };
}

// The browser side of bench_lead_lists: the time until the system's Chromium can
// be used on the leads index and on a job page (from the start of the navigation
// to the first rows drawn and the page answering the next task), and a scroll of
// the job's list to its last lead with the memory (proportional set size) of
// the page's renderer (and of every Chromium process, an empty page's share
// included). Prints one line per figure.
//   node lead_lists_browser.mjs ORIGIN JOB_PATH
import { readFileSync, readdirSync } from 'node:fs';
import { launchChromium } from '../tests/e2e/support.mjs';

const [origin, jobPath] = process.argv.slice(2);
const browser = await launchChromium();

// The memory (proportional set size, MB) of every process below `rootPid` (this
// script, whose child the browser is), and of its page renderers alone.
function browserMegabytes(rootPid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const family = new Set([rootPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (!family.has(pid) && family.has(parent)) { family.add(pid); grew = true; }
    }
  }
  family.delete(rootPid);
  let all = 0;
  let renderers = 0;
  for (const pid of family) {
    try {
      const match = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (!match) continue;
      all += Number(match[1]);
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) renderers += Number(match[1]);
    } catch { /* gone meanwhile */ }
  }
  return { all: all / 1024, renderers: renderers / 1024 };
}

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  return { page: await context.newPage(), context };
}

async function usableMs(path) {
  const times = [];
  for (let run = 0; run < 3; run += 1) {
    const { page, context } = await openPage();
    const started = Date.now();
    await page.goto(origin + path, { waitUntil: 'commit' });
    await page.waitForSelector('#lead-list > li', { timeout: 30000 });
    // A frame and then a task: the page draws and answers what comes next.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
    times.push(Date.now() - started);
    await context.close();
  }
  times.sort((a, b) => a - b);
  return times[1];
}

const leads = await usableMs('/leads');
console.log(`leads_usable_in_chromium_1m_bank_ms: ${leads} (median of 3; bar <= 1000)`);
const job = await usableMs(jobPath + '?only_new=0');
console.log(`job_page_usable_in_chromium_100000_ms: ${job} (median of 3; bar <= 1000)`);

const { page, context } = await openPage();
const started = Date.now();
await page.goto(`${origin}${jobPath}?only_new=0`);
const last = await page.evaluate(() => JSON.parse(document.getElementById('lead-list-data').textContent).count - 1);
await page.evaluate(() => { const box = document.querySelector('.lead-list-wrap'); box.scrollTop = box.scrollHeight; });
await page.waitForSelector(`#lead-list > li[data-index="${last}"][id^="lead-"]`, { timeout: 120000 });
const seconds = (Date.now() - started) / 1000;
const megabytes = browserMegabytes(process.pid);
console.log(`job_list_scrolled_to_last_lead_page_mb: ${megabytes.renderers.toFixed(0)} (${last + 1} leads, last one ` +
  `reached after ${seconds.toFixed(1)} s; the page's renderer, proportional set size; every Chromium process ` +
  `${megabytes.all.toFixed(0)} MB; bar <= 300)`);
await context.close();
await browser.close();

// The browser side of bench_lead_lists: the time until the system's Chromium can
// be used on the leads index and on a job page (from the start of the navigation
// to the first rows drawn and the page answering the next task), and a scroll of
// the job's list to its last lead with the memory (proportional set size) of
// the page's renderer and of every Chromium process, beside the same browser
// on an empty page just before (a fresh browser, so nothing of the other
// figures stays in it): what the page adds. The private memory (no shared
// pages) is given too, as it does not move with other browsers on the machine.
// Prints one line per figure.
//   node lead_lists_browser.mjs ORIGIN JOB_PATH
import { readFileSync, readdirSync } from 'node:fs';
import { launchChromium } from '../tests/e2e/support.mjs';

const [origin, jobPath] = process.argv.slice(2);
const browser = await launchChromium();

// The memory (MB) of every process below `rootPid` (this script, whose child
// the browser is), and of its page renderers alone: proportional set size, and
// private memory.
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
  const sums = { all: 0, renderers: 0, privateAll: 0, privateRenderers: 0 };
  const kb = (text, field) => Number((new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text) || [0, 0])[1]);
  for (const pid of family) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const pss = kb(rollup, 'Pss');
      const own = kb(rollup, 'Private_Clean') + kb(rollup, 'Private_Dirty');
      const renderer = readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer');
      sums.all += pss;
      sums.privateAll += own;
      if (renderer) { sums.renderers += pss; sums.privateRenderers += own; }
    } catch { /* gone meanwhile */ }
  }
  for (const key of Object.keys(sums)) sums[key] /= 1024;
  return sums;
}

async function openPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  return { page: await context.newPage(), context };
}

async function usableMs(path) {
  const times = [];
  for (let run = 0; run < 3; run += 1) {
    const { page, context } = await openPage(browser);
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

await browser.close();

// The scroll in a browser of its own: first on an empty page, then ours in the same tab.
const scrolling = await launchChromium();
const { page, context } = await openPage(scrolling);
await page.goto('about:blank');
await new Promise((done) => setTimeout(done, 1000));
const empty = browserMegabytes(process.pid);
const started = Date.now();
await page.goto(`${origin}${jobPath}?only_new=0`);
const last = await page.evaluate(() => JSON.parse(document.getElementById('lead-list-data').textContent).count - 1);
await page.evaluate(() => { const box = document.querySelector('.lead-list-wrap'); box.scrollTop = box.scrollHeight; });
await page.waitForSelector(`#lead-list > li[data-index="${last}"][id^="lead-"]`, { timeout: 120000 });
const seconds = (Date.now() - started) / 1000;
const megabytes = browserMegabytes(process.pid);
const mb = (value) => value.toFixed(0);
console.log(`job_list_scrolled_to_last_lead_page_mb: ${mb(megabytes.renderers)} (${last + 1} leads, last one ` +
  `reached after ${seconds.toFixed(1)} s; the page's renderer, proportional set size; every Chromium process ` +
  `${mb(megabytes.all)} MB, on an empty page just before ${mb(empty.all)} MB; private memory: renderer ` +
  `${mb(empty.privateRenderers)} → ${mb(megabytes.privateRenderers)} MB, every process ${mb(empty.privateAll)} → ` +
  `${mb(megabytes.privateAll)} MB; bar <= 300)`);
console.log(`job_list_scrolled_browser_increment_mb: ${mb(megabytes.privateAll - empty.privateAll)} (private memory ` +
  `of every Chromium process after the scroll minus the same browser on an empty page; no bar)`);
await context.close();
await scrolling.close();

// Clickjacking and the content policy in a real headless Chromium: a page of
// another origin (another port of 127.0.0.1) that frames the lead page and the
// job page gets nothing to click on, and every operator page still works
// under the policy its answers carry (a refused script, style or image would
// show as a console error).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launchChromium, startApp, startFakeSources, openLocalPage } from './support.mjs';

let sources;
let app;
let browser;
let foreign;
let foreignOrigin;
let jobId;
let leadId;

async function postForm(path, fields) {
  return fetch(`${app.origin}${path}`, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: app.origin },
    body: new URLSearchParams(fields).toString(),
  });
}

before(async () => {
  sources = await startFakeSources();
  app = await startApp(sources.env());
  browser = await launchChromium();
  const created = await postForm('/jobs', {
    name: 'Dentistas para enmarcar', city: 'Rosario', keywords_raw: 'dentista', max_results_per_keyword: '20',
    radius_meters: '5000', zone_mode: 'city', search_emails: '', search_socials: '',
  });
  jobId = Number(created.headers.get('location').split('/').pop());
  for (let attempt = 0; attempt < 600; attempt += 1) {
    const live = await (await fetch(`${app.origin}/api/jobs/${jobId}/live`)).json();
    if (['completed', 'failed', 'canceled'].includes(live.job.status)) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  const live = await (await fetch(`${app.origin}/api/jobs/${jobId}/live`)).json();
  assert.equal(live.job.status, 'completed');
  leadId = live.leads[0].id;
  // The other site: a page that lays the program's pages over its own, invisibly.
  foreign = createServer((request, response) => {
    const target = new URL(request.url, 'http://x').searchParams.get('target');
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><title>Premio</title><button>Reclamar premio</button>
      <iframe id="victim" src="${app.origin}${target}" style="opacity:0.01;position:absolute;top:0;left:0"
              width="1200" height="900"></iframe>`);
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  foreignOrigin = `http://127.0.0.1:${foreign.address().port}`;
});

after(async () => {
  await browser?.close();
  foreign?.close();
  await app?.stop();
  await sources?.stop();
});

function openPage() {
  return openLocalPage(browser, { viewport: { width: 1366, height: 900 } });
}

test('a page of another origin cannot frame the program', async () => {
  for (const target of [`/leads/${leadId}`, `/jobs/${jobId}`, '/empresa/login']) {
    const { page, close } = await openPage();
    await page.goto(`${foreignOrigin}/?target=${encodeURIComponent(target)}`);
    await page.waitForTimeout(500);
    const frame = page.frames().find((candidate) => candidate !== page.mainFrame());
    // The refused frame holds Chromium's error page, never the program's page.
    const framed = frame ? await frame.evaluate(() => !!document.querySelector('form, .topbar')).catch(() => false) : false;
    assert.equal(framed, false, `${target} was shown inside another site`);
    await close();
  }
  const lead = await (await fetch(`${app.origin}/api/jobs/${jobId}/live`)).json();
  assert.ok(lead.leads.every((item) => item.review_status === 'pending'));
});

test('every answer names its policy against framing, sniffing and referrers', async () => {
  for (const target of ['/', `/jobs/${jobId}`, `/jobs/${jobId}/export.csv`, '/static/css/app.css', '/no-such-page',
    `/api/jobs/${jobId}/live`]) {
    const answer = await fetch(`${app.origin}${target}`);
    assert.equal(answer.headers.get('x-frame-options'), 'DENY', target);
    assert.match(answer.headers.get('content-security-policy') ?? '', /frame-ancestors 'none'/, target);
    assert.match(answer.headers.get('content-security-policy') ?? '', /default-src 'self'/, target);
    assert.doesNotMatch(answer.headers.get('content-security-policy') ?? '', /unsafe-inline|unsafe-eval/, target);
    assert.equal(answer.headers.get('x-content-type-options'), 'nosniff', target);
    assert.equal(answer.headers.get('referrer-policy'), 'same-origin', target);
    await answer.arrayBuffer();
  }
});

test('the operator pages work under their content policy', async () => {
  for (const target of ['/', `/jobs/${jobId}`, '/leads?only_new=0', `/leads/${leadId}`, '/taxonomy', '/scheduled',
    '/empresa/login']) {
    const { page, errors, close } = await openPage();
    const answer = await page.goto(`${app.origin}${target}`);
    assert.equal(answer.status(), 200, target);
    await page.waitForTimeout(400);  // deferred scripts, the map and the first poll have run
    assert.deepEqual(errors, [], target);
    await close();
  }
  // The bars keep their width without inline styles.
  const { page, close } = await openPage();
  await page.goto(`${app.origin}/jobs/${jobId}`);
  const width = await page.evaluate(() => document.querySelector('.progress-bar').getBoundingClientRect().width);
  assert.ok(width > 50, `the finished job's bar is ${width} px wide`);
  await close();
});

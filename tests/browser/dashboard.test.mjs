// The dashboard page in Debian's Chromium against real `tessary serve`
// processes started by tests/test_browser.py, which passes:
//   KORVANE_URL        a server whose first scan has completed
//   KORVANE_FIRST_URL  a server whose first scan cannot complete
//   KORVANE_ROOT       the canonical scan root of KORVANE_URL
//   KORVANE_ARTIFACTS  where screenshots go (never committed)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const URL_MAIN = process.env.KORVANE_URL;
const URL_FIRST = process.env.KORVANE_FIRST_URL;
const ROOT = process.env.KORVANE_ROOT;
const ARTIFACTS = process.env.KORVANE_ARTIFACTS || fs.mkdtempSync('/tmp/korvane-shots-');

const MARKUP_NAME = '<img src=x onerror=alert(1)>.txt';
const QUOTE_NAME = 'quote\'s "double" & <amp>.txt';
const UNICODE_NAME = 'naïve café 東京.txt';
const GAP_NAME = 'locked <i>gap';
const MARKUP_FOLDER = '<em>markup folder';

const TICK_WAIT = 12000; // one 5-second tick plus slack for a loaded machine

let browser;

before(async () => {
  assert.ok(URL_MAIN && URL_FIRST && ROOT, 'run through tests/test_browser.py');
  browser = await chromium.launch({
    executablePath: process.env.KORVANE_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
});

// ---- helpers ----------------------------------------------------------------

// A fresh browser context and page. Collects console errors, page errors,
// CSP violations, dialogs (alert) and every request, so each test can demand
// a clean run.
async function openPage({ url = URL_MAIN, viewport = { width: 1280, height: 860 }, init, contextOptions = {},
  wait = 'loaded' } = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-US', timezoneId: 'UTC', ...contextOptions });
  context.setDefaultTimeout(15000);
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const session = { context, page, problems: [], requests: [], navigations: 0 };
  page.on('console', (m) => { if (m.type() === 'error') session.problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => session.problems.push('pageerror: ' + e.message));
  page.on('dialog', (d) => { session.problems.push('dialog: ' + d.message()); d.dismiss(); });
  page.on('request', (r) => session.requests.push({ method: r.method(), url: r.url(), at: Date.now() }));
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) session.navigations += 1; });
  session.response = await page.goto(url);
  if (wait === 'loaded') await page.locator('#rows .entry').first().waitFor();
  return session;
}

// Fails on any console error, page error, alert or CSP violation; `allow`
// lists console texts a test provokes on purpose (failed loads).
async function finish(session, allow = []) {
  const csp = await session.page.evaluate(() => window.__csp).catch(() => []);
  const problems = session.problems.filter((p) => !allow.some((a) => p.includes(a)));
  await session.context.close();
  assert.deepEqual(csp, [], 'CSP violations');
  assert.deepEqual(problems, [], 'console errors, page errors or dialogs');
}

function apiRequests(session, pathPrefix) {
  return session.requests.filter((r) => new URL(r.url).pathname.startsWith(pathPrefix));
}

async function text(page, selector) {
  return (await page.locator(selector).textContent()) ?? '';
}

async function until(check, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what} (last: ${last})`);
}

async function waitText(page, selector, expected, timeout) {
  await until(async () => (await text(page, selector)) === expected,
    `${selector} to read ${JSON.stringify(expected)}, it reads ${JSON.stringify(await text(page, selector))}`, timeout);
}

// Keeps every text `selector` shows from now on, for texts that may stand
// only briefly: a tick can replace a notice, and a timer a button label,
// before a poll on a loaded machine comes round to read them.
async function recordTexts(page, selector) {
  await page.locator(selector).evaluate((node, key) => {
    const seen = [node.textContent];
    (window.__seenTexts ??= {})[key] = seen;
    new MutationObserver((records) => {
      for (const record of records) {
        for (const added of record.addedNodes) seen.push(added.textContent);
      }
      seen.push(node.textContent);
    }).observe(node, { childList: true, characterData: true, subtree: true });
  }, selector);
}

async function waitSeen(page, selector, expected, timeout) {
  await until(() => page.evaluate(([key, text]) => window.__seenTexts[key].includes(text), [selector, expected]),
    `${selector} to show ${JSON.stringify(expected)}, it reads ${JSON.stringify(await text(page, selector))}`, timeout);
}

// Waits until the listing has answered (rows no longer say "Reading").
async function listed(page) {
  await page.waitForFunction(() => !document.getElementById('rows').textContent.includes('Reading the index…'));
}

async function api(page, target) {
  const response = await page.request.get(new URL(target, URL_MAIN).href);
  return { status: response.status(), body: await response.json() };
}

async function entryNames(page) {
  return page.locator('#rows .entry-name').allTextContents();
}

function nameButton(page, name) {
  return page.getByRole('button', { name, exact: true });
}

async function browseTo(page, ...names) {
  for (const name of names) {
    await nameButton(page, name).click();
    await listed(page);
  }
}

// Decimal byte units with en-US grouping, as the page shows them.
function bytes(n) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
  if (n === 0) return '0 B';
  let i = 0;
  while (i < 5 && Math.abs(n) >= 1000 ** (i + 1)) i += 1;
  return (n / 1000 ** i).toLocaleString('en-US', { maximumFractionDigits: i >= 3 ? 1 : 0 }) + ' ' + units[i];
}

async function runAxe(page, what) {
  // Evaluated through the debugging protocol, which the page's CSP does
  // not govern; a script tag would be refused.
  await page.evaluate(AXE);
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = results.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
  assert.deepEqual(bad, [], `serious accessibility violations in ${what}`);
}

// ---- first launch -----------------------------------------------------------

test('first launch shows the welcome texts and makes no listing request', async () => {
  const s = await openPage({ url: URL_FIRST, wait: 'none' });
  const { page } = s;
  await waitText(page, '#rescan', 'Retry first scan');
  const failed = 'Your first scan did not finish. Resolve any macOS access prompts, then choose Retry first scan. No completed map is available yet.';
  for (const [selector, expected] of [
    ['#heading', 'Welcome to Korvane'],
    ['#subtitle', 'Your private storage map is created on this Mac. No Terminal commands are needed.'],
    ['#file-count', '—'],
    ['#directory-count', 'No scan has completed on this Mac yet'],
    ['#freshness', 'Not scanned'],
    ['#footer-status', 'No completed index yet · your files have not been changed'],
    ['#notice', failed],
    ['#rows', failed],
  ]) assert.equal(await text(page, selector), expected, selector);
  assert.ok(await page.locator('#notice').evaluate((n) => n.classList.contains('error')));
  assert.ok(await page.locator('#scan-progress').isHidden());
  assert.notEqual(await text(page, '#free'), '…', 'live capacity is shown before the first scan');
  assert.ok(await page.locator('#rescan').isEnabled());
  await page.screenshot({ path: path.join(ARTIFACTS, 'first-launch-1280x860.png') });

  await recordTexts(page, '#notice');
  await page.locator('#rescan').click();
  // The retried scan fails again at once; its tick may replace this notice.
  await waitSeen(page, '#notice', 'First scan queued. Your map will appear automatically when it finishes.');

  // Other views before any scan: coverage says why it has nothing.
  await page.getByRole('button', { name: 'Index & coverage' }).click();
  await waitText(page, '#special', 'The initial scan has not completed. Progress appears above.');
  assert.deepEqual(apiRequests(s, '/api/list'), [], 'no listing request before the first scan');
  await finish(s);
});

test('first launch while the first scan runs shows its progress', async () => {
  const scanning = { elapsed_seconds: 7, entries: 1200, errors: 0, files: 1234, pid: 1, started: 1, state: 'scanning' };
  const s = await openPage({ url: URL_FIRST, wait: 'none' });
  const { page, context } = s;
  // The real first-launch status and progress, with the scan made to run.
  await context.route('**/api/status', async (route) => {
    const response = await route.fetch();
    route.fulfill({ response, json: { ...(await response.json()), progress: scanning } });
  });
  await context.route('**/api/progress', (route) => route.fulfill({ json: scanning }));
  await page.reload();
  await waitText(page, '#rescan', 'Scanning…');
  for (const [selector, expected] of [
    ['#heading', 'Building your first map'],
    ['#file-count', '1,234'],
    ['#directory-count', 'Files discovered so far; the map appears after scanning finishes'],
    ['#freshness', 'Scanning'],
    ['#footer-status', 'First scan in progress · local metadata only'],
    ['#notice', 'Your first scan is running. Live capacity is available now; your map appears automatically when it finishes.'],
    ['#scan-progress', 'Mapping storage · 1,234 files · 7s elapsed'],
  ]) assert.equal(await text(page, selector), expected, selector);
  assert.ok(await page.locator('#rescan').isDisabled());
  assert.ok(!(await page.locator('#notice').evaluate((n) => n.classList.contains('error'))));
  assert.deepEqual(apiRequests(s, '/api/list'), []);
  await finish(s);
});

// ---- overview ---------------------------------------------------------------

test('overview after the first scan, with screenshots', async () => {
  const s = await openPage();
  const { page } = s;
  const csp = s.response.headers()['content-security-policy'] ?? '';
  assert.match(csp, /script-src 'self'/, 'the page is served under the frame CSP');

  const { body: status } = await api(page, '/api/status');
  const scan = status.scan;
  assert.equal(await text(page, '#heading'), 'A little room to breathe.');
  assert.equal(await text(page, '#rescan'), '↻\u00a0Refresh index');
  assert.equal(await text(page, '#indexed'), 'Not measured');
  assert.equal(await text(page, '#file-count'), scan.files.toLocaleString('en-US'));
  assert.equal(await text(page, '#directory-count'),
    `${scan.directories} directories · ${scan.symlinks} symlink${scan.symlinks === 1 ? '' : 's'} not followed`);
  assert.match(await text(page, '#freshness'), /^(Just now|\d+ min ago)$/);
  assert.equal(await text(page, '#footer-status'),
    `Index: ${await text(page, '#fresh-detail')} · ${scan.errors} coverage gaps`);
  assert.ok(scan.errors >= 1, 'the unreadable folder is a coverage gap');
  assert.equal(await text(page, '#notice'),
    `${scan.errors} paths could not be fully read or indexed. Open Index & coverage for details. Nothing has been deleted.`);

  assert.match(await text(page, '#free'), /^[\d,.]+ (B|KB|MB|GB|TB|PB)$/);
  assert.match(await text(page, '#disk-caption'), / unavailable of [\d,.]+ \w+ total · live, not an index estimate$/);
  assert.match(await text(page, '#used-label'), /^\d+\.\d% unavailable$/);
  assert.match(await text(page, '#total-label'), /^[\d,.]+ \w+ total$/);

  const categories = status.categories;
  assert.equal(await page.locator('#category-bar .segment').count(), categories.length);
  const legend = await page.locator('#categories li').allTextContents();
  assert.deepEqual(legend, categories.map((c) => c.name + c.files.toLocaleString('en-US') + (c.files === 1 ? ' file' : ' files')));

  // The first listing: the root's contents, parameters in the documented order.
  const list = apiRequests(s, '/api/list');
  assert.equal(list.length, 1, 'one listing on load');
  assert.equal(new URL(list[0].url).search,
    '?' + new URLSearchParams([['mode', 'browse'], ['q', ROOT], ['limit', '40'], ['offset', '0']]).toString());
  const names = await entryNames(page);
  for (const name of ['projects', 'many', 'media', 'odd', GAP_NAME]) assert.ok(names.includes(name), name);
  assert.equal(await text(page, '#breadcrumb'), ROOT);
  assert.ok(await page.locator('#up').isDisabled(), 'no parent above the root');

  await page.screenshot({ path: path.join(ARTIFACTS, 'overview-1280x860.png') });
  await page.setViewportSize({ width: 700, height: 860 });
  await page.screenshot({ path: path.join(ARTIFACTS, 'overview-700.png'), fullPage: true });
  await finish(s);
});

// ---- listing ----------------------------------------------------------------

test('browsing, breadcrumb, paging with has_more, view type', async () => {
  const s = await openPage();
  const { page } = s;
  await browseTo(page, 'many');
  assert.equal(await text(page, '#heading'), 'Follow the footprint.', 'browsing from the overview opens Explore');
  assert.equal(await page.locator('[data-view="explore"]').getAttribute('aria-current'), 'page');
  assert.equal(await page.locator('[data-view="overview"]').getAttribute('aria-current'), 'false');
  assert.equal(await text(page, '#breadcrumb'), ROOT + '/many');
  assert.equal(await page.locator('#rows .entry').count(), 40);
  assert.equal(await text(page, '#page-label'), 'Showing 1–40');
  assert.ok(await page.locator('#prev').isDisabled());
  assert.ok(await page.locator('#next').isEnabled(), 'has_more enables Next');

  await page.locator('#next').click();
  await listed(page);
  assert.equal(await page.locator('#rows .entry').count(), 5);
  assert.equal(await text(page, '#page-label'), 'Showing 41–45');
  assert.ok(await page.locator('#next').isDisabled(), 'the last page has no Next');
  assert.ok(await page.locator('#prev').isEnabled());
  assert.equal(new URL(apiRequests(s, '/api/list').at(-1).url).searchParams.get('offset'), '40');

  await page.locator('#prev').click();
  await listed(page);
  assert.equal(await text(page, '#page-label'), 'Showing 1–40');

  await page.locator('#up').click();
  await listed(page);
  assert.equal(await text(page, '#breadcrumb'), ROOT);
  assert.ok(await page.locator('#up').isDisabled());

  await page.locator('#sort-mode').selectOption('files');
  await listed(page);
  assert.equal(new URL(apiRequests(s, '/api/list').at(-1).url).searchParams.get('mode'), 'files');
  const sizes = await page.locator('#rows .entry-size strong').allTextContents();
  assert.ok(sizes.length > 0 && sizes.every((t) => t.endsWith(' file bytes')), sizes.join('|'));

  // A file's name opens its dossier rather than browsing.
  const [firstFile] = await entryNames(page);
  await nameButton(page, firstFile).click();
  assert.ok(await page.locator('#dossier').evaluate((d) => d.open), 'a file name opens the dossier');
  await page.keyboard.press('Escape');

  await page.locator('#root').click();
  await listed(page);
  assert.equal(await page.locator('#sort-mode').inputValue(), 'browse');
  assert.equal(await text(page, '#breadcrumb'), ROOT);

  // Into a folder and back up from it.
  await browseTo(page, 'projects', 'app');
  assert.equal(await text(page, '#breadcrumb'), ROOT + '/projects/app');
  await page.locator('#up').click();
  await listed(page);
  assert.equal(await text(page, '#breadcrumb'), ROOT + '/projects');
  await finish(s);
});

test('names with markup, quotes and non-ASCII text are shown as text', async () => {
  const s = await openPage();
  const { page } = s;
  await browseTo(page, 'odd');
  const names = await entryNames(page);
  for (const name of [MARKUP_NAME, QUOTE_NAME, UNICODE_NAME, MARKUP_FOLDER]) assert.ok(names.includes(name), name);
  assert.equal(await page.locator('#rows img, #rows em, #rows amp').count(), 0, 'no element made from a name');
  const paths = await page.locator('#rows .entry-path').allTextContents();
  assert.ok(paths.includes(`${ROOT}/odd/${MARKUP_NAME}`));
  assert.equal(await page.getByRole('button', { name: 'Inspect ' + MARKUP_NAME, exact: true }).count(), 1);

  await browseTo(page, MARKUP_FOLDER);
  assert.equal(await text(page, '#breadcrumb'), `${ROOT}/odd/${MARKUP_FOLDER}`);
  assert.deepEqual(await entryNames(page), ['inner.txt']);

  await page.locator('#up').click();
  await listed(page);
  await page.getByRole('button', { name: 'Inspect ' + MARKUP_NAME, exact: true }).click();
  await until(async () => (await page.locator('#plan-content .warning').count()) > 0, 'the dossier');
  assert.equal(await text(page, '#plan-path'), `${ROOT}/odd/${MARKUP_NAME}`);
  assert.equal(await page.locator('#dossier img').count(), 0);
  await page.keyboard.press('Escape');

  // Error examples from the scan are text too.
  await page.getByRole('button', { name: 'Index & coverage' }).click();
  await page.locator('#special pre.gaps').waitFor();
  assert.ok((await text(page, '#special pre.gaps')).includes(GAP_NAME));
  assert.equal(await page.locator('#special i').count(), 0);
  await finish(s);
});

test('search waits 250 ms after the last keystroke and drops stale replies', async () => {
  const s = await openPage();
  const { page, context } = s;
  await page.getByRole('button', { name: 'Explore storage' }).click();
  await listed(page);

  const before = apiRequests(s, '/api/list').length;
  await page.locator('#search').click();
  // Keystrokes are typed and timed in the page, 60 ms apart: the page runs
  // its timers in the order they fall due, so however late a loaded machine
  // runs them, each key comes before the 250 ms wait of the one before it.
  // Keys sent one by one from here could arrive further apart than that.
  // The request is timed when the test sees it, which can only be later
  // than when the page sent it.
  await page.evaluate(async () => {
    const input = document.getElementById('search');
    input.addEventListener('input', () => { window.__lastKey = Date.now(); });
    for (const ch of 'file-0') {
      input.value += ch;
      input.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: 'insertText' }));
      await new Promise((resolve) => setTimeout(resolve, 60));
    }
  });
  await until(() => apiRequests(s, '/api/list').length > before, 'the search request');
  await page.waitForTimeout(700); // time for any further request to show
  const lastKey = await page.evaluate(() => window.__lastKey);
  const sent = apiRequests(s, '/api/list').slice(before);
  assert.equal(sent.length, 1, 'one request for the whole word');
  const params = new URL(sent[0].url).searchParams;
  assert.equal(params.get('mode'), 'search');
  assert.equal(params.get('q'), 'file-0');
  assert.ok(sent[0].at - lastKey >= 245, `sent ${sent[0].at - lastKey} ms after the last key`);
  await listed(page);
  assert.equal(await text(page, '#list-title'), 'Search results');
  assert.ok(await page.locator('#toolbar').isHidden(), 'no toolbar while searching');
  assert.deepEqual((await entryNames(page)).sort(), Array.from({ length: 10 }, (_, i) => `file-0${i}.txt`));

  // A slow reply for an older search must not replace a newer one.
  let release;
  const held = new Promise((r) => { release = r; });
  await context.route('**/api/list?*', async (route) => {
    if (new URL(route.request().url()).searchParams.get('q') === 'many') await held;
    await route.continue();
  });
  await page.locator('#search').fill('many');
  await until(() => apiRequests(s, '/api/list').some((r) => new URL(r.url).searchParams.get('q') === 'many'), 'the slow request');
  await page.locator('#search').fill('clip-');
  await until(async () => (await entryNames(page)).length === 2, 'the newer reply');
  const stale = page.waitForEvent('requestfinished', (r) => new URL(r.url()).searchParams.get('q') === 'many');
  release();
  await stale;
  await page.waitForTimeout(200);
  assert.deepEqual((await entryNames(page)).sort(), ['clip-a.mov', 'clip-b.mov'], 'the stale reply was dropped');

  await page.locator('#search').fill('zzz-no-such-path');
  await waitText(page, '#rows', 'No paths match. Try a shorter part of the name.');
  await page.locator('#search').fill('');
  await waitText(page, '#list-title', 'Where the space lives');
  assert.ok(await page.locator('#toolbar').isVisible());
  await finish(s);
});

// ---- dossier ----------------------------------------------------------------

test('dossier, physical measurement, copy and save', async () => {
  const s = await openPage({ contextOptions: { acceptDownloads: true } });
  const { page, context } = s;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: URL_MAIN });
  await browseTo(page, 'projects', 'app', 'src');
  const target = `${ROOT}/projects/app/src/main.c`;
  await page.getByRole('button', { name: 'Inspect main.c', exact: true }).click();
  const dialog = page.locator('#dossier');
  assert.ok(await dialog.evaluate((d) => d.open));
  await until(async () => (await page.locator('#plan-content .warning').count()) > 0, 'the dossier');
  const { body: plan } = await api(page, '/api/plan?q=' + encodeURIComponent(target));

  assert.equal(await text(page, '#plan-path'), target);
  assert.equal(await page.locator('#plan-content .warning').innerText(),
    `${plan.category} · ${plan.risk.toUpperCase()}\n${plan.reason}`);
  const paragraphs = await page.locator('#plan-content > p').allTextContents();
  assert.equal(paragraphs[0], 'Physical data: not measured. Guaranteed recovery: unknown. Top-level identity matches the index. Descendants have not been revalidated.');
  assert.equal(paragraphs[1], 'No physical-size estimate is inferred from the index. Measurement is bounded; large or inaccessible selections stay unmeasured.');
  assert.equal(paragraphs[2], `Project clue: ${ROOT}/projects/app. Git cleanliness and live usage have not been verified.`);
  assert.equal(paragraphs.at(-1), plan.notice);
  assert.deepEqual(await page.locator('#plan-content ol li').allTextContents(), plan.checks);
  assert.ok(await page.locator('#copy-plan').isEnabled());
  assert.ok(await page.locator('#download-plan').isEnabled());

  // Measurement: the line reports what the API measured.
  const measure = page.getByRole('button', { name: 'Measure physical data' });
  await measure.click();
  const line = page.locator('#plan-content .measure-line');
  await until(async () => !(await line.textContent()).startsWith('Measuring') && !(await line.textContent()).startsWith('No physical'), 'the measurement');
  const { status: mStatus, body: m } = await api(page, '/api/measure?q=' + encodeURIComponent(target));
  let expected;
  if (mStatus !== 200) expected = 'Not measured: ' + m.error;
  else if (m.complete) expected = `${bytes(m.unique_data_bytes)} measured data blocks · ${bytes(m.shared_bytes_not_double_counted)} of repeated references excluded. ${m.scope}`;
  else expected = 'Incomplete measurement. No physical total claimed. ' + m.errors.join('; ');
  assert.equal(await line.textContent(), expected);
  assert.ok(await measure.isEnabled(), 'the button comes back');

  // Copy JSON: the plan, indented by two spaces.
  await recordTexts(page, '#copy-plan');
  await page.locator('#copy-plan').click();
  await waitSeen(page, '#copy-plan', 'Copied');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^\{\n {2}"action": "review_only",/);
  const copiedPlan = JSON.parse(copied);
  assert.deepEqual({ ...copiedPlan, created: 0 }, { ...plan, created: 0 });
  await waitText(page, '#copy-plan', 'Copy JSON', 3000);

  // Save dossier: the same JSON as korvane-review.json.
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#download-plan').click()]);
  assert.equal(download.suggestedFilename(), 'korvane-review.json');
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), copied);

  // A click on the backdrop closes the dialog.
  await page.mouse.click(5, 5);
  assert.ok(!(await dialog.evaluate((d) => d.open)), 'backdrop click closes');

  // A path that vanished after the scan: the query's error as a warning.
  await page.locator('#root').click();
  await listed(page);
  await page.getByRole('button', { name: 'Inspect gone.txt', exact: true }).click();
  await until(async () => (await page.locator('#plan-content .warning').count()) > 0, 'the failed dossier');
  assert.match(await text(page, '#plan-content .warning'), /^Path no longer exists; refresh the index/);
  assert.ok(await page.locator('#copy-plan').isDisabled());
  await page.locator('#close-dialog').click();
  assert.ok(!(await dialog.evaluate((d) => d.open)));

  // An unreadable folder: whatever the measurement says, the line says it.
  await page.getByRole('button', { name: 'Inspect ' + GAP_NAME, exact: true }).click();
  await until(async () => (await page.getByRole('button', { name: 'Measure physical data' }).count()) > 0, 'the gap dossier');
  await page.getByRole('button', { name: 'Measure physical data' }).click();
  await until(async () => !(await line.textContent()).startsWith('Measuring') && !(await line.textContent()).startsWith('No physical'), 'the gap measurement');
  const { status: gStatus, body: g } = await api(page, '/api/measure?q=' + encodeURIComponent(`${ROOT}/${GAP_NAME}`));
  const gapLine = gStatus !== 200 ? 'Not measured: ' + g.error
    : g.complete ? null : 'Incomplete measurement. No physical total claimed. ' + g.errors.join('; ');
  assert.ok(gapLine, 'an unreadable folder cannot be measured completely');
  assert.equal(await line.textContent(), gapLine);
  await page.keyboard.press('Escape');
  // The vanished path's dossier (and maybe the gap's measurement) fail for real.
  await finish(s, ['Failed to load resource: the server responded with a status of 400']);
});

// ---- growth, duplicates, coverage ---------------------------------------------

test('duplicates, growth before a second scan, coverage, and stale view replies', async () => {
  const s = await openPage();
  const { page, context } = s;
  const { body: scanStatus } = await api(page, '/api/status');
  const scan = scanStatus.scan;

  await page.getByRole('button', { name: 'Duplicate leads' }).click();
  await page.locator('#special .report').waitFor();
  const { body: dup } = await api(page, '/api/duplicates');
  assert.equal(await text(page, '#heading'), 'Same size. Second look.');
  assert.ok(await page.locator('#overview').isHidden());
  assert.ok(await page.locator('#workspace').isHidden());
  assert.equal(await text(page, '#special h2'), 'Leads, not verdicts');
  assert.equal(await text(page, '#special > p.muted'), dup.notice);
  assert.equal(await text(page, '#special .report > li > strong'), '2 files · 13 MB each');
  assert.deepEqual((await page.locator('#special .examples li').allTextContents()).sort(),
    [`${ROOT}/media/clip-a.mov`, `${ROOT}/media/clip-b.mov`]);
  assert.equal(await text(page, '#special .report > li > span'), 'Same-size only. Not a verified duplicate.');

  await page.getByRole('button', { name: 'What\'s growing' }).click();
  await page.locator('#special h2').waitFor();
  await waitText(page, '#special > p.message', 'Your baseline is saved. Growth appears after a second completed scan.');
  assert.equal(await text(page, '#special h2'), 'Directory growth');

  await page.getByRole('button', { name: 'Index & coverage' }).click();
  const facts = Object.fromEntries(await page.locator('#special .fact').evaluateAll(
    (items) => items.map((i) => [i.querySelector('dt').textContent, i.querySelector('dd').textContent])));
  assert.equal(Object.keys(facts).length, 10);
  assert.equal(facts.Scope, ROOT);
  assert.equal(facts.Coverage, `${scan.files} files · ${scan.directories} directories · ${scan.errors} reported gaps`);
  assert.equal(facts.Excluded, scan.excluded.join('\n'));
  assert.match(facts['Scanner privileges'], /^Standard user\./);
  assert.match(facts['Korvane’s own footprint'], /^[\d,.]+ \w+ file-block references in the private state folder, NOT unique physical usage;/);
  assert.equal(await text(page, '#special h3'), 'Coverage gaps (first 40)');

  // A growth reply that arrives after the view changed is dropped.
  let release;
  const held = new Promise((r) => { release = r; });
  await context.route('**/api/growth', async (route) => { await held; await route.continue(); });
  await page.getByRole('button', { name: 'What\'s growing' }).click();
  await page.getByRole('button', { name: 'Duplicate leads' }).click();
  await page.locator('#special .report').waitFor();
  const late = page.waitForEvent('requestfinished', (r) => r.url().endsWith('/api/growth'));
  release();
  await late;
  await page.waitForTimeout(200);
  assert.equal(await text(page, '#special h2'), 'Leads, not verdicts');
  await finish(s);
});

// ---- rescan -------------------------------------------------------------------

test('a finished rescan refreshes the page without a reload', async () => {
  const s = await openPage();
  const { page } = s;
  const { body: status } = await api(page, '/api/status');
  await page.evaluate(() => { window.__sameDocument = true; });
  const navigations = s.navigations;

  // Grow the dependency folder by 12 MiB and add a file.
  fs.writeFileSync(path.join(ROOT, 'projects/app/node_modules/more.bin'), Buffer.alloc(12 * 1024 * 1024, 1));
  fs.writeFileSync(path.join(ROOT, 'fresh-file.txt'), 'new\n');

  await recordTexts(page, '#notice');
  await page.locator('#rescan').click();
  // The tick that sees the scan finished replaces this notice.
  await waitSeen(page, '#notice', 'Refresh queued. Your current index stays available while the next one builds.');
  // Two files added; gone.txt was removed after the first scan.
  await waitText(page, '#file-count', (status.scan.files + 1).toLocaleString('en-US'), 40000);
  await until(async () => (await entryNames(page)).includes('fresh-file.txt'), 'the listing to show the new file');
  assert.ok(await page.evaluate(() => window.__sameDocument), 'no page reload');
  assert.equal(s.navigations, navigations);

  await page.getByRole('button', { name: 'What\'s growing' }).click();
  await page.locator('#special .report').waitFor();
  const rows = await page.locator('#special .report > li').evaluateAll((items) => items.map((i) => [
    i.querySelector('strong').textContent, i.querySelector('.mono').textContent, i.querySelector('.muted').textContent]));
  const grown = rows.find(([, p]) => p === `${ROOT}/projects/app/node_modules`);
  assert.ok(grown, JSON.stringify(rows));
  assert.equal(grown[0], '+13 MB file-block change (not physical growth)');
  assert.match(grown[2], / → /);
  await finish(s);
});

// ---- agent actions ------------------------------------------------------------

test('agent actions in a plain browser: invite dialog and grant notice', async () => {
  const s = await openPage();
  const { page, context } = s;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: URL_MAIN });
  const grantText = 'Open the standalone Korvane app to grant or revoke access. Browser pages cannot grant agent file permissions.';
  for (const id of ['grant-ordinary', 'grant-elevated', 'manage-grants']) {
    await page.evaluate(() => { document.getElementById('notice').hidden = true; });
    const before = s.requests.filter((r) => !/\/api\/(capacity|progress)$/.test(r.url)).length;
    await page.locator('#' + id).click();
    await waitText(page, '#notice', grantText);
    assert.ok(await page.locator('#notice').isVisible());
    assert.ok(await page.locator('#notice').evaluate((n) => n.classList.contains('error')));
    await page.waitForTimeout(200);
    assert.equal(s.requests.filter((r) => !/\/api\/(capacity|progress)$/.test(r.url)).length, before, `${id} makes no request`);
  }

  const { body: invitation } = await api(page, '/api/invite');
  await page.locator('#invite-agent').click();
  const dialog = page.locator('#agent-invitation');
  await until(() => dialog.evaluate((d) => d.open), 'the invitation dialog');
  await until(async () => (await page.locator('#invitation-text').inputValue()) === invitation.text, 'the invitation text');
  assert.equal(await page.locator('#invitation-text').getAttribute('rows'), '16');
  assert.ok(await page.locator('#invitation-text').evaluate((t) => t.readOnly));
  await page.locator('#copy-invitation').click();
  await waitText(page, '#copy-invitation', 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), invitation.text);
  await page.locator('#close-invitation').click();
  assert.ok(!(await dialog.evaluate((d) => d.open)));
  await finish(s);
});

test('invitation copy without a clipboard selects the text', async () => {
  const s = await openPage({
    init: () => {
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: () => Promise.reject(new Error('Write permission denied')) },
      });
    },
  });
  const { page } = s;
  await page.locator('#invite-agent').click();
  await until(async () => (await page.locator('#invitation-text').inputValue()).length > 0, 'the invitation text');
  await page.locator('#copy-invitation').click();
  await waitText(page, '#invitation-status', 'Clipboard unavailable. The instructions are selected for manual copy.');
  const selection = await page.locator('#invitation-text').evaluate((t) => [t.selectionStart, t.selectionEnd, t.value.length]);
  assert.deepEqual(selection, [0, selection[2], selection[2]]);
  await page.keyboard.press('Escape');

  // The dossier's copy fails the same way into a notice.
  await page.getByRole('button', { name: 'Inspect projects', exact: true }).click();
  await until(() => page.locator('#copy-plan').isEnabled(), 'the dossier');
  await page.locator('#copy-plan').click();
  await waitText(page, '#notice', 'Clipboard unavailable: Write permission denied. Use Save dossier.');
  await finish(s);
});

test('inside the desktop app the agent buttons post DesktopAction messages', async () => {
  const s = await openPage({
    init: () => {
      window.__posted = [];
      window.webkit = { messageHandlers: { korvane: { postMessage: (m) => window.__posted.push(m) } } };
    },
  });
  const { page } = s;
  const noticeBefore = await text(page, '#notice');
  for (const id of ['invite-agent', 'grant-ordinary', 'grant-elevated', 'manage-grants']) await page.locator('#' + id).click();
  assert.deepEqual(await page.evaluate(() => window.__posted),
    [{ action: 'invite' }, { action: 'grantOrdinary' }, { action: 'grantElevated' }, { action: 'manageGrants' }]);
  assert.ok(!(await page.locator('#agent-invitation').evaluate((d) => d.open)));
  assert.deepEqual(apiRequests(s, '/api/invite'), []);
  assert.equal(await text(page, '#notice'), noticeBefore);
  await finish(s);
});

// ---- failure notices ----------------------------------------------------------

test('failures become the documented notices', async () => {
  const s = await openPage();
  const { page, context } = s;

  // The engine gone: the tick says so, and stops saying so when it is back.
  await context.route('**/api/capacity', (route) => route.abort());
  await waitText(page, '#notice', 'Local service unavailable: Failed to fetch', TICK_WAIT);
  assert.ok(await page.locator('#notice').evaluate((n) => n.classList.contains('error')));
  await context.unroute('**/api/capacity');
  await until(() => page.locator('#notice').isHidden(), 'the notice to clear', TICK_WAIT);

  // A failed scheduled scan.
  await context.route('**/api/progress', (route) => route.fulfill({
    json: { at: 1, error: 'Metadata scanner failed (exit status: 1)', state: 'error' } }));
  await waitText(page, '#notice', 'Last refresh failed: Metadata scanner failed (exit status: 1). A previous complete index, if present, is retained.', TICK_WAIT);
  await context.unroute('**/api/progress');

  // Listing failures: the reply's error, or the status when it has none.
  for (const [reply, expected] of [
    [{ status: 400, json: { error: 'Unknown list mode' } }, 'Unknown list mode'],
    [{ status: 500, json: {} }, 'Request failed (500)'],
  ]) {
    await context.route('**/api/list?*', (route) => route.fulfill(reply));
    await page.locator('#sort-mode').selectOption('dirs');
    await waitText(page, '#rows', expected);
    await page.locator('#sort-mode').selectOption('browse');
    await waitText(page, '#rows', expected);
    await context.unroute('**/api/list?*');
  }

  // The plain-text 429 refusal fails with the JSON parser's message.
  await context.route('**/api/plan?*', (route) => route.fulfill({
    status: 429, contentType: 'text/plain; charset=UTF-8', body: 'Too many concurrent requests' }));
  await page.locator('#root').click();
  await listed(page);
  await page.getByRole('button', { name: 'Inspect projects', exact: true }).click();
  await until(async () => (await page.locator('#plan-content .warning').count()) > 0, 'the failed dossier');
  const parseMessage = await text(page, '#plan-content .warning');
  assert.ok(!parseMessage.startsWith('Request failed ('), parseMessage);
  assert.match(parseMessage, /JSON/);
  await page.keyboard.press('Escape');

  // A refused rescan.
  await context.route('**/api/rescan', (route) => route.fulfill({ status: 409, json: { error: 'A scan is already running' } }));
  await page.locator('#rescan').click();
  await waitText(page, '#notice', 'A scan is already running');
  assert.ok(await page.locator('#notice').evaluate((n) => n.classList.contains('error')));

  // The status itself failing.
  await context.route('**/api/status', (route) => route.fulfill({ status: 503, json: { error: 'database disk image is malformed' } }));
  await page.reload();
  await waitText(page, '#notice', 'The local index could not be read: database disk image is malformed');
  await waitText(page, '#rows', 'The local index is unavailable. Retry the scan or resolve the reported access problem. Live capacity remains available.');
  await finish(s, ['Failed to load resource', 'net::ERR_FAILED']);
});

test('byte counts and path shortening as the page formats them', async () => {
  const cases = [
    [0, '0 B'], [999, '999 B'], [1000, '1 KB'], [1500000000, '1.5 GB'], [null, '—'], [-2500000000000, '-2.5 TB'],
  ];
  const s = await openPage();
  const { page, context } = s;
  const entries = cases.map(([logical], i) => ({
    allocation_status: 'not_measured', category: 'Projects & other', files: 1, kind: 'file', logical, mtime: 0,
    name: `f${i}`, path: i === 0 ? '/System/Volumes/Data/Users' : i === 1 ? '/System/Volumes/Data' : `/x/f${i}`,
    physical_data_bytes: null, referenced_file_blocks_bytes: 0, risk: 'keep',
  }));
  await context.route('**/api/list?*', (route) => route.fulfill({ json: { entries, has_more: false, limit: 40, mode: 'dirs', offset: 0 } }));
  await page.locator('#sort-mode').selectOption('dirs');
  await until(async () => (await entryNames(page)).includes('f0'), 'the canned listing');
  const sizes = await page.locator('#rows .entry-size strong').allTextContents();
  assert.deepEqual(sizes, cases.map(([, shown]) => shown + ' file bytes'));
  const paths = await page.locator('#rows .entry-path').allTextContents();
  assert.equal(paths[0], '/Users', 'the Data-volume prefix is dropped before a slash');
  assert.equal(paths[1], '/System/Volumes/Data', 'the prefix alone is kept');
  await finish(s);
});

// ---- keyboard, looks, accessibility --------------------------------------------

test('keyboard reaches and works every control, with a visible focus', async () => {
  const s = await openPage();
  const { page } = s;
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
  const box = await page.locator('.skip-link').boundingBox();
  assert.ok(box && box.y >= 0, 'the skip link shows on focus');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'main');

  // Tab once round the page: every enabled, visible control takes focus.
  await page.evaluate(() => document.activeElement.blur());
  for (let i = 0; i < 300; i += 1) {
    await page.keyboard.press('Tab');
    const key = await page.evaluate(() => {
      const a = document.activeElement;
      a.dataset.kbd = '1';
      const style = getComputedStyle(a);
      return [a.tagName, style.outlineStyle, parseFloat(style.outlineWidth)];
    });
    if (key[0] !== 'BODY' && (key[1] === 'none' || key[2] < 2)) assert.fail(`no visible focus on ${key[0]}`);
  }
  const missed = await page.evaluate(() => Array.from(document.querySelectorAll('a[href], button, select, input, textarea'))
    .filter((e) => !e.disabled && e.getClientRects().length > 0 && !e.closest('dialog') && e.dataset.kbd !== '1')
    .map((e) => e.id || e.className || e.textContent));
  assert.deepEqual(missed, [], 'controls Tab never reached');

  // Navigation and the dossier by keyboard; Escape returns focus.
  await page.locator('[data-view="recovery"]').focus();
  await page.keyboard.press('Enter');
  assert.equal(await text(page, '#heading'), 'Make room, thoughtfully.');
  await page.locator('[data-view="explore"]').focus();
  await page.keyboard.press('Space');
  assert.equal(await text(page, '#heading'), 'Follow the footprint.');
  await listed(page);
  const inspect = page.getByRole('button', { name: 'Inspect projects', exact: true });
  await inspect.focus();
  await page.keyboard.press('Enter');
  assert.ok(await page.locator('#dossier').evaluate((d) => d.open));
  assert.ok(await page.evaluate(() => document.getElementById('dossier').contains(document.activeElement)));
  await page.keyboard.press('Escape');
  assert.ok(!(await page.locator('#dossier').evaluate((d) => d.open)));
  assert.ok(await inspect.evaluate((b) => b === document.activeElement), 'focus returns to Inspect');

  await page.locator('#sort-mode').focus();
  await page.keyboard.press('ArrowDown');
  await listed(page);
  assert.equal(await page.locator('#sort-mode').inputValue(), 'dirs');
  await finish(s);
});

test('palette, widths, breakpoints and reduced motion', async () => {
  const s = await openPage();
  const { page } = s;
  const palette = await page.evaluate(() => {
    const style = getComputedStyle(document.documentElement);
    return Object.fromEntries(['--bg', '--paper', '--ink', '--muted', '--line', '--green', '--lime', '--sidebar']
      .map((p) => [p, style.getPropertyValue(p).trim()]));
  });
  assert.deepEqual(palette, { '--bg': '#f5f5ef', '--paper': '#fff', '--ink': '#202e2d', '--muted': '#69746f',
    '--line': '#e2e5dd', '--green': '#285a49', '--lime': '#d9f38b', '--sidebar': '#172c28' });

  const layout = () => page.evaluate(() => {
    const side = getComputedStyle(document.querySelector('.sidebar'));
    const entry = document.querySelector('#rows .entry');
    const name = entry.querySelector('.entry-name').getBoundingClientRect();
    const inspect = entry.querySelector('.inspect').getBoundingClientRect();
    return {
      position: side.position,
      width: document.querySelector('.sidebar').getBoundingClientRect().width,
      mainWidth: document.getElementById('main').getBoundingClientRect().width,
      mainLeft: document.getElementById('main').getBoundingClientRect().left,
      overflow: document.documentElement.scrollWidth > window.innerWidth,
      tagline: getComputedStyle(document.querySelector('.tagline')).display,
      foot: getComputedStyle(document.querySelector('.sidebar-foot')).display,
      inspectBelow: inspect.top >= name.bottom,
    };
  });
  for (const [width, check] of [
    [2400, (l) => l.position === 'fixed' && l.width === 236 && l.mainWidth <= 1740],
    [1600, (l) => l.position === 'fixed' && l.width === 236 && l.mainLeft >= 236 + 64],
    [1280, (l) => l.position === 'fixed' && l.width === 236 && !l.inspectBelow],
    [1000, (l) => l.position === 'fixed' && l.width === 205],
    [700, (l) => l.position === 'static' && l.tagline === 'none' && l.foot === 'none' && l.inspectBelow],
    [360, (l) => l.position === 'static' && l.inspectBelow],
  ]) {
    await page.setViewportSize({ width, height: 860 });
    const l = await layout();
    assert.ok(check(l), `layout at ${width}px: ${JSON.stringify(l)}`);
    assert.ok(!l.overflow, `no sideways scrolling at ${width}px`);
  }
  assert.equal(await page.locator('#disk-used').evaluate((e) => getComputedStyle(e).transitionDuration), '0.6s');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await page.locator('#disk-used').evaluate((e) => getComputedStyle(e).transitionDuration), '0s');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).scrollBehavior), 'auto');
  await finish(s);
});

test('no serious accessibility violation on any view or dialog', async () => {
  const s = await openPage();
  const { page } = s;
  await runAxe(page, 'overview');
  for (const [label, ready] of [
    ['Explore storage', '#rows .entry'], ['Recovery desk', '#rows .entry'], ['What\'s growing', '#special h2'],
    ['Duplicate leads', '#special h2'], ['Index & coverage', '#special h2'],
  ]) {
    await page.getByRole('button', { name: label }).click();
    await page.locator(ready).first().waitFor();
    await runAxe(page, label);
  }
  await page.getByRole('button', { name: 'Explore storage' }).click();
  await listed(page);
  await page.getByRole('button', { name: 'Inspect projects', exact: true }).click();
  await until(() => page.locator('#copy-plan').isEnabled(), 'the dossier');
  await runAxe(page, 'dossier dialog');
  await page.keyboard.press('Escape');
  await page.locator('#invite-agent').click();
  await until(() => page.locator('#agent-invitation').evaluate((d) => d.open), 'the invitation');
  await runAxe(page, 'invitation dialog');
  await finish(s);
});

// Walks every page kind of the web interface in Debian's chromium, as a
// person would, against the real server and a fixture repository: what each
// page shows, that links lead where they say, line links, dark mode, phone
// width, that no script from repository content runs, that the console stays
// clean and nothing is fetched from elsewhere; a screenshot of each page
// kind lands in --out.
//   node browser_test.mjs --bin build/bin --out build/.../screenshots [--docs docs]
// With --docs it also writes the README's two small screenshots there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Stack, launchBrowser } from './stack.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const bin = path.resolve(arg('--bin', 'build/bin'));
const out = path.resolve(arg('--out', 'build/ui-screenshots'));
const docs = arg('--docs');
fs.mkdirSync(out, { recursive: true });

const stack = new Stack(bin);
const [c1, c2, c3, feature, c5] = stack.makeDemo();
await stack.startServer();
// A server without the browsing methods cannot be browsed: skip (ctest
// reads 77 as skipped) rather than fail on every page.
if (!(await stack.serverBrowses())) {
  console.log('SKIP: vorn_caldrex_server does not answer repo.branches');
  await stack.stop();
  process.exit(77);
}
await stack.startUi();

const context = await launchBrowser(chromium, path.join(stack.dir, 'profile'));
const page = context.pages()[0] ?? await context.newPage();
const problems = [];
let expectErrorStatus = false;
page.on('console', (m) => {
  if (m.type() !== 'error') return;
  // Chromium logs a failed status of the page itself; those pages are on purpose.
  if (expectErrorStatus && /status of (404|400|502)/.test(m.text())) return;
  problems.push(`console on ${page.url()}: ${m.text()}`);
});
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
const requests = [];
page.on('request', (r) => requests.push(r.url()));
// What really reached the interface, cache hits left out.
const cdp = await context.newCDPSession(page);
await cdp.send('Network.enable');
const servedFromCache = new Set();
let stylesheetFetches = 0;
cdp.on('Network.requestServedFromCache', (e) => servedFromCache.add(e.requestId));
cdp.on('Network.responseReceived', (e) => {
  if (e.response.url.includes('/static/style.css') && !e.response.fromDiskCache && !servedFromCache.has(e.requestId))
    stylesheetFetches++;
});

let failures = 0;
async function step(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n     ${e.stack ?? e}`);
  }
}
const shot = (name) => page.screenshot({ path: path.join(out, `${name}.png`), fullPage: false });
const text = (sel) => page.locator(sel).first().innerText();
const pathOf = () => decodeURIComponent(new URL(page.url()).pathname);

await step('ui.url is private and --url prints it', async () => {
  assert.equal(stack.urlFileMode, 0o600);
  assert.equal(stack.printedUrl, stack.url);
  assert.match(stack.token, /^[0-9a-f]{64}$/);
});

await step('the token is swapped for a cookie; repositories page', async () => {
  const r = await page.goto(stack.url);
  assert.equal(r.status(), 200);
  assert.equal(page.url(), stack.origin + '/', 'the token leaves the address bar');
  const cookies = await context.cookies();
  const c = cookies.find((k) => k.name.startsWith('vorn_ui_token_'));
  assert.ok(c && c.httpOnly && c.sameSite === 'Strict' && c.path === '/');
  assert.equal(await page.evaluate(() => document.cookie), '', 'script cannot read the token');
  assert.match(await text('ul.repos'), /demo/);
  assert.match(await text('ul.repos'), /A <demo> repository & its "awkward" cases/);
  assert.match(await text('ul.repos'), /Remove the guide; update the README/);
  await shot('repositories');
});

await step('repository home: README rendered safely, latest check-ins, branches, tags', async () => {
  await page.click('ul.repos a.name:text("demo")');
  assert.equal(pathOf(), '/r/demo');
  assert.equal(await text('.md h1'), 'Demo repository');
  assert.equal(await page.locator('.md table td').first().innerText(), 'a');
  assert.equal(await page.locator('.md del').innerText(), 'struck');
  assert.equal(await page.locator('.md input[type=checkbox]').count(), 2);
  assert.equal(await page.locator('.md a[href="https://example.invalid/autolinked"]').count(), 1);
  const bad = await page.evaluate(() => [window.readmeScriptRan, window.linkScriptRan,
    document.querySelectorAll('.md script').length,
    [...document.querySelectorAll('a')].filter((a) => /^\s*(javascript|data):/i.test(a.getAttribute('href') ?? '')).length]);
  assert.deepEqual(bad, [undefined, undefined, 0, 0]);
  await page.click('.md a:text("a harmless looking link")').catch(() => {});
  assert.equal(await page.evaluate(() => window.linkScriptRan), undefined);
  assert.match(await text('aside'), /feature/);
  assert.match(await text('aside'), /trunk/);
  assert.match(await text('aside'), /v1\.0/);
  assert.equal(await page.locator('aside ul.log li').count(), 5);
  await shot('home');
});

await step('timeline: rows, branch filter, links to check-ins', async () => {
  await page.goto(stack.origin + '/r/demo');
  await page.click('header nav a:text("Timeline")');
  assert.equal(pathOf(), '/r/demo/timeline');
  assert.equal(await page.locator('ul.log li').count(), 5);
  const first = page.locator('ul.log li').first();
  assert.match(await first.innerText(), /Remove the guide/);
  assert.match(await first.innerText(), /\d{4}-\d\d-\d\d \d\d:\d\d UTC/);
  assert.match(await first.innerText(), /bob/);
  await shot('timeline');
  await page.selectOption('select[name=branch]', 'feature');
  await page.click('form.filter button');
  assert.equal(new URL(page.url()).searchParams.get('branch'), 'feature');
  assert.equal(await page.locator('ul.log li').count(), 1);
  assert.match(await text('ul.log'), /Work on a feature/);
  await page.click('ul.log a.hash');
  assert.equal(pathOf(), `/r/demo/checkin/${feature}`);
});

await step('check-in: facts, parent and child links, escaped comment, unified diff', async () => {
  await page.goto(`${stack.origin}/r/demo/checkin/${c3}`);
  assert.equal(await text('.comment'), 'Fix <b>main</b> & friends\n\nA longer explanation.');
  assert.equal(await page.locator('.comment b').count(), 0);
  assert.equal(await text('dd.full'), c3);
  assert.match(await text('.ci'), /alice/);
  assert.match(await text('.ci'), /v1\.0/);
  assert.match(await text('.ci'), /trunk/);
  assert.match(await text('.diff'), /\+\/\* appended \*\//);
  assert.match(await text('.diff'), /-  \/\* body \*\/ line 7/);
  assert.equal(await page.locator('.fd').count(), 1);
  await shot('checkin');
  const children = await page.locator('dt:text("Children") + dd a').count();
  assert.equal(children, 2);
  await page.click('dt:text("Parents") + dd a');
  assert.equal(pathOf(), `/r/demo/checkin/${c2}`);
  assert.match(await text('.fd'), /Diff too large/);
  const raw = await page.locator('.fd a:text("view raw")').getAttribute('href');
  assert.equal(decodeURIComponent(raw), `/r/demo/raw/${c2}/big/large.txt`);
  await page.goto(`${stack.origin}/r/demo/checkin/${c1}`);
  assert.match(await text('dt:text("Parents") + dd'), /none/);
  assert.match(await text('main'), /logo\.png/);
});

await step('tree: folders, awkward names, a file reached by clicking', async () => {
  await page.goto(`${stack.origin}/r/demo`);
  await page.click('header nav a:text("Files")');
  const names = await page.locator('table.tree td:first-child a').allInnerTexts();
  for (const n of ['big/', 'names/', 'src/', 'README.md', 'logo.png']) assert.ok(names.includes(n), `${n} in ${names}`);
  assert.ok(!names.includes('docs/'), 'the guide was removed on trunk');
  await shot('tree');
  await page.click('table.tree a:text("names/")');
  await page.click('table.tree a:text(\'a <b> & "c".txt\')');
  assert.equal(pathOf(), `/r/demo/file/${c5}/names/a <b> & "c".txt`);
  assert.match(await text('.src'), /a file whose name holds markup/);
  await page.click('h1.crumbs a:text("names")');
  await page.click('table.tree a:text("with space.txt")');
  assert.match(await text('.src'), /spaces in the name/);
});

await step('file view: numbered lines, #L10 and #L5-8 highlighted', async () => {
  await page.goto(`${stack.origin}/r/demo/file/${c5}/src/main.c`);
  assert.equal(await page.locator('.src tr').count(), 46);
  await page.click('#L10 td.ln a');
  assert.equal(new URL(page.url()).hash, '#L10');
  const bg = (id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).backgroundColor, id);
  const plain = await bg('L11');
  assert.notEqual(await bg('L10'), plain, 'the followed line is highlighted');
  await page.goto(`${stack.origin}/r/demo/file/${c5}/src/main.c#L5-8`);
  await page.waitForSelector('#L5.hl');
  for (const i of [5, 6, 7, 8]) assert.notEqual(await bg(`L${i}`), plain, `line ${i}`);
  assert.equal(await bg('L9'), plain);
  await shot('file');
});

await step('raw and download: sandboxed, as the bytes are', async () => {
  await page.goto(`${stack.origin}/r/demo/file/${c5}/README.md`);
  const rawHref = await page.locator('p.meta a:text("raw")').getAttribute('href');
  const raw = await context.request.get(stack.origin + rawHref);
  assert.equal(raw.status(), 200);
  assert.equal(raw.headers()['content-security-policy'], 'sandbox');
  assert.equal(raw.headers()['x-content-type-options'], 'nosniff');
  assert.match(await raw.text(), /<script>window.readmeScriptRan/);
  const dlHref = await page.locator('p.meta a:text("download")').getAttribute('href');
  const dl = await context.request.get(stack.origin + dlHref);
  assert.match(dl.headers()['content-disposition'], /^attachment; filename\*=UTF-8''README\.md$/);
  // A raw HTML file would run nothing on our origin: the sandbox makes it an opaque origin.
  const r = await page.goto(stack.origin + rawHref);
  assert.equal(await page.evaluate(() => window.readmeScriptRan), undefined);
  assert.equal(r.status(), 200);
});

await step('binary and large files are named, not dumped', async () => {
  await page.goto(`${stack.origin}/r/demo/file/${c5}/logo.png`);
  assert.match(await text('main'), /Binary file, not shown/);
  assert.equal(await page.locator('.src').count(), 0);
  await page.goto(`${stack.origin}/r/demo/file/${c5}/big/large.txt`);
  assert.match(await text('main'), /too large to show here/);
});

await step('file history', async () => {
  await page.goto(`${stack.origin}/r/demo/file/${c5}/src/main.c`);
  await page.click('p.meta a:text("history")');
  assert.equal(pathOf(), '/r/demo/history/src/main.c');
  const rows = await page.locator('ul.log li').allInnerTexts();
  assert.equal(rows.length, 2);
  assert.match(rows[0], /changed/i);
  assert.match(rows[1], /added/i);
  await shot('history');
  await page.click('ul.log li >> nth=1 >> a.hash');
  assert.equal(pathOf(), `/r/demo/checkin/${c1}`);
});

await step('compare two check-ins', async () => {
  await page.goto(`${stack.origin}/r/demo`);
  await page.click('header nav a:text("Compare")');
  await page.fill('input[name=from]', c1.slice(0, 10));
  await page.fill('input[name=to]', c5.slice(0, 10));
  await page.click('form.filter button');
  const files = await page.locator('ul.changes li').allInnerTexts();
  assert.ok(files.some((f) => /big\/large\.txt/.test(f)));
  assert.ok(files.some((f) => /docs\/guide\.md/.test(f) && /removed/i.test(f)));
  await shot('compare');
});

await step('error pages: 404 and 400 with their status', async () => {
  expectErrorStatus = true;
  let r = await page.goto(`${stack.origin}/r/no-such-repo`);
  assert.equal(r.status(), 404);
  await shot('error');
  r = await page.goto(`${stack.origin}/r/demo/checkin/${'0'.repeat(64)}`);
  assert.equal(r.status(), 404);
  r = await page.goto(`${stack.origin}/r/demo/file/${c5}/no/such/file`);
  assert.equal(r.status(), 404);
  r = await page.goto(`${stack.origin}/r/demo/checkin/not-a-hash`);
  assert.equal(r.status(), 400);
  expectErrorStatus = false;
});

await step('dark mode follows the system setting', async () => {
  await page.goto(`${stack.origin}/r/demo`);
  const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.emulateMedia({ colorScheme: 'dark' });
  const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(light, 'rgb(255, 255, 255)');
  assert.equal(dark, 'rgb(13, 17, 23)');
  await shot('home-dark');
  await page.goto(`${stack.origin}/r/demo/checkin/${c3}`);
  await shot('checkin-dark');
  await page.emulateMedia({ colorScheme: 'light' });
});

await step('phone width: nothing wider than the screen', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  for (const p of ['/', '/r/demo', '/r/demo/timeline', `/r/demo/checkin/${c3}`, `/r/demo/tree/${c5}`]) {
    await page.goto(stack.origin + p);
    const w = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(w <= 390, `${p} is ${w}px wide`);
  }
  await page.goto(`${stack.origin}/r/demo`);
  await shot('home-phone');
  await page.setViewportSize({ width: 1280, height: 900 });
});

await step('server down: 502, and back by itself', async () => {
  await stack.stopServer();
  expectErrorStatus = true;
  let r = await page.goto(`${stack.origin}/r/demo/timeline`);
  assert.equal(r.status(), 502);
  assert.match(await text('main'), /does not answer/);
  await shot('error-502');
  await stack.startServer();
  await page.click('a:text("try again")');
  assert.equal(pathOf(), '/r/demo/timeline');
  assert.equal(await page.locator('ul.log li').count(), 5);
  expectErrorStatus = false;
});

await step('one stylesheet, fetched once; nothing from elsewhere', async () => {
  assert.equal(stylesheetFetches, 1, `stylesheet fetched ${stylesheetFetches} times`);
  const foreign = requests.filter((u) => !u.startsWith(stack.origin) && !u.startsWith('data:'));
  assert.deepEqual(foreign, []);
});

if (docs) {
  await step('screenshots for the README', async () => {
    await page.setViewportSize({ width: 1000, height: 640 });
    await page.goto(`${stack.origin}/r/demo`);
    await page.screenshot({ path: path.join(docs, 'ui-home.png') });
    await page.goto(`${stack.origin}/r/demo/checkin/${c3}`);
    await page.screenshot({ path: path.join(docs, 'ui-checkin.png') });
    await page.setViewportSize({ width: 1280, height: 900 });
  });
}

await step('the console stayed free of errors; no script from content ran', async () => {
  assert.deepEqual(problems, []);
});

await context.close();
await stack.stop();
console.log(`${failures === 0 ? 'PASS' : 'FAIL'}: screenshots in ${out}`);
process.exit(failures === 0 ? 0 : 1);

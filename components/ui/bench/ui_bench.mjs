// The web interface's benchmark: time to first byte per page kind, alone and
// with 8 concurrent clients, the HTML weight of each page kind, the full
// navigation time in headless Chromium (cold and warm), and the interface's
// peak memory, on a repository of 10,000 check-ins and 2,000 files. The
// yardstick is the server's own answer to the page's main JSON-RPC call,
// timed in the same run: the ratio is what the interface adds.
//   node ui_bench.mjs --bin build/bin [--cache build/bench-cache]
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { Stack, launchBrowser } from '../tests/stack.mjs';

const require = createRequire(new URL('../tests/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const bin = path.resolve(arg('--bin', 'build/bin'));
const cache = path.resolve(arg('--cache', path.join(bin, '..', 'bench-cache')));
const CHECKINS = 10000, FILES = 2000;
// --repos DIR --repo NAME measures an existing repository instead.
let reposDir = arg('--repos'), repo = arg('--repo', 'history');
if (!reposDir) {
  reposDir = path.join(cache, `ui-${CHECKINS}x${FILES}`);
  if (!fs.existsSync(path.join(reposDir, 'complete'))) {
    console.log(`Writing the benchmark repository (${CHECKINS} check-ins, ${FILES} files) to ${reposDir}; this takes minutes...`);
    const r = spawnSync(path.join(bin, 'vorn_caldrex_ui_fixture'), ['history', reposDir, `${CHECKINS}`, `${FILES}`],
                        { stdio: ['ignore', 'ignore', 'inherit'] });
    if (r.status !== 0) throw new Error('the fixture program failed');
    fs.writeFileSync(path.join(reposDir, 'complete'), 'ok\n');
  }
}

const stack = new Stack(bin, { repos: reposDir });
await stack.startServer();
await stack.startUi();
const { hostname, port } = new URL(stack.origin);

function rpcResult(method, params) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ jsonrpc: '2.0', method, params, id: 1 });
    const req = http.request({ socketPath: path.join(stack.sockets, 'vorn_caldrex', 'rpc.sock'), path: '/rpc',
                               method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const answer = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        if (answer.error) reject(new Error(`${method}: ${answer.error.message}`));
        else resolve(answer.result);
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

function request(agent, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.get({ host: hostname, port, path: target, agent, headers: { Cookie: cookie, ...headers } }, (res) => {
      const ttfb = Number(process.hrtime.bigint() - t0) / 1e6;
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, ttfb, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
  });
}

// The cookie, as a browser would get it.
let cookie = '';
{
  const first = await new Promise((resolve) => http.get(`${stack.url}`, resolve));
  cookie = first.headers['set-cookie'][0].split(';')[0];
  first.resume();
}

// Straight to the server: one JSON-RPC call on its Unix socket.
const rpcSocket = path.join(stack.sockets, 'vorn_caldrex', 'rpc.sock');
const rpcAgent = new http.Agent({ keepAlive: false });
function rpc(method, params) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ jsonrpc: '2.0', method, params, id: 1 });
    const t0 = process.hrtime.bigint();
    const req = http.request({ socketPath: rpcSocket, path: '/rpc', method: 'POST', agent: rpcAgent,
                               headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } },
      (res) => {
        const ttfb = Number(process.hrtime.bigint() - t0) / 1e6;
        res.resume();
        res.on('end', () => resolve(ttfb));
      });
    req.on('error', reject);
    req.end(body);
  });
}

// Every check-in, oldest first, as the server lists them.
const hashes = [];
for (let after = null; ;) {
  const page = await rpcResult('repo.log', after ? { repo, limit: 1000, after } : { repo, limit: 1000 });
  for (const c of page.checkins) hashes.unshift(c.hash);
  if (!page.next) break;
  after = page.next;
}
const tip = hashes[hashes.length - 1];
const files = (await rpcResult('repo.files', { repo, checkin: tip })).files.map((x) => x.name);
console.log(`${repo}: ${hashes.length} check-ins, ${files.length} files at the tip`);
const deep = hashes[Math.max(0, hashes.length - 1 - 5000)];
const busy = files.find((x) => /file0000\.txt$/.test(x)) ?? files[0];
const folder = busy.includes('/') ? busy.slice(0, busy.lastIndexOf('/')) : '';
const kinds = [
  { name: 'repositories', target: '/', rpc: ['repo.list', {}] },
  { name: 'home', target: `/r/${repo}`, rpc: ['repo.log', { repo, limit: 10 }] },
  { name: 'timeline', target: `/r/${repo}/timeline`, rpc: ['repo.log', { repo, limit: 50 }] },
  { name: 'timeline, 5,000 deep', target: `/r/${repo}/timeline?after=${deep}`, rpc: ['repo.log', { repo, limit: 50, after: deep }] },
  { name: 'check-in', target: `/r/${repo}/checkin/${tip}`, rpc: ['repo.diff', { repo, from: hashes[hashes.length - 2], to: tip }] },
  { name: 'tree (root, 2,000 files)', target: `/r/${repo}/tree/${tip}`, rpc: ['repo.files', { repo, checkin: tip }] },
  { name: 'tree (folder)', target: `/r/${repo}/tree/${tip}/${folder}`, rpc: ['repo.files', { repo, checkin: tip }] },
  { name: 'file (2 KiB)', target: `/r/${repo}/file/${tip}/${busy}`, rpc: ['repo.cat', { repo, file: busy, checkin: tip }] },
  { name: 'file history', target: `/r/${repo}/history/${busy}`, rpc: ['repo.history', { repo, file: busy, limit: 50 }] },
  { name: 'compare (100 apart)', target: `/r/${repo}/compare?from=${hashes[Math.max(0, hashes.length - 101)]}&to=${tip}`,
    rpc: ['repo.diff', { repo, from: hashes[Math.max(0, hashes.length - 101)], to: tip }] },
  { name: 'raw (2 KiB)', target: `/r/${repo}/raw/${tip}/${busy}`, rpc: ['repo.cat', { repo, file: busy, checkin: tip }] },
];

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const f = (x) => x.toFixed(2).padStart(7);
const RUNS = 100, CLIENTS = 8, PER_CLIENT = 25;

const rows = [];
for (const k of kinds) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const first = await request(agent, k.target);
  if (first.status !== 200) throw new Error(`${k.name}: ${k.target} answered ${first.status}`);
  for (let i = 0; i < 5; i++) await request(agent, k.target);
  const alone = [];
  for (let i = 0; i < RUNS; i++) alone.push((await request(agent, k.target)).ttfb);
  const together = [];
  await Promise.all(Array.from({ length: CLIENTS }, async () => {
    const a = new http.Agent({ keepAlive: true, maxSockets: 1 });
    for (let i = 0; i < PER_CLIENT; i++) together.push((await request(a, k.target)).ttfb);
  }));
  const rpcTimes = [];
  for (let i = 0; i < 30; i++) rpcTimes.push(await rpc(...k.rpc));
  const gz = zlib.gzipSync(first.body, { level: 6 }).length;
  rows.push({ name: k.name, p50: pct(alone, 50), p95: pct(alone, 95), c50: pct(together, 50), c95: pct(together, 95),
              rpc: pct(rpcTimes, 50), bytes: first.body.length, gz });
}

// Full navigations in Chromium: the first visit fetches the stylesheet once,
// later ones none.
const context = await launchBrowser(chromium, path.join(stack.dir, 'profile'));
const page = context.pages()[0] ?? await context.newPage();
// Stylesheet fetches that reach the interface (cache hits left out).
let cssRequests = 0;
const cdp = await context.newCDPSession(page);
await cdp.send('Network.enable');
const fromCache = new Set();
cdp.on('Network.requestServedFromCache', (e) => fromCache.add(e.requestId));
cdp.on('Network.responseReceived', (e) => {
  if (e.response.url.includes('/static/style.css') && !e.response.fromDiskCache && !fromCache.has(e.requestId)) cssRequests++;
});
await page.goto(stack.url);
const nav = [];
for (const k of kinds.filter((x) => !x.name.startsWith('raw'))) {
  const times = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(stack.origin + k.target, { waitUntil: 'load' });
    times.push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].duration));
  }
  nav.push({ name: k.name, first: times[0], median: pct(times.slice(1), 50) });
}
const cssCold = cssRequests;
await context.close();

const status = fs.readFileSync(`/proc/${stack.ui.pid}/status`, 'utf8');
const hwm = Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024;
await stack.stop();

console.log(`\nWeb interface on ${hashes.length.toLocaleString('en')} check-ins / ${files.length.toLocaleString('en')} files (` +
            `${RUNS} requests alone, ${CLIENTS} clients x ${PER_CLIENT} together; ms)`);
console.log('page kind                  |  p50    |  p95    | p50 x8  | p95 x8  | server call p50 | ratio p50 | HTML KiB | gzip KiB');
for (const r of rows) {
  console.log(`${r.name.padEnd(26)} | ${f(r.p50)} | ${f(r.p95)} | ${f(r.c50)} | ${f(r.c95)} | ${f(r.rpc)}         | ` +
              `${(r.p50 / r.rpc).toFixed(2).padStart(6)}x   | ${(r.bytes / 1024).toFixed(1).padStart(8)} | ${(r.gz / 1024).toFixed(1).padStart(8)}`);
}
console.log('\nFull navigation in headless Chromium (ms; first visit, then median of 4 warm)');
for (const n of nav) console.log(`${n.name.padEnd(26)} | ${f(n.first)} | ${f(n.median)}`);
console.log(`\nStylesheet fetches over all ${nav.length * 5 + 1} navigations: ${cssCold} (target: one cold, none warm)`);
console.log(`Interface peak RSS (VmHWM): ${hwm.toFixed(1)} MB (target <= 20 MB)`);
console.log('Targets: p95 <= 10 ms per page kind; a typical page <= 30 KiB of HTML ' +
            '(well-regarded code browsers serve pages of about 10-30 KiB).');

// Starts the real repository server and web interface on a fixture
// repository in a temporary folder, for the browser tests and the benchmark.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

export class Stack {
  constructor(bin, { repos, keep } = {}) {
    this.bin = bin;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-ui-'));
    this.repos = repos ?? path.join(this.dir, 'repos');
    this.sockets = path.join(this.dir, 's');
    this.env = { ...process.env, VORN_SOCKET_DIR: this.sockets, VORN_CALDREX_LOG: 'warn',
                 VORN_CALDREX_UI_ADDR: '127.0.0.1:0', HOME: this.dir };
    this.keep = keep;
  }

  // The demo repository; the hashes of its check-ins, oldest first.
  makeDemo() {
    const r = spawnSync(path.join(this.bin, 'vorn_caldrex_ui_fixture'), ['demo', this.repos], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`fixture failed: ${r.stderr}`);
    return r.stdout.trim().split('\n');
  }

  async startServer() {
    this.server = spawn(path.join(this.bin, 'vorn_caldrex_server'), ['--path', this.repos],
                        { env: this.env, stdio: ['ignore', 'ignore', 'inherit'] });
    const sock = path.join(this.sockets, 'vorn_caldrex', 'rpc.sock');
    for (let i = 0; i < 200 && !fs.existsSync(sock); i++) await sleep(50);
    if (!fs.existsSync(sock)) throw new Error('the server did not come up');
  }

  // Does the server answer the methods the interface reads through?
  serverBrowses() {
    return new Promise((resolve) => {
      const body = JSON.stringify({ jsonrpc: '2.0', method: 'repo.branches', params: { repo: 'demo' }, id: 1 });
      const req = http.request({ socketPath: path.join(this.sockets, 'vorn_caldrex', 'rpc.sock'), path: '/rpc',
                                 method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve(!/"code":\s*-32601/.test(text)));
      });
      req.on('error', () => resolve(false));
      req.end(body);
    });
  }

  async stopServer() {
    if (!this.server) return;
    const done = new Promise((r) => this.server.once('exit', r));
    this.server.kill('SIGTERM');
    await done;
    this.server = null;
  }

  async startUi() {
    const urlFile = path.join(this.sockets, 'vorn_caldrex', 'ui.url');
    this.ui = spawn(path.join(this.bin, 'vorn_caldrex_ui'), [], { env: this.env, stdio: ['ignore', 'ignore', 'inherit'] });
    for (let i = 0; i < 200 && !fs.existsSync(urlFile); i++) await sleep(50);
    if (!fs.existsSync(urlFile)) throw new Error('the interface wrote no ui.url');
    this.urlFileMode = fs.statSync(urlFile).mode & 0o777;
    this.url = fs.readFileSync(urlFile, 'utf8').trim();
    this.origin = new URL(this.url).origin;
    this.token = new URL(this.url).searchParams.get('token');
    const printed = spawnSync(path.join(this.bin, 'vorn_caldrex_ui'), ['--url'], { env: this.env, encoding: 'utf8' });
    this.printedUrl = printed.stdout.trim();
  }

  async stop() {
    for (const p of [this.ui, this.server]) {
      if (!p) continue;
      const done = new Promise((r) => p.once('exit', r));
      p.kill('SIGTERM');
      await done;
    }
    if (!this.keep) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Debian's chromium with a fresh profile; never a downloaded browser.
export async function launchBrowser(chromium, profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
}

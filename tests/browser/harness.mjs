// What the browser walks share: the check tally, the server binary on a free loopback port with its
// own data directory, headless Chromium started with the flags this closed network needs, and form
// submission that waits for the navigation it starts.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const artifacts = join(dirname(fileURLToPath(import.meta.url)), 'artifacts');

let passed = 0;
let failed = 0;

export function check(name, ok, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok   ${name}`);
  } else {
    failed += 1;
    console.log(`FAIL ${name}${detail ? `: ${detail}` : ''}`);
  }
  return ok;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the server and resolves once it logs its listening line (rejects after 30 s or on exit).
function startServer(binary, home, port) {
  const config = join(home, 'config.toml');
  writeFileSync(config, `[server]\naddress = "127.0.0.1"\nport = ${port}\n`);
  const child = spawn(binary, [], {
    cwd: home,
    env: { ...process.env, QUILLMERE_HOME: home, QUILLMERE_CONFIG: config, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${output}`)), 30000);
    const onData = (chunk) => {
      output += chunk.toString();
      if (output.includes('listening on')) {
        clearTimeout(timer);
        resolve(child);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => {
      output += chunk.toString();
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}:\n${output}`));
    });
  });
}

// Submits the form by clicking `button` and returns the answer to the form post itself, once the
// browser has finished the navigation it starts, redirects included (the dashboard itself may
// send a signed-in user on to the unseal page).
export async function submit(page, button, path) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === path),
    page.waitForNavigation({ waitUntil: 'load' }),
    page.click(button),
  ]);
  return response;
}

export async function sessionCookie(context) {
  return (await context.cookies()).find((c) => c.name === 'qm_session');
}

// Runs `walk({ page, context, base })` against a fresh server in a fresh Chromium profile, then
// prints the tally and exits non-zero on any failed check or when the walk threw.
export async function run(walk) {
  const binary = process.env.QM_BINARY;
  let server;
  let browser;
  let home;
  let profile;
  try {
    if (!binary) throw new Error('QM_BINARY is not set');
    mkdirSync(artifacts, { recursive: true });
    home = mkdtempSync(join(tmpdir(), 'qm-browser-'));
    profile = mkdtempSync(join(tmpdir(), 'qm-chromium-'));
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    server = await startServer(binary, home, port);
    // A new empty profile directory: Playwright passes it to Chromium as --user-data-dir.
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    const context = browser;
    const page = context.pages()[0] ?? (await context.newPage());
    await walk({ page, context, base });
  } catch (error) {
    check('flow ran to the end', false, error.stack ?? String(error));
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (server) server.kill('SIGTERM');
    if (profile) rmSync(profile, { recursive: true, force: true });
    if (home) rmSync(home, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

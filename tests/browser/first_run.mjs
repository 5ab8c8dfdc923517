// First-run flow of the management interface in headless Chromium: set-up of the master account,
// sign-out, sign-in, the users page and adding a user, against the real server binary on a free
// loopback port with its own data directory. Each page is saved as a screenshot in artifacts/.
// Prints one line per check and a closing "N passed, N failed"; exits non-zero on any failure.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.QM_BINARY;
const artifacts = join(here, 'artifacts');
let passed = 0;
let failed = 0;

function check(name, ok, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok   ${name}`);
  } else {
    failed += 1;
    console.log(`FAIL ${name}${detail ? `: ${detail}` : ''}`);
  }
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
function startServer(home, port) {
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
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}:\n${output}`));
    });
  });
}

// Submits the form by clicking `button` and returns the answer to the form post itself, once the
// browser has finished the navigation it starts, redirects included (the dashboard itself may
// send a signed-in user on to the unseal page).
async function submit(page, button, path) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === path),
    page.waitForNavigation({ waitUntil: 'load' }),
    page.click(button),
  ]);
  return response;
}

async function sessionCookie(context) {
  return (await context.cookies()).find((c) => c.name === 'qm_session');
}

async function main() {
  if (!binary) throw new Error('QM_BINARY is not set');
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), 'qm-browser-'));
  const profile = mkdtempSync(join(tmpdir(), 'qm-chromium-'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let server;
  let browser;
  try {
    server = await startServer(home, port);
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

    // Set-up of the master account.
    const setup = await page.goto(`${base}/gui/setup`);
    check('set-up page answers 200', setup.status() === 200, `status ${setup.status()}`);
    check('set-up page title', (await page.title()) === 'Setup · Quillmere', await page.title());
    await page.screenshot({ path: join(artifacts, '1-setup.png'), fullPage: true });
    await page.fill('input[name="username"]', 'admin');
    await page.fill('input[name="password"]', 'master-password');
    const created = await submit(page, 'button[type="submit"]', '/gui/setup');
    check('set-up redirects to the dashboard', created.status() === 303 && created.headers()['location'] === '/gui/',
      `status ${created.status()} location ${created.headers()['location']}`);
    const first = await sessionCookie(context);
    check('set-up sets the HttpOnly session cookie', !!first && first.httpOnly && first.sameSite === 'Lax'
      && /^[A-Za-z0-9_-]{43}$/.test(first.value));

    // Sign-out from the header of the users page.
    await page.goto(`${base}/gui/users`);
    check('master opens the users page', (await page.title()) === 'Users · Quillmere', await page.title());
    const out = await submit(page, 'form[action="/gui/logout"] button', '/gui/logout');
    check('sign-out redirects to the sign-in page', out.status() === 303 && new URL(page.url()).pathname === '/gui/login',
      page.url());
    check('sign-out clears the cookie', !(await sessionCookie(context)));
    await page.screenshot({ path: join(artifacts, '2-login.png'), fullPage: true });

    // A wrong password, then the right one.
    await page.fill('input[name="username"]', 'admin');
    await page.fill('input[name="password"]', 'wrong-password');
    const wrong = await submit(page, 'button[type="submit"]', '/gui/login');
    check('a wrong password answers 401 with the message', wrong.status() === 401
      && (await page.textContent('.err'))?.includes('Invalid username or password.'));
    await page.fill('input[name="username"]', 'admin');
    await page.fill('input[name="password"]', 'master-password');
    const signedIn = await submit(page, 'button[type="submit"]', '/gui/login');
    check('sign-in redirects to the dashboard', signedIn.status() === 303 && signedIn.headers()['location'] === '/gui/');
    const second = await sessionCookie(context);
    check('sign-in sets a new session cookie', !!second && second.value !== first?.value);

    // The users page and adding a user.
    await page.goto(`${base}/gui/users`);
    check('users page lists the master', (await page.locator('td', { hasText: /^admin$/ }).count()) === 1);
    await page.screenshot({ path: join(artifacts, '3-users.png'), fullPage: true });
    await page.fill('form[action="/gui/users"] input[name="username"]', 'alice');
    await page.fill('form[action="/gui/users"] input[name="password"]', 'alice-password');
    const added = await submit(page, 'form[action="/gui/users"] button[type="submit"]', '/gui/users');
    check('adding a user redirects to the users page', added.status() === 303
      && new URL(page.url()).pathname === '/gui/users', page.url());
    check('the new user is listed', (await page.locator('td', { hasText: /^alice$/ }).count()) === 1);
    check('the new user has a disable form', (await page.locator('form[action$="/disable"]').count()) === 1);
    await page.screenshot({ path: join(artifacts, '4-user-added.png'), fullPage: true });
  } catch (error) {
    check('flow ran to the end', false, error.stack ?? String(error));
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (server) server.kill('SIGTERM');
    rmSync(profile, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

await main();

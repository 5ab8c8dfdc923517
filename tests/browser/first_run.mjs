// First-run flow of the management interface in headless Chromium: set-up of the master account,
// sign-out, sign-in, the users page and adding a user, against the real server binary on a free
// loopback port with its own data directory. Each page is saved as a screenshot in artifacts/.
// Prints one line per check and a closing "N passed, N failed"; exits non-zero on any failure.
import { join } from 'node:path';
import { artifacts, check, run, sessionCookie, submit } from './harness.mjs';

await run(async ({ page, context, base }) => {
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
});

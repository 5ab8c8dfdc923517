// Another page on this host, on another loopback port (so "same site" to the browser), against the
// signed-in GUI in headless Chromium: its form post to a GUI action, sent with the signed-in user's
// cookie, is refused and changes nothing, and a frame of a GUI page does not render.
// Prints one line per check and a closing "N passed, N failed"; exits non-zero on any failure.
import { createServer } from 'node:http';
import { join } from 'node:path';
import { artifacts, check, run, sessionCookie, submit } from './harness.mjs';

// Serves the other origin's two pages; resolves with the server once it listens on 127.0.0.1.
function otherSite(base) {
  const pages = {
    '/post.html': `<!doctype html><title>other</title>
      <form id="f" method="POST" action="${base}/gui/users">
        <input name="username" value="mallory"><input name="password" value="mallory-password">
      </form><script>document.getElementById('f').submit();</script>`,
    '/frame.html': `<!doctype html><title>other</title><iframe id="gui" src="${base}/gui/users"></iframe>`,
  };
  const server = createServer((req, res) => {
    const page = pages[req.url];
    res.writeHead(page ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page ?? '');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

await run(async ({ page, context, base }) => {
  await page.goto(`${base}/gui/setup`);
  await page.fill('input[name="username"]', 'admin');
  await page.fill('input[name="password"]', 'master-password');
  const created = await submit(page, 'button[type="submit"]', '/gui/setup');
  check('the master account is set up from the GUI itself', created.status() === 303, `${created.status()}`);
  const cookie = await sessionCookie(context);
  check('the browser holds the session cookie', !!cookie);

  const other = await otherSite(base);
  try {
    const origin = `http://127.0.0.1:${other.address().port}`;

    // The other port's page posts the add-user form with the master's cookie.
    const [posted] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/gui/users'),
      page.goto(`${origin}/post.html`),
    ]);
    await page.waitForLoadState('load');
    const sentCookie = (await posted.request().allHeaders()).cookie ?? '';
    check('the browser sent the session cookie with the other page\'s post', sentCookie.includes('qm_session='),
      sentCookie);
    check('the post is refused with 403', posted.status() === 403, `${posted.status()}`);
    check('the refusal is the message page', (await page.textContent('h1'))?.trim() === 'Request refused',
      await page.textContent('h1'));
    await page.screenshot({ path: join(artifacts, 'cross-origin-1-refused.png'), fullPage: true });
    const after = await sessionCookie(context);
    check('the session cookie is untouched', !!after && after.value === cookie.value);

    // Nothing changed, and the master is still signed in.
    await page.goto(`${base}/gui/users`);
    check('the master is still signed in', (await page.title()) === 'Users · Quillmere', await page.title());
    const rows = await page.locator('td', { hasText: /^mallory$/ }).count();
    check('no user was created', rows === 0, `${rows} rows`);

    // A frame of a GUI page on the other origin does not render it.
    const refusals = [];
    page.on('console', (m) => refusals.push(m.text()));
    const [framed] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/gui/users'),
      page.goto(`${origin}/frame.html`),
    ]);
    await page.waitForLoadState('load');
    await page.waitForTimeout(300);
    check('the framed page was asked for and answered', framed.status() === 200, `${framed.status()}`);
    check('the answer forbids framing', framed.headers()['x-frame-options'] === 'DENY'
      && framed.headers()['content-security-policy'] === "frame-ancestors 'none'");
    let rendered = false;
    for (const frame of page.frames()) {
      if (frame === page.mainFrame()) continue;
      const title = await frame.title().catch(() => '');
      if (title === 'Users · Quillmere') rendered = true;
    }
    check('the framed GUI page does not render', !rendered);
    await page.screenshot({ path: join(artifacts, 'cross-origin-2-framed.png'), fullPage: true });
  } finally {
    other.close();
  }
});

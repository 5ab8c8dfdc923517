// The whole management interface in headless Chromium, walked as its users walk it, against the
// real server binary: initialisation and the unseal shares, unsealing share by share, the master
// account, users (add, disable, enable), a vault with members in each role, the settings page
// (assign, role change, rotation, revoke), secrets (add, view, new version, read-limited, delete),
// API tokens (mint, use, revoke), AppRoles (create, issue a secret id, run the page's own login
// command), a password change, the audit page (retention, prune), sealing and sign-out.
// Every page is saved as a screenshot in artifacts/interface-NN-*.png.
// Prints one line per check and a closing "N passed, N failed"; exits non-zero on any failure.
import { spawnSync } from 'node:child_process';
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, check, run, sessionCookie, submit } from './harness.mjs';

const MASTER = ['admin', 'master-password'];
const ALICE = ['alice', 'alice-password'];
const BOB = ['bob', 'bob-password'];
const SUMMARY =
  /^\d+ events total — currently kept forever\. Each row is HMAC-signed with a key derived from the master key\.$/;
const MANAGE_ONLY = 'You manage access to this vault but cannot read its secret contents.';

await run(async ({ page, context, base }) => {
  // This run's screenshots replace the last run's, so the folder never mixes two walks.
  for (const old of readdirSync(artifacts).filter((f) => f.startsWith('interface-'))) rmSync(join(artifacts, old));
  let shots = 0;
  const shot = async (name) => {
    shots += 1;
    const file = `interface-${String(shots).padStart(2, '0')}-${name}.png`;
    await page.screenshot({ path: join(artifacts, file), fullPage: true });
  };
  const path = () => new URL(page.url()).pathname;
  const text = async (selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();
  const count = (selector, options) => page.locator(selector, options).count();
  const exact = (s) => new RegExp(`^${s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
  // The table row whose first cell is exactly `first`.
  const row = (first) => page.locator('tr').filter({ has: page.locator('td:first-child', { hasText: exact(first) }) });
  const goto = async (url) => page.goto(`${base}${url}`);
  // Clicks a link (or a link button) and waits for the page it leads to.
  const follow = async (selector) => {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
  };
  // Every confirm() the pages raise is accepted; the walk checks its text.
  let lastDialog = '';
  page.on('dialog', async (dialog) => {
    lastDialog = dialog.message();
    await dialog.accept();
  });

  const signIn = async ([username, password]) => {
    await goto('/gui/login');
    await page.fill('input[name="username"]', username);
    await page.fill('input[name="password"]', password);
    return submit(page, 'form[action="/gui/login"] button[type="submit"]', '/gui/login');
  };
  const signOut = () => submit(page, 'form[action="/gui/logout"] button', '/gui/logout');

  // --- Initialisation ---------------------------------------------------------------------------
  await goto('/gui/');
  check('a fresh instance sends the dashboard to the init page', path() === '/gui/unseal'
    && (await text('h1')) === 'Initialize Quillmere', `${path()} ${await text('h1')}`);
  check('init page offers 5 shares and threshold 3', (await page.inputValue('input[name="shares"]')) === '5'
    && (await page.inputValue('input[name="threshold"]')) === '3');
  await shot('init');
  const init = await submit(page, 'form[action="/gui/unseal/init"] button[type="submit"]', '/gui/unseal/init');
  check('initialising answers the shares page',
    init.status() === 200 && (await text('h1')) === 'Save your unseal shares',
    `${init.status()} ${await text('h1')}`);
  check('shares page warns with the threshold', (await text('.err')) === 'Copy these now — they are shown only once. '
    + 'You need any 3 of them to unseal after every restart. Lose them and the data is unrecoverable; anyone with 3 '
    + 'can unseal the instance.', await text('.err'));
  const tiles = await page.locator('.kv .k').allTextContents();
  check('shares page numbers five shares',
    tiles.join(',') === 'Share 1,Share 2,Share 3,Share 4,Share 5', tiles.join(','));
  const shares = (await page.locator('.kv .v').allTextContents()).map((s) => s.trim());
  check('each share is standard Base64', shares.length === 5 && shares.every((s) => /^[A-Za-z0-9+/]+=*$/.test(s)));
  await shot('shares');
  await follow('a[href="/gui/unseal"] button');

  // --- Unsealing share by share -----------------------------------------------------------------
  const progress = () => text('p.muted strong');
  const submitShare = async (share) => {
    await page.fill('input[name="key"]', share);
    return submit(page, 'form[action="/gui/unseal"] button[type="submit"]', '/gui/unseal');
  };
  check('unseal page shows progress 0 / 3',
    (await text('h1')) === 'Quillmere is sealed' && (await progress()) === '0 / 3',
    `${await text('h1')} ${await progress()}`);
  await shot('unseal-0');
  const bad = await submitShare('not base64!');
  check('a share that is not Base64 is refused on the page', bad.status() === 400
    && (await text('.err')) === 'share is not valid base64' && (await progress()) === '0 / 3');
  await shot('unseal-refused');
  for (const [i, share] of shares.slice(0, 2).entries()) {
    const answer = await submitShare(share);
    check(`share ${i + 1} raises the progress to ${i + 1} / 3`, answer.status() === 200
      && (await progress()) === `${i + 1} / 3` && (await count('.err')) === 0, await progress());
    await shot(`unseal-${i + 1}`);
  }
  const unsealed = await submitShare(shares[2]);
  check('the third share unseals and leads to the set-up page', unsealed.status() === 303 && path() === '/gui/setup'
    && (await text('h1')) === 'Welcome to Quillmere', `${unsealed.status()} ${path()}`);
  await shot('setup');

  // --- The master account and the dashboard -----------------------------------------------------
  await page.fill('input[name="username"]', MASTER[0]);
  await page.fill('input[name="password"]', MASTER[1]);
  await submit(page, 'form[action="/gui/setup"] button[type="submit"]', '/gui/setup');
  check('set-up signs the master in on the dashboard', path() === '/gui/' && (await text('h1')) === 'Dashboard'
    && (await text('h2')) === 'Signed in as admin master', `${path()} ${await text('h2')}`);
  check('dashboard shows the instance unsealed and no vaults', (await text('.grid .kv:nth-child(1) .v')) === 'unsealed'
    && (await text('.grid .kv:nth-child(2) .v')) === '0'
    && (await count('p.muted', { hasText: exact('No vaults yet.') })) === 1);
  check('master dashboard has the admin links, the seal form and New vault',
    (await count('a[href="/gui/users"]')) === 1 && (await count('a[href="/gui/audit"]')) === 1
    && (await count('form[action="/gui/seal"]')) === 1 && (await count('a[href="/gui/vaults/new"]')) === 1);
  await shot('dashboard-master');

  // --- Users ------------------------------------------------------------------------------------
  await follow('a[href="/gui/users"]');
  check('users page lists the master alone', (await text('h1')) === 'Users' && (await count('tr')) === 2
    && (await text('tr:nth-child(2) td:nth-child(2)')) === 'master');
  const addUser = async ([username, password]) => {
    await page.fill('form[action="/gui/users"] input[name="username"]', username);
    await page.fill('form[action="/gui/users"] input[name="password"]', password);
    return submit(page, 'form[action="/gui/users"] button[type="submit"]', '/gui/users');
  };
  for (const user of [ALICE, BOB]) {
    const added = await addUser(user);
    check(`adding ${user[0]} lists an active user`, added.status() === 303 && path() === '/gui/users'
      && (await row(user[0]).locator('td:nth-child(2)').textContent()) === 'user'
      && (await row(user[0]).locator('td:nth-child(3)').textContent()) === 'active');
  }
  const taken = await addUser(['bob', 'another-password']);
  check('a taken name is refused on the users page',
    taken.status() === 400 && (await text('.err')) === 'username already exists');
  await shot('users');
  await Promise.all([page.waitForNavigation(), row('bob').locator('form[action$="/disable"] button').click()]);
  check('disabling asks first', lastDialog === 'Disable this user? They are signed out and cannot log in.', lastDialog);
  check('a disabled user shows the pill and an enable form',
    (await row('bob').locator('td:nth-child(3)').textContent()) === 'disabled'
    && (await row('bob').locator('form[action$="/enable"]').count()) === 1);
  await shot('user-disabled');
  await signOut();
  const refused = await signIn(BOB);
  check('a disabled user cannot sign in',
    refused.status() === 401 && (await text('.err')) === 'Invalid username or password.');
  await signIn(MASTER);
  await goto('/gui/users');
  await Promise.all([page.waitForNavigation(), row('bob').locator('form[action$="/enable"] button').click()]);
  check('enabling makes the user active again', (await row('bob').locator('td:nth-child(3)').textContent()) === 'active'
    && (await row('bob').locator('form[action$="/disable"]').count()) === 1);

  // --- A vault and its settings -----------------------------------------------------------------
  await goto('/gui/');
  await follow('a[href="/gui/vaults/new"]');
  check('new-vault page', (await text('h1')) === 'New vault');
  await shot('vault-new');
  await page.fill('input[name="name"]', 'payments');
  await page.fill('input[name="description"]', 'Card processing');
  await submit(page, 'form[action="/gui/vaults"] button[type="submit"]', '/gui/vaults');
  const vault = path();
  check('creating a vault opens its page',
    /^\/gui\/vaults\/[0-9a-f-]{36}$/.test(vault) && (await text('h1')) === 'payments'
    && (await count('p.muted', { hasText: exact('Card processing') })) === 1, vault);
  check('the master sees the access sentence and Settings, no secrets and no write buttons',
    (await count('p.muted', { hasText: exact(MANAGE_ONLY) })) === 1
    && (await count(`a[href="${vault}/settings"]`)) === 1 && (await count(`a[href="${vault}/secret/new"]`)) === 0
    && (await count(`a[href="${vault}/tokens"]`)) === 0);
  await shot('vault-master');
  await follow(`a[href="${vault}/settings"] button`);
  check('settings page heading', (await text('h1')) === 'payments — settings' && (await count('.err')) === 0);
  const assign = async (username, role) => {
    await page.fill(`form[action="${vault}/assign"] input[name="username"]`, username);
    await page.selectOption(`form[action="${vault}/assign"] select[name="role"]`, role);
    return submit(page, `form[action="${vault}/assign"] button[type="submit"]`, `${vault}/assign`);
  };
  const rolePill = (username) => row(username).locator('td:nth-child(2) span.pill');
  for (const [username, role, pill] of [['alice', 'editor', 'pill ok'], ['bob', 'viewer', 'pill warn']]) {
    const assigned = await assign(username, role);
    check(`assigning ${username} as ${role} lists the member`,
      assigned.status() === 303 && path() === `${vault}/settings`
      && (await rolePill(username).textContent()) === role
      && (await rolePill(username).getAttribute('class')) === pill);
  }
  const nobody = await assign('nobody', 'viewer');
  check('assigning an unknown name shows the notice',
    nobody.status() === 200 && (await text('.err')) === 'no such user');
  await shot('settings-members');
  await signOut();

  // --- Editor: secrets, tokens and AppRoles -----------------------------------------------------
  await signIn(ALICE);
  check('a member sees the vault on the dashboard', (await text('h2')) === 'Signed in as alice user'
    && (await count(`a[href="${vault}"]`, { hasText: exact('payments') })) === 1
    && (await count('form[action="/gui/seal"]')) === 0 && (await count('a[href="/gui/users"]')) === 0);
  await shot('dashboard-member');
  await follow(`a[href="${vault}"]`);
  check('an editor sees the write buttons and no Settings', (await count(`a[href="${vault}/secret/new"]`)) === 1
    && (await count(`a[href="${vault}/tokens"]`)) === 1 && (await count(`a[href="${vault}/approles"]`)) === 1
    && (await count(`a[href="${vault}/settings"]`)) === 0
    && (await count('p.muted', { hasText: exact('No secrets yet.') })) === 1);
  await shot('vault-editor');
  const editorSettings = await goto(`${vault}/settings`);
  check('an editor is refused the settings page',
    editorSettings.status() === 403 && (await text('h1')) === 'Access denied'
    && (await text('.card p.muted')) === 'You do not have access to this vault.');
  await shot('access-denied');
  await goto(vault);

  // The secret form, a refusal, then a secret and its view.
  await follow(`a[href="${vault}/secret/new"] button`);
  check('add-secret form', (await text('h1')) === 'Add secret');
  const saveSecret = async (secretPath, data, maxReads = '') => {
    if (secretPath !== null) await page.fill('input[name="path"]', secretPath);
    await page.fill('textarea[name="data"]', data);
    await page.fill('input[name="max_reads"]', maxReads);
    return submit(page, `form[action="${vault}/secret"] button[type="submit"]`, `${vault}/secret`);
  };
  const notJson = await saveSecret('db/postgres/password', '{password');
  check('data that is not JSON is refused and kept', notJson.status() === 400
    && (await text('.err')) === 'Data must be valid JSON (e.g. {"password":"…"}).'
    && (await page.inputValue('input[name="path"]')) === 'db/postgres/password'
    && (await page.inputValue('textarea[name="data"]')) === '{password');
  await shot('secret-form-error');
  await saveSecret('db/postgres/password', '{"password":"h1dd3n"}');
  const secretUrl = `${vault}/secret?path=db%2Fpostgres%2Fpassword`;
  check('saving opens the secret view',
    page.url() === `${base}${secretUrl}` && (await text('h1')) === 'db/postgres/password'
    && (await text('h2')) === 'Current value (v1)', page.url());
  check('the view shows the value and version 1 live', (await text('pre')) === '{\n  "password": "h1dd3n"\n}'
    && (await row('v1').locator('td:nth-child(3)').textContent()) === 'live'
    && (await count('.pill', { hasText: 'single-use' })) === 0);
  await shot('secret-view');
  await follow(`a[href="${vault}/secret/new?path=db%2Fpostgres%2Fpassword"] button`);
  check('New version opens the form with the path filled in',
    (await page.inputValue('input[name="path"]')) === 'db/postgres/password');
  await saveSecret(null, '{"password":"r0tat3d","user":"app"}');
  check('a new version becomes current', (await text('h2')) === 'Current value (v2)'
    && (await text('pre')) === '{\n  "password": "r0tat3d",\n  "user": "app"\n}');
  const versions = await page.locator('tr td:first-child').allTextContents();
  check('both versions are listed, newest first', versions.join(',') === 'v2,v1', versions.join(','));
  await shot('secret-v2');

  // The longest path whose links the server takes (the New version link then holds 57,344 bytes)
  // is saved, and its view and its New version link open; one letter more is refused on the form.
  const longest = 'p'.repeat(57279);
  await goto(`${vault}/secret/new`);
  const tooLong = await saveSecret(`${longest}p`, '1');
  check('a path whose links would not fit is refused on the form', tooLong.status() === 400
    && (await text('.err')) === 'Path is too long: once URL-encoded it must fit in 57279 bytes (ASCII letters, '
      + 'digits and - . _ ~ take 1 byte each, every other byte 3).', await text('.err'));
  const atLimit = await saveSecret(longest, '1');
  check('a path at the limit opens its view', atLimit.status() === 303
    && page.url() === `${base}${vault}/secret?path=${longest}` && (await text('h2')) === 'Current value (v1)');
  await follow(`a[href="${vault}/secret/new?path=${longest}"] button`);
  check('its New version link opens the form', (await text('h1')) === 'Add secret'
    && (await page.inputValue('input[name="path"]')) === longest);
  await goto(`${vault}/secret?path=${longest}`);
  await submit(page, `form[action="${vault}/secret/delete"] button[type="submit"]`, `${vault}/secret/delete`);

  await goto(`${vault}/secret/new`);
  await saveSecret('deploy/key', '{"key":"once"}', '1');
  const singleUse = async () => (await text('.card p')).replace(/\s+/g, ' ');
  const singleUseText =
    'single-use 1 read(s) remaining over the API — the next API fetch consumes it. Viewing here does not.';
  check('a read-limited secret shows the single-use notice', (await singleUse()) === singleUseText, await singleUse());
  await page.reload();
  check('viewing in the GUI does not consume the read', (await singleUse()) === singleUseText, await singleUse());
  await shot('secret-single-use');
  await goto(vault);
  const listed = await page.locator('tr td:first-child').allTextContents();
  check('the vault lists both paths', listed.join(',') === 'db/postgres/password,deploy/key', listed.join(','));
  await goto(`${vault}/secret?path=deploy%2Fkey`);
  await submit(page, `form[action="${vault}/secret/delete"] button[type="submit"]`, `${vault}/secret/delete`);
  check('deleting asks first', lastDialog === 'Delete this secret and all its versions?', lastDialog);
  check('deleting leads back to the vault without the path', path() === vault
    && (await count('td', { hasText: exact('deploy/key') })) === 0
    && (await count('td', { hasText: exact('db/postgres/password') })) === 1);
  await shot('vault-after-delete');
  const gone = await goto(`${vault}/secret?path=deploy%2Fkey`);
  check('a deleted secret has no view', gone.status() === 404 && (await text('h1')) === 'Secret not found'
    && (await text('.card p.muted')) === 'No live version exists for that path.');
  await shot('secret-not-found');

  // API tokens: mint, use once over the API, revoke.
  const apiRead = (token, secretPath) =>
    fetch(`${base}/v1/secret/data/${secretPath}`, { headers: { 'X-Vault-Token': token } });
  await goto(vault);
  await follow(`a[href="${vault}/tokens"] button`);
  check('tokens page starts empty',
    (await text('h1')) === 'API tokens' && (await text('td[colspan="8"]')) === 'No tokens yet.');
  await page.fill('input[name="display_name"]', 'ci-deployer');
  await page.selectOption('select[name="access"]', 'ro');
  const minted = await submit(page, `form[action="${vault}/tokens"] button[type="submit"]`, `${vault}/tokens`);
  const token = await text('pre');
  check('minting shows the token once', minted.status() === 200 && (await text('h1')) === 'Token created'
    && (await text('.err')) === 'Copy this token now — it will not be shown again.'
    && /^qm\.[A-Za-z0-9_-]{43}$/.test(token), token);
  await shot('token-created');
  const viaToken = await apiRead(token, 'db/postgres/password');
  const viaTokenBody = await viaToken.json().catch(() => ({}));
  check('the minted token reads the secret over the API', viaToken.status === 200
    && viaTokenBody?.data?.data?.password === 'r0tat3d', `${viaToken.status} ${JSON.stringify(viaTokenBody)}`);
  await follow(`a[href="${vault}/tokens"] button`);
  const tokenRow = row('ci-deployer');
  check('the token is listed active and read-only',
    (await tokenRow.locator('td:nth-child(4)').textContent()) === 'read-only'
    && (await tokenRow.locator('td:nth-child(7)').textContent()) === 'active'
    && (await tokenRow.locator('td:nth-child(5)').textContent()) === 'never');
  await shot('tokens');
  await Promise.all([page.waitForNavigation(), tokenRow.locator('form[action$="/revoke"] button').click()]);
  check('revoking asks first',
    lastDialog === 'Revoke this token? Clients using it lose access immediately.', lastDialog);
  check('a revoked token keeps its row without a revoke form',
    (await tokenRow.locator('td:nth-child(7)').textContent()) === 'revoked'
    && (await tokenRow.locator('form').count()) === 0);
  await shot('token-revoked');
  const afterRevoke = await apiRead(token, 'db/postgres/password');
  check('the revoked token no longer reads', afterRevoke.status === 403, `${afterRevoke.status}`);

  // AppRoles: create, issue a secret id, and run the page's own login command.
  await goto(vault);
  await follow(`a[href="${vault}/approles"] button`);
  check('AppRoles page starts empty',
    (await text('h1')) === 'AppRoles' && (await text('td[colspan="5"]')) === 'No roles yet.');
  await page.fill(`form[action="${vault}/approles"] input[name="name"]`, 'ci-runner');
  await page.fill(`form[action="${vault}/approles"] input[name="ttl_hours"]`, '2');
  await submit(page, `form[action="${vault}/approles"] button[type="submit"]`, `${vault}/approles`);
  const roleRow = row('ci-runner');
  const roleId = ((await roleRow.locator('td:nth-child(2)').textContent()) ?? '').trim();
  check('the new AppRole is listed with its TTL', path() === `${vault}/approles`
    && (await roleRow.locator('td:nth-child(4)').textContent()) === '2h' && roleId.length > 0, roleId);
  await shot('approles');
  const issueAction = await roleRow.locator('form[action$="/secret-id"]').getAttribute('action');
  const issued = await submit(page, 'form[action$="/secret-id"] button', issueAction);
  const kv = await page.locator('.kv .v').allTextContents();
  check('issuing shows the role id and the secret id once',
    issued.status() === 200 && (await text('h1')) === 'Secret ID issued'
    && (await text('.err')) === 'Copy the secret_id now — it will not be shown again.' && kv[0] === roleId
    && /^[A-Za-z0-9_-]{43}$/.test(kv[1] ?? ''), kv.join(' '));
  await shot('secret-id');
  const example = await page.locator('pre').textContent();
  check('the login example posts to $ADDR',
    example.startsWith('curl -X POST $ADDR/v1/auth/approle/login \\\n'), example);
  // The command runs only if it talks to this server and nowhere else.
  const command = example.replaceAll('$ADDR', base);
  const urls = command.match(/[a-z]+:\/\/[^\s'"]+/g) ?? [];
  if (!urls.every((url) => url.startsWith(`${base}/`))) throw new Error(`login example leaves loopback: ${command}`);
  const login = spawnSync('sh', ['-c', command], {
    encoding: 'utf8',
    timeout: 30000,
    env: { ...process.env, no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1', http_proxy: '', HTTP_PROXY: '' },
  });
  let loginAnswer = {};
  try {
    loginAnswer = JSON.parse(login.stdout);
  } catch {
    // Not JSON: the check below reports what came back.
  }
  const appToken = loginAnswer?.auth?.client_token ?? '';
  check("the page's login command logs in", login.status === 0 && /^qm\.[A-Za-z0-9_-]{43}$/.test(appToken),
    `exit ${login.status}, answer ${login.stdout.trim()}${login.status === 0 ? '' : `, ${login.stderr.trim()}`}`);
  if (appToken) {
    const viaRole = await apiRead(appToken, 'db/postgres/password');
    check('the AppRole token reads the secret', viaRole.status === 200, `${viaRole.status}`);
  }
  await follow(`a[href="${vault}/approles"] button`);
  await Promise.all([page.waitForNavigation(), roleRow.locator('form[action$="/delete"] button').click()]);
  check('deleting an AppRole asks first',
    lastDialog === 'Delete this AppRole? Services using it can no longer log in.', lastDialog);
  check('the deleted AppRole leaves the list', path() === `${vault}/approles` && (await roleRow.count()) === 0
    && (await text('td[colspan="5"]')) === 'No roles yet.');
  await shot('approle-deleted');
  await signOut();

  // --- Viewer -----------------------------------------------------------------------------------
  await signIn(BOB);
  await goto(vault);
  check('a viewer sees the secrets and no buttons',
    (await count('td', { hasText: exact('db/postgres/password') })) === 1
    && (await count(`a[href="${vault}/secret/new"]`)) === 0 && (await count(`a[href="${vault}/tokens"]`)) === 0
    && (await count(`a[href="${vault}/settings"]`)) === 0);
  await shot('vault-viewer');
  await follow(`a[href="${secretUrl}"]`);
  check('a viewer reads the current value', (await text('h2')) === 'Current value (v2)');
  const viewerTokens = await goto(`${vault}/tokens`);
  check('a viewer is refused the tokens page', viewerTokens.status() === 403 && (await text('h1')) === 'Access denied');
  await signOut();

  // --- Master: role change, rotation, revoke ----------------------------------------------------
  await signIn(MASTER);
  await goto(`${vault}/settings`);
  await assign('alice', 'admin');
  check('a role change shows the new role', (await rolePill('alice').textContent()) === 'admin'
    && (await count('tr')) === 3);
  await submit(page, `form[action="${vault}/rotate"] button[type="submit"]`, `${vault}/rotate`);
  check('rotating asks first',
    lastDialog === 'Rotate the vault key? Every secret is re-encrypted under a new key.', lastDialog);
  check('rotation answers the settings page with its notice', (await text('h1')) === 'payments — settings'
    && (await text('.err')) === 'Vault key rotated.');
  await shot('settings-rotated');
  await Promise.all([page.waitForNavigation(), row('bob').locator(`form[action="${vault}/revoke"] button`).click()]);
  check('revoking asks first', lastDialog === 'Revoke this member from the vault?', lastDialog);
  check('a revoked member leaves the list', path() === `${vault}/settings` && (await row('bob').count()) === 0
    && (await row('alice').count()) === 1);
  await shot('settings-revoked');
  await signOut();

  // --- Vault admin and a password change --------------------------------------------------------
  await signIn(ALICE);
  await goto(vault);
  check('a vault admin sees Settings and the write buttons', (await count(`a[href="${vault}/settings"]`)) === 1
    && (await count(`a[href="${vault}/secret/new"]`)) === 1);
  await shot('vault-admin');
  await goto(secretUrl);
  check('secrets still open after the rotation', (await text('pre')).includes('r0tat3d'));
  await follow('a[href="/gui/account/password"]');
  check('password page', (await text('h1')) === 'Change password');
  await shot('password');
  const changePassword = async (current, next) => {
    await page.fill('input[name="current"]', current);
    await page.fill('input[name="new_password"]', next);
    return submit(page, 'form[action="/gui/account/password"] button[type="submit"]', '/gui/account/password');
  };
  const wrongCurrent = await changePassword('not-her-password', 'alice-new-password');
  check('a wrong current password is refused',
    wrongCurrent.status() === 400 && (await text('.err')) === 'current password is incorrect');
  const changed = await changePassword(ALICE[1], 'alice-new-password');
  check('the password change is confirmed', changed.status() === 200 && (await text('.err')) === 'Password changed.');
  await shot('password-changed');
  await signOut();
  const oldPassword = await signIn(ALICE);
  check('the old password no longer signs in', oldPassword.status() === 401);
  const newPassword = await signIn(['alice', 'alice-new-password']);
  check('the new password signs in', newPassword.status() === 303 && path() === '/gui/');
  await goto(secretUrl);
  check('vault access survives the password change', (await text('pre')).includes('r0tat3d'));
  await signOut();

  // --- Revoked member ---------------------------------------------------------------------------
  await signIn(BOB);
  check('a revoked member no longer sees the vault', (await text('.grid .kv:nth-child(2) .v')) === '0');
  const revokedVault = await goto(vault);
  check('a revoked member is refused the vault page',
    revokedVault.status() === 403 && (await text('h1')) === 'Access denied');
  await signOut();

  // --- Audit ------------------------------------------------------------------------------------
  await signIn(MASTER);
  await goto('/gui/');
  await follow('a[href="/gui/audit"]');
  const summary = async () => text('.card p.muted');
  const ops = await page.locator('tr td:nth-child(2)').allTextContents();
  check('audit page heading and summary', (await text('h1')) === 'Audit log'
    && SUMMARY.test(await summary()), await summary());
  check('audit rows hold what the walk did', ['ROTATE', 'GRANT', 'REVOKE', 'WRITE', 'DELETE', 'READ', 'USER_DISABLE',
    'USER_ENABLE', 'PASSWORD_CHANGE'].every((op) => ops.includes(op)), ops.join(','));
  check('every audit row verifies', (await count('td .pill.warn', { hasText: 'TAMPERED' })) === 0
    && (await count('td .pill.ok', { hasText: exact('ok') })) === ops.length);
  await shot('audit');
  const total = Number((await summary()).split(' ')[0]);
  await page.fill('input[name="days"]', '30');
  const saved = await submit(page, 'form[action="/gui/audit/retention"] button[type="submit"]', '/gui/audit/retention');
  check('saving the retention shows it', saved.status() === 303 && path() === '/gui/audit'
    && (await summary()).includes('currently 30 days.')
    && (await page.inputValue('input[name="days"]')) === '30', await summary());
  const pruned = await submit(page, 'form[action="/gui/audit/prune"] button[type="submit"]', '/gui/audit/prune');
  check('prune now keeps the recent rows', pruned.status() === 303 && path() === '/gui/audit'
    && Number((await summary()).split(' ')[0]) === total, await summary());
  await shot('audit-retention');
  await page.fill('input[name="days"]', '');
  await submit(page, 'form[action="/gui/audit/retention"] button[type="submit"]', '/gui/audit/retention');
  check('a blank retention keeps forever', (await summary()).includes('currently kept forever.')
    && (await page.inputValue('input[name="days"]')) === '');

  // --- Sealing ----------------------------------------------------------------------------------
  await goto('/gui/');
  const sealed = await submit(page, 'form[action="/gui/seal"] button[type="submit"]', '/gui/seal');
  check('sealing asks first',
    lastDialog === 'Seal the instance? All secret access stops until it is unsealed again.', lastDialog);
  check('sealing leads to the unseal page at 0 / 3', sealed.status() === 303 && path() === '/gui/unseal'
    && (await text('h1')) === 'Quillmere is sealed' && (await progress()) === '0 / 3');
  await shot('sealed-unseal');
  const sealedVault = await goto(vault);
  check('a vault page while sealed shows the sealed notice',
    sealedVault.status() === 200 && (await text('h1')) === 'Instance sealed'
    && (await text('.card p.muted')) === 'Unseal Quillmere via /v1/sys/unseal before accessing vaults and secrets.');
  await shot('sealed-vault');
  await goto('/gui/unseal');
  for (const share of shares.slice(2, 4)) await submitShare(share);
  check('two other shares bring the progress to 2 / 3', (await progress()) === '2 / 3');
  await submitShare(shares[4]);
  check('a different set of three shares unseals again', path() === '/gui/'
    && (await text('.grid .kv:nth-child(1) .v')) === 'unsealed', path());
  await goto(vault);
  check('the vault opens again after unsealing', (await text('h1')) === 'payments');

  // --- Sign-out ---------------------------------------------------------------------------------
  const before = await sessionCookie(context);
  const out = await signOut();
  check('sign-out leads to the sign-in page and clears the cookie', out.status() === 303 && path() === '/gui/login'
    && (await text('h1')) === 'Sign in' && !(await sessionCookie(context)));
  await shot('signed-out');
  if (before) await context.addCookies([{ ...before }]);
  await goto(vault);
  check('the old session cookie no longer opens a page', path() === '/gui/login', path());
});

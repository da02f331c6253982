'use strict';
// The devices view with the harness's account backend and phone: pairing by QR code for this
// session only and as a trusted device, unpairing, a backend failure and a revoked
// authorisation, with both pairing indicators following. Screenshots of every state in both
// themes and widths go to tests/ui/artifacts/devices-*.png.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, screenshot, screenshotLooks, sharedForFile, skipUnless, call } = require('./support');

let browser;
let service;
sharedForFile((b, s) => { browser = b; service = s; });

const shots = (page, name) => screenshotLooks(page, 'devices-' + name);

const card = (page) => page.locator('.devices-view');
const topLabel = (page) => page.locator('.top-pair .top-pair-label');
const sideCard = (page) => page.locator('#devices-card');

async function generate(page, trust) {
  await page.getByRole('button', { name: 'Gerar QR Code' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: trust }).click();
}

// Paired afresh for this session through the view.
async function pairForSession(page) {
  assert.equal((await call(page, 'pair-disconnect', {})).status, 200);
  await page.locator('.top-pair').click();
  await generate(page, 'Apenas nesta sessão');
  await page.locator('img.pair-qr').waitFor();
  await service.control('phone approve');
  await card(page).locator('h2', { hasText: '@ana' }).waitFor({ timeout: 10000 });
}

test('pairing with the phone: for this session, trusted, unpaired, refused and revoked', async (t) => {
  if (skipUnless(t, service, ['pair-status'], { bodies: true })) return;
  const { page, context, problems } = await openPage(browser, service, { allow: [/status of 502/] });
  const starts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/pair-start')) starts.push(r.postData()); });

  await page.locator('.top-pair').click();
  await page.getByRole('button', { name: 'Gerar QR Code' }).waitFor();
  assert.equal(await topLabel(page).textContent(), 'Ligar dispositivo');
  await shots(page, 'unpaired');

  // Cancelling the trust question sends nothing.
  await page.getByRole('button', { name: 'Gerar QR Code' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Cancelar' }).click();
  await page.waitForTimeout(300);
  assert.deepEqual(starts, []);

  // Session only: the QR code, the code in groups and the fingerprint, then the phone approves.
  await generate(page, 'Apenas nesta sessão');
  const qr = page.locator('img.pair-qr');
  await qr.waitFor();
  assert.equal(await qr.evaluate((img) => img.naturalWidth), 280);
  assert.equal(await qr.getAttribute('alt'), 'QR Code de emparelhamento');
  assert.match(await page.locator('.pair-code-text').textContent(), /^([0-9A-F]{5} ){3}[0-9A-F]{5}$/);
  assert.match(await page.locator('.pair-fingerprint').textContent(), /^Confirma a impressão digital: [0-9A-F]{6}$/);
  assert.match(await page.locator('.pair-expiry').textContent(), /^Expira em [45]:\d\d\. Confirma no telemóvel\.$/);
  assert.equal(await topLabel(page).textContent(), 'A confirmar…');
  assert.equal(await sideCard(page).locator('.devices-line').textContent(), 'A aguardar confirmação');
  assert.deepEqual(starts.map((b) => JSON.parse(b)), [{ temporary: true }]);
  await shots(page, 'pending');

  await service.control('phone approve');
  await card(page).locator('h2', { hasText: '@ana' }).waitFor({ timeout: 10000 });
  await page.locator('#toast', { hasText: 'Computador associado a @ana' }).waitFor();
  assert.equal(await topLabel(page).textContent(), '✓ Emparelhado');
  assert.equal(await sideCard(page).locator('.devices-line').textContent(), 'Ligado a @ana');
  assert.ok(await page.locator('.top-pair.linked').count());
  await card(page).getByText('Sessão temporária').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Recuperar telemóvel' }).count(), 0);

  // Unpairing asks first and keeps the library.
  await page.getByRole('button', { name: 'Desligar computador' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Confirmar' }).click();
  await page.getByRole('button', { name: 'Gerar QR Code' }).waitFor();
  assert.equal(await topLabel(page).textContent(), 'Ligar dispositivo');

  // A backend failure is shown with its message, and nothing is pending.
  await service.control('backend html 500');
  await generate(page, 'Confiar neste dispositivo');
  await card(page).locator('.pair-warning', { hasText: 'serviço de emparelhamento indisponível' }).waitFor();
  await shots(page, 'failed');
  await service.control('backend ok');

  // Trusted: the recovery button instead of the session line.
  await generate(page, 'Confiar neste dispositivo');
  await page.locator('img.pair-qr').waitFor();
  await service.control('phone approve');
  await page.getByRole('button', { name: 'Recuperar telemóvel' }).waitFor({ timeout: 10000 });
  const pairedAt = Date.now();
  assert.equal(await card(page).getByText('Sessão temporária').count(), 0);
  await shots(page, 'paired');

  // The backend stops accepting the computer; the next check (20 s after the last) shows it.
  await service.control('backend revoke');
  await page.waitForTimeout(Math.max(0, pairedAt + 21000 - Date.now()));
  await page.locator('#nav [data-view="home"]').click();
  await page.locator('.top-pair').click();
  await card(page).locator('.pair-warning', { hasText: 'A autorização já não está ativa. Desliga e volta a emparelhar.' })
    .waitFor({ timeout: 10000 });
  assert.equal(await topLabel(page).textContent(), 'Ligação inativa');
  assert.equal(await sideCard(page).locator('.devices-sub').textContent(), 'Autorização revogada ou expirada.');
  assert.equal(await page.locator('.top-pair.linked').count(), 0);
  await shots(page, 'revoked');

  // Unpaired again, so that the next page does not start with a cycle on the refused token.
  assert.equal((await call(page, 'pair-disconnect', {})).status, 200);
  assert.deepEqual(problems, []);
  await context.close();
});

test('listening travels: a pause sends the position to the phone, the phone\'s position comes back', async (t) => {
  if (skipUnless(t, service, ['pair-status', 'listening-sync', 'search', 'feed', 'media'], { bodies: true })) return;
  const { page, context, problems } = await openPage(browser, service);
  const cycles = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/listening-sync')) cycles.push(r.postDataJSON()); });
  await pairForSession(page);

  // Play the first episode of a podcast, then pause: the pause runs a cycle that carries it.
  await page.fill('#search-input', 'ciência');
  await page.press('#search-input', 'Enter');
  await page.click('#content .card .card-open');
  await page.locator('#content .row .row-main').first().click();
  await page.waitForSelector('#modal[open] .full-player');
  await page.click('#modal .full-play');
  await page.waitForFunction(() => document.getElementById('audio').currentTime > 1.5);
  const url = await page.evaluate(() => App.current().episode.url);
  const key = await page.evaluate(() => App.currentKey());
  const before = cycles.length;
  await page.click('#modal .full-play');
  for (let i = 0; i < 50 && cycles.length === before; i++) await page.waitForTimeout(100);
  assert.ok(cycles.length > before, 'a cycle after the pause');
  let heard = false;
  for (let i = 0; i < 50 && !heard; i++) {
    heard = await service.control('phone heard ' + url).then(() => true, () => false);
    if (!heard) await page.waitForTimeout(200);
  }
  assert.ok(heard, 'the phone holds the row');

  // The phone listened further: after the next cycle the library and the paused player follow.
  await service.control(`phone listen ${url} 4.5`);
  await page.evaluate(() => Devices.listeningSync());
  await page.waitForFunction((k) => App.state().entries[k] && App.state().entries[k].position === 4.5, key, { timeout: 10000 });
  await page.waitForFunction(() => Math.abs(document.getElementById('audio').currentTime - 4.5) < 0.6);
  assert.deepEqual(problems, []);
  await context.close();
});

// Runs cycles until `ready` holds in the page (a cycle already running makes one a no-op).
async function syncUntil(page, ready, arg) {
  for (let i = 0; i < 60; i++) {
    await page.evaluate(() => Devices.listeningSync());
    if (await page.evaluate(ready, arg)) return;
    await page.waitForTimeout(200);
  }
  assert.fail('the exchange never brought ' + ready);
}

test('preferences travel: the phone\'s theme reaches the page, a refused preference part shows its warning', async (t) => {
  if (skipUnless(t, service, ['pair-status', 'listening-sync', 'settings'], { bodies: true })) return;
  const { page, context, problems } = await openPage(browser, service);
  await pairForSession(page);

  await service.control('phone set theme "light"');
  await syncUntil(page, () => document.documentElement.dataset.theme === 'light');
  assert.equal(await page.evaluate(() => App.state().settings.theme), 'light');

  const waiting = card(page).locator('p.warning', { hasText: 'Definições em espera — verifica a versão do serviço.' });
  await service.control('backend part preferences preferences_version');
  await syncUntil(page, () => !!document.querySelector('.devices-view p.warning'));
  await waiting.waitFor();
  await screenshot(page, 'devices-preferences-waiting');
  await service.control('backend part preferences ok');
  await syncUntil(page, () => !document.querySelector('.devices-view p.warning'));

  // Back to the system's theme for the tests that follow, through the account too.
  assert.equal((await call(page, 'settings', { theme: 'system' })).status, 200);
  await syncUntil(page, () => true);
  await page.evaluate(() => App.loadState(true));
  assert.equal(await page.evaluate(() => App.state().settings.theme), 'system');
  assert.equal((await call(page, 'pair-disconnect', {})).status, 200);
  assert.deepEqual(problems, []);
  await context.close();
});

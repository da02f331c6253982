'use strict';
// The phone-recovery dialog of the devices view, with the harness's phone simulator as the
// new phone: the code and its QR image, the staged phone's fingerprint, the authorisation
// that the new phone opens with the secret, cancelling by closing, and a staged request whose
// proof does not hold. Screenshots of each step in both themes and widths go to
// tests/ui/artifacts/recovery-*.png.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, screenshotLooks, sharedForFile, skipUnless } = require('./support');

let browser;
let service;
sharedForFile((b, s) => { browser = b; service = s; });

const shots = (page, name) => screenshotLooks(page, 'recovery-' + name);

const dialog = (page) => page.locator('dialog.recovery-dialog');

async function openRecovery(page) {
  await page.getByRole('button', { name: 'Recuperar telemóvel' }).click();
  const secret = dialog(page).locator('textarea.recovery-secret');
  await secret.waitFor();
  return secret.inputValue();
}

test('recovering the account onto a new phone from this computer', async (t) => {
  if (skipUnless(t, service, ['pair-status', 'recovery'], { bodies: true })) return;
  const { page, context, problems } = await openPage(browser, service, { allow: [/status of 502/] });
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/recovery')) sent.push(JSON.parse(r.postData()).action); });

  // A trusted pairing first.
  await page.locator('.top-pair').click();
  await page.getByRole('button', { name: 'Gerar QR Code' }).click();
  await page.locator('dialog[open]').getByRole('button', { name: 'Confiar neste dispositivo' }).click();
  await page.locator('img.pair-qr').waitFor();
  await service.control('phone approve');
  await page.getByRole('button', { name: 'Recuperar telemóvel' }).waitFor({ timeout: 10000 });

  // The code, as text and as a QR image, while the new phone has not read it.
  const qrText = await openRecovery(page);
  assert.match(qrText, /^KELVANE-R1:[0-9a-f]{64}$/);
  assert.equal(await dialog(page).locator('h2').textContent(), 'Recuperar telemóvel');
  const qr = dialog(page).locator('img.recovery-qr');
  assert.equal(await qr.getAttribute('alt'), 'QR');
  assert.equal(await qr.evaluate((img) => img.naturalWidth), 300);
  await dialog(page).getByText('Recuperar a conta e a biblioteca de @ana. O código expira em 10 minutos. Não partilhes o código.').waitFor();
  await dialog(page).getByText('A aguardar leitura do QR Code no Android.').waitFor();
  assert.equal(await dialog(page).getByRole('textbox', { name: 'Código alternativo' }).count(), 1);
  await shots(page, 'waiting');
  // The next status answers the same: the dialog is not drawn again.
  const drawn = await dialog(page).locator('textarea.recovery-secret').elementHandle();
  const polls = sent.length;
  await page.waitForTimeout(3500);
  assert.ok(sent.length > polls);
  assert.equal(await drawn.evaluate((node) => node.isConnected), true);

  // The new phone reads it and stages itself; its fingerprint appears for comparison.
  await service.control('phone recover ' + qrText);
  const print = dialog(page).locator('.recovery-fingerprint');
  await print.waitFor({ timeout: 10000 });
  assert.match(await print.textContent(), /^[0-9A-F]{6}$/);
  await shots(page, 'staged');

  // Authorising asks first; the backend double takes the approval only with the staged
  // fingerprint, and the new phone then opens the library key with the secret.
  await dialog(page).getByRole('button', { name: 'Autorizar recuperação' }).click();
  const confirm = page.locator('dialog[open]').filter({ hasText: 'Confirmas a mesma impressão digital' });
  await confirm.getByRole('button', { name: 'Confirmar' }).click();
  await dialog(page).getByText('Autorizado. Continua a recuperação no telemóvel.').waitFor();
  await shots(page, 'approved');
  await service.control('phone recovered');
  assert.equal(sent.filter((a) => a === 'approve').length, 1);

  // Closing after the approval sends nothing more.
  const afterApproval = sent.length;
  await dialog(page).getByRole('button', { name: 'Fechar' }).click();
  await page.waitForTimeout(300);
  assert.equal(sent.length, afterApproval);

  // "Cancelar recuperação" cancels once and closes the dialog.
  await openRecovery(page);
  const cancels = () => sent.filter((a) => a === 'cancel').length;
  const before = cancels();
  await dialog(page).getByRole('button', { name: 'Cancelar recuperação' }).click();
  await page.waitForFunction(() => !document.querySelector('dialog.recovery-dialog'));
  await page.waitForTimeout(300);
  assert.equal(cancels(), before + 1);

  // Closing before the end cancels the session.
  await openRecovery(page);
  await dialog(page).getByRole('button', { name: 'Fechar' }).click();
  await page.waitForFunction(() => !document.querySelector('dialog.recovery-dialog'));
  await page.waitForTimeout(300);
  assert.equal(sent[sent.length - 1], 'cancel');

  // A phone staging without the secret is refused inside the dialog, which offers a retry.
  await openRecovery(page);
  await service.control('phone recover-wrong');
  const warning = dialog(page).locator('.recovery-warning');
  await warning.waitFor({ timeout: 10000 });
  assert.equal(await warning.textContent(), 'Pedido não autenticado. Cancela e gera outro código.');
  await dialog(page).getByRole('button', { name: 'Tentar novamente' }).waitFor();
  await shots(page, 'refused');
  await dialog(page).getByRole('button', { name: 'Cancelar recuperação' }).count().then((n) => assert.equal(n, 0));
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('dialog.recovery-dialog'));

  assert.deepEqual(problems, []);
  await context.close();
});

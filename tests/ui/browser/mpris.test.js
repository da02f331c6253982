'use strict';
// The desktop's media controls on Linux: the harness registers the MPRIS service on a private
// session bus started for this file, the pages' player drives it, and the test talks to it as
// a desktop panel would (dbus-send): the metadata follows the episode, and PlayPause and Next
// from the bus act on the page's audio.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const readline = require('node:readline');
const { launch, startService, openPage, skipUnless } = require('./support');

let bus = null;
let address = '';
let browser;
let service;

const hasDbus = (() => {
  try {
    execFileSync('sh', ['-c', 'command -v dbus-daemon && command -v dbus-send'], { stdio: 'ignore' });
    return process.platform === 'linux';
  } catch (e) {
    return false;
  }
})();

test.before(async () => {
  if (!hasDbus) return;
  bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  address = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: bus.stdout });
    lines.once('line', (line) => resolve(line.trim()));
    bus.once('exit', (code) => reject(new Error('dbus-daemon exited with ' + code)));
  });
  browser = await launch();
  service = await startService({ args: ['--media-controls'], env: { DBUS_SESSION_BUS_ADDRESS: address } });
});
test.after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
  if (bus) bus.kill();
});

function busCall(dest, path, member, ...args) {
  return execFileSync('dbus-send', ['--session', '--print-reply', '--dest=' + dest, path, member, ...args],
    { encoding: 'utf8', env: Object.assign({}, process.env, { DBUS_SESSION_BUS_ADDRESS: address }) });
}

async function until(what, check) {
  for (let i = 0; i < 100; i++) {
    const got = check();
    if (got) return got;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('waited in vain for ' + what);
}

test('MPRIS: the metadata follows the episode; PlayPause and Next from the bus act on the page', async (t) => {
  if (!hasDbus) return t.skip('no dbus-daemon');
  if (skipUnless(t, service, ['search', 'feed', 'media'])) return;
  const { page, context, problems } = await openPage(browser, service);
  const names = await until('the player on the bus', () => {
    const out = busCall('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames');
    return /"(org\.mpris\.MediaPlayer2\.kelvane_podcasts\.instance\d+)"/.exec(out);
  });
  const player = names[1];
  const property = (name) => busCall(player, '/org/mpris/MediaPlayer2', 'org.freedesktop.DBus.Properties.Get',
    'string:org.mpris.MediaPlayer2.Player', 'string:' + name);
  const identity = busCall(player, '/org/mpris/MediaPlayer2', 'org.freedesktop.DBus.Properties.Get',
    'string:org.mpris.MediaPlayer2', 'string:Identity');
  assert.match(identity, /"Kelvane Podcasts"/);
  assert.match(property('PlaybackStatus'), /"Stopped"/);

  await page.fill('#search-input', 'ciência');
  await page.press('#search-input', 'Enter');
  await page.locator('#content .card', { hasText: 'Ciência em Português' }).locator('.card-open').click();
  await page.locator('#content .row', { hasText: 'O universo em cinco minutos' }).locator('.row-play').click();
  await page.waitForFunction(() => !document.getElementById('audio').paused);

  await until('the episode in the metadata', () => /O universo em cinco minutos/.test(property('Metadata')) && /"Playing"/.test(property('PlaybackStatus')));
  const metadata = property('Metadata');
  assert.match(metadata, /"xesam:artist"\s+variant\s+array \[\s+string "Ciência em Português"/);
  assert.match(metadata, /"mpris:length"\s+variant\s+int64 [1-9]/);
  assert.match(property('CanGoNext'), /boolean true/);

  // PlayPause from the bus pauses the page's audio, and again plays it.
  busCall(player, '/org/mpris/MediaPlayer2', 'org.mpris.MediaPlayer2.Player.PlayPause');
  await page.waitForFunction(() => document.getElementById('audio').paused, null, { timeout: 5000 });
  await until('"Paused" on the bus', () => /"Paused"/.test(property('PlaybackStatus')));
  busCall(player, '/org/mpris/MediaPlayer2', 'org.mpris.MediaPlayer2.Player.PlayPause');
  await page.waitForFunction(() => !document.getElementById('audio').paused, null, { timeout: 5000 });

  // Next plays the queue's next episode, and the metadata follows it.
  busCall(player, '/org/mpris/MediaPlayer2', 'org.mpris.MediaPlayer2.Player.Next');
  await page.waitForFunction(() => document.getElementById('player-title').textContent === 'Porque é que o céu é azul', null, { timeout: 5000 });
  await until('the next episode in the metadata', () => /Porque é que o céu é azul/.test(property('Metadata')));
  busCall(player, '/org/mpris/MediaPlayer2', 'org.mpris.MediaPlayer2.Player.Pause');
  await page.waitForFunction(() => document.getElementById('audio').paused, null, { timeout: 5000 });

  assert.deepEqual(problems, []);
  await context.close();
});

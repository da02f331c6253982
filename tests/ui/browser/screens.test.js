'use strict';
// A tour of every view and dialog in both themes at 1350 and 560 px wide, with the podcast of
// the very long title on screen, checking that nothing sticks out sideways. The screenshots
// (tests/ui/artifacts/tour-*.png) are for looking at; the check is the overflow rule.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { openPage, screenshot, call, assertNoOverflow, sharedForFile, skipUnless, accessibilityProblems } = require('./support');

const LOOKS = [['dark', 1350], ['light', 1350], ['dark', 560], ['light', 560]];

let browser;
let service;
sharedForFile((b, s) => { browser = b; service = s; }, { firstRun: true });

const skipUnlessReady = (t) => skipUnless(t, service, ['search', 'feed', 'media', 'settings', 'exclude', 'local-extras'], { bodies: true });

async function look(page, scheme, width) {
  await page.emulateMedia({ colorScheme: scheme });
  await page.setViewportSize({ width, height: 880 });
  await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
  if (width < 570) await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
}

// Serious or critical accessibility findings of every view and dialog, by look.
const findings = [];

async function shot(page, name, scheme, width) {
  await page.evaluate(() => { document.getElementById('toast').hidden = true; });
  await page.waitForFunction(() => !document.querySelector('#content .loading'));
  await page.waitForTimeout(200);
  await assertNoOverflow(page, `${name}, ${scheme}, ${width} px`);
  for (const p of await accessibilityProblems(page)) {
    findings.push(`${name}, ${scheme}, ${width} px: ${p}`);
    if (process.env.KELVANE_AXE_REPORT) fs.appendFileSync(process.env.KELVANE_AXE_REPORT, findings[findings.length - 1] + '\n');
  }
  await screenshot(page, `tour-${name}-${scheme}-${width}`);
  // A view longer than the window is shown once more from its end.
  const scrolled = await page.evaluate(() => {
    const c = document.getElementById('content');
    if (document.querySelector('dialog[open]') || c.scrollHeight <= c.clientHeight + 40) return false;
    c.scrollTop = c.scrollHeight;
    return true;
  });
  if (scrolled) {
    await page.waitForTimeout(200);
    await screenshot(page, `tour-${name}-${scheme}-${width}-end`);
    await page.evaluate(() => { document.getElementById('content').scrollTop = 0; });
  }
}

const dialog = (page) => page.locator('dialog[open]:not(#modal)');

test('the first-run interests dialog in both themes and widths', async (t) => {
  if (skipUnlessReady(t)) return;
  for (const [scheme, width] of LOOKS) {
    const { page, context, problems } = await openPage(browser, service, { colorScheme: scheme, width });
    await page.waitForSelector('#modal[open][data-mode="interests"]');
    await shot(page, 'interests', scheme, width);
    assert.deepEqual(findings, [], 'accessibility findings of serious or critical impact');
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test('every view and dialog in both themes and widths', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  await page.locator('#modal[open]').getByRole('button', { name: 'Guardar e continuar' }).click();
  await page.waitForFunction(() => App.state().settings.onboarded === true);

  // The library: the first sample podcast and the long one subscribed (the other samples stay
  // home's suggestions); an episode under the long
  // titles (carrying a sample's audio, since the long feed has none) started, downloaded and a
  // favourite; another started; the long podcast and one of its episodes excluded.
  const listed = await page.evaluate(() => App.api('search?q=Ci%C3%AAncia'));
  const sample = await page.evaluate((u) => App.api('feed?url=' + encodeURIComponent(u)), listed[0].feed);
  const longFeed = await page.evaluate((u) => App.api('feed?url=' + encodeURIComponent(u)), listed[0].feed.replace(/\/[^/]*\.xml$/, '/longo.xml'));
  const longPodcast = await page.evaluate((p) => JSON.parse(JSON.stringify(App.exclusionEvent(p, null, '1').podcast)),
    Object.assign({}, longFeed.podcast, { feed: listed[0].feed.replace(/\/[^/]*\.xml$/, '/longo.xml') }));
  for (const p of [listed[0], longPodcast]) {
    const r = await call(page, 'subscription', { podcast: { title: p.title, feed: p.feed, artwork: p.artwork || '', author: p.author || '' }, on: true });
    assert.equal(r.status, 200, r.text);
  }
  const entry = async (podcast, episode, op, extra) => {
    const r = await call(page, 'entry', Object.assign({ podcast, episode, op }, extra || {}));
    assert.equal(r.status, 200, r.text);
    return JSON.parse(r.text).key;
  };
  const progress = async (key, position, duration) => {
    const r = await call(page, 'progress', { key, position, duration, done: false, active: false });
    assert.equal(r.status, 200, r.text);
  };
  const other = sample.episodes[1];
  await progress(await entry(sample.podcast, other, 'select'), 9, 29);
  await entry(sample.podcast, other, 'download');
  const longEpisode = Object.assign({}, sample.episodes[0], { title: longFeed.episodes[0].title });
  const key = await entry(longPodcast, longEpisode, 'select');
  await progress(key, 14, 44);
  await entry(longPodcast, longEpisode, 'download');
  await entry(longPodcast, longEpisode, 'favorite', { on: true });
  await entry(longPodcast, longFeed.episodes[1], 'favorite', { on: true });
  for (const event of [[longPodcast, null], [longPodcast, longFeed.episodes[2]]]) {
    const body = await page.evaluate(([p, e]) => App.exclusionEvent(p, e, '1'), event);
    const r = await call(page, 'exclude', body);
    assert.equal(r.status, 200, r.text);
  }
  await page.waitForFunction(() => Object.values(App.state().entries).filter((e) => e.downloaded).length === 2, null, { timeout: 30000 });
  await page.reload();
  await page.waitForFunction(() => App.current() !== null);

  for (const [scheme, width] of LOOKS) {
    await look(page, scheme, width);
    const snap = (name) => shot(page, name, scheme, width);
    // Opens a dialog with the named button, shows it, and closes it again.
    const snapDialog = async (opener, name) => {
      await opener.click();
      await dialog(page).waitFor();
      await snap(name);
      await dialog(page).getByRole('button', { name: 'Fechar' }).click();
    };

    await page.evaluate(() => App.nav('home'));
    await page.waitForSelector('#content .resume');
    await page.waitForSelector('#content .cards.shelf .card');
    await snap('home');

    await page.evaluate(() => App.nav('explore'));
    await page.locator('#content .tag-row button', { hasText: 'Todas' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#content .section').length === 8);
    await snap('explore');
    await page.locator('#content .tag-row button', { hasText: 'Ciência' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#content .section').length === 1 && document.querySelector('#content .cards'));
    await snap('category');

    await page.evaluate(() => { App.doSearch('ciência'); });
    await page.waitForSelector('#content .card');
    await snap('results');

    await page.evaluate((p) => { App.openFeed(p); }, longPodcast);
    await page.waitForSelector('#content .row');
    await snap('podcast');
    await snapDialog(page.getByRole('button', { name: 'Definições deste podcast' }), 'podcast-settings');

    await page.evaluate(() => App.nav('subs'));
    await page.waitForSelector('#content .card');
    await snap('subscriptions');

    await page.evaluate(() => App.nav('library'));
    await page.waitForSelector('#content .row');
    await snap('library');

    await page.evaluate(() => App.nav('favorites'));
    await page.waitForSelector('#content .row');
    await snap('favourites');

    await page.evaluate(() => App.nav('settings'));
    await page.waitForSelector('#content .panel');
    await snap('settings');
    await snapDialog(page.getByRole('button', { name: 'Gerir sugestões excluídas' }), 'excluded');
    await snapDialog(page.getByRole('button', { name: 'Estatísticas de audição' }), 'statistics');

    await page.evaluate(() => App.fullPlayer(false));
    await page.waitForSelector('#modal[open] .full-player');
    await snap('player');
    await snapDialog(page.locator('#modal').getByRole('button', { name: 'Marcadores' }), 'markers');
    await snapDialog(page.locator('#modal').getByRole('button', { name: 'Fila de reprodução' }), 'queue');
    await page.click('#modal >> text=Regressar');

    // The drawer of narrow windows, open.
    if (width < 570) {
      await page.click('#mobile-nav');
      await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
      await snap('drawer');
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    }
  }
  assert.deepEqual(findings, [], 'accessibility findings of serious or critical impact');
  assert.deepEqual(problems, []);
  await context.close();
});

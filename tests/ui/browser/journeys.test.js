'use strict';
// Journeys across the service and the outside world, steered through the harness's controls: a
// new episode found by the subscription refresh and downloaded by itself, an OPML file from
// another player imported and the subscriptions exported again, listening offline with the
// publisher gone, a podcast's own download mode, an https address typed in the search box, and
// home's picks from two interests. One service for the file: the journeys run in order.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, call, sharedForFile, skipUnless, openPodcast } = require('./support');

let browser;
let service;
sharedForFile((b, s) => { browser = b; service = s; });

const needs = ['search', 'feed', 'media', 'refresh', 'opml', 'local-extras', 'settings'];
const skipUnlessReady = (t) => skipUnless(t, service, needs);

const feedOf = (slug) => 'https://feeds.test/' + slug + '.xml';
// The notification's own text (an undo button may stand beside it).
const toastIs = (page, text) => page.waitForFunction((t0) => (document.querySelector('#toast .toast-text') || {}).textContent === t0, text);

// "Atualizar" in the subscriptions view, waiting for the refresh's report. While a refresh of
// the pages' own runs (at start-up, or on entering the view) the button does nothing: then it
// is pressed again.
async function refreshFromSubscriptions(page) {
  await page.click('#nav [data-view="subs"]');
  const button = page.locator('#content .head-buttons').getByRole('button', { name: 'Atualizar', exact: true });
  for (let tries = 1; ; tries++) {
    // Forget an earlier report, so that only this press's text is awaited.
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await button.click();
    try {
      await page.waitForFunction(() => /A atualizar subscrições…|podcasts atualizados/.test(document.getElementById('toast').textContent),
        null, { timeout: 1500 });
      break;
    } catch (e) {
      if (tries === 20) throw e;
    }
  }
  await page.waitForFunction(() => /podcasts atualizados/.test(document.getElementById('toast').textContent), null, { timeout: 60000 });
  return page.textContent('#toast');
}

const entryTitled = (page, title) => page.evaluate((t0) => {
  const keys = Object.keys(App.state().entries).filter((k) => App.state().entries[k].episode.title === t0);
  return keys.length ? Object.assign({ key: keys[0] }, App.state().entries[keys[0]]) : null;
}, title);

async function waitDownloaded(page, title) {
  await page.waitForFunction((t0) => Object.values(App.state().entries).some((e) => e.episode.title === t0 && e.downloaded),
    title, { timeout: 30000 });
  return entryTitled(page, title);
}

// Sets the podcast page's "Modo de download" and waits until the service holds it.
async function downloadMode(page, feed, choice) {
  await page.click('#content >> text=Definições deste podcast');
  const settings = page.locator('dialog[open]:not(#modal)');
  await settings.locator('label', { hasText: 'Modo de download' }).locator('select').selectOption({ label: choice });
  await page.waitForFunction(async ([f, auto]) => {
    const all = await App.api('local-extras');
    const own = ((all && all['podcast-options']) || {})[f];
    return own && own.auto === auto;
  }, [feed, choice === 'Automático']);
  await settings.getByRole('button', { name: 'Fechar' }).click();
}

test('a new episode published after subscribing is found by "Atualizar" and downloaded by itself; unsubscribing', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  await openPodcast(page, 'tecnologia', 'Tecnologia Hoje');
  await page.locator('#content .feed-head').getByRole('button', { name: '+ Subscrever' }).click();
  await toastIs(page, 'Podcast subscrito.');

  // The first refresh only notes what the feed holds now; the new episode comes after it.
  assert.equal(await refreshFromSubscriptions(page), '1 de 1 podcasts atualizados');
  await service.control('publish tecnologia t3 Robôs na cozinha');
  assert.equal(await refreshFromSubscriptions(page), '1 de 1 podcasts atualizados · 1 novos downloads');

  await page.locator('#content .card', { hasText: 'Tecnologia Hoje' }).locator('.card-open').click();
  const row = page.locator('#content .row', { hasText: 'Robôs na cozinha' });
  await row.waitFor();
  const entry = await waitDownloaded(page, 'Robôs na cozinha');
  await row.locator('.row-meta .tag', { hasText: 'Offline' }).waitFor();
  assert.equal(await page.locator('#content .row .tag', { hasText: 'Offline' }).count(), 1, 'the older episodes stay online');
  const media = fs.readFileSync(path.join(service.dataDir, 'audio', entry.key + '.media'));
  assert.equal(media.subarray(0, 4).toString('latin1'), 'OggS');
  assert.ok(media.length > 4000, 'the whole audio: ' + media.length + ' bytes');

  await page.locator('#content .feed-head').getByRole('button', { name: '✓ Subscrito' }).click();
  await toastIs(page, 'Subscrição removida.');
  await page.locator('#content .feed-head').getByRole('button', { name: '+ Subscrever' }).waitFor();
  assert.deepEqual(await page.evaluate(() => Object.keys(App.state().subscriptions)), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test('an OPML file from another player: its feeds subscribed once each, refreshed, and exported again', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const subscriptions = () => page.evaluate(() => Object.values(App.state().subscriptions)
    .map((p) => [p.feed, p.title]).sort((a, b) => (a[0] < b[0] ? -1 : 1)));
  await page.setInputFiles('#opml-file', path.join(__dirname, '..', 'fixtures', 'subscricoes.opml'));
  // Nested folders are read, the feed listed twice is added once, the http one is left out.
  await toastIs(page, '5 subscrições importadas.');
  assert.equal(await page.textContent('#crumb'), 'Subscrições');
  assert.deepEqual(await subscriptions(), [
    [feedOf('arquivado'), 'Podcast Arquivado & Esquecido'],
    [feedOf('ciencia'), 'Ciência em Português'],
    [feedOf('historia'), 'História Curta (podcast)'],
    [feedOf('riso'), 'Riso Garantido'],
    [feedOf('tecnologia'), 'Tecnologia Hoje']
  ]);

  // The refresh reads each feed: titles become the feeds' own; the one gone is kept as it was.
  assert.equal(await refreshFromSubscriptions(page), '4 de 5 podcasts atualizados');
  const refreshed = await subscriptions();
  assert.deepEqual(refreshed.map((s) => s[1]),
    ['Podcast Arquivado & Esquecido', 'Ciência em Português', 'História Curta', 'Riso Garantido', 'Tecnologia Hoje']);
  await page.waitForFunction(() => document.getElementById('content').textContent.includes('5 podcasts guardados.'));

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('#content .head-buttons').getByRole('button', { name: 'Exportar OPML' }).click()
  ]);
  assert.equal(download.suggestedFilename(), 'kelvane-podcasts.opml');
  const text = fs.readFileSync(await download.path(), 'utf8');
  const exported = await page.evaluate((xml) => {
    const doc = new DOMParser().parseFromString(xml, 'text/xml');
    if (doc.querySelector('parsererror')) return null;
    return {
      root: doc.documentElement.nodeName + ' ' + doc.documentElement.getAttribute('version'),
      title: doc.querySelector('head > title').textContent,
      outlines: Array.from(doc.querySelectorAll('body > outline')).map((o) =>
        [o.getAttribute('xmlUrl'), o.getAttribute('text'), o.getAttribute('title'), o.getAttribute('type')])
    };
  }, text);
  assert.ok(exported, 'the export parses as XML:\n' + text);
  assert.equal(exported.root, 'opml 2.0');
  assert.equal(exported.title, 'Kelvane Podcasts');
  // By title, letter case aside.
  const byTitle = refreshed.slice().sort((a, b) => (a[1].toLowerCase() < b[1].toLowerCase() ? -1 : 1));
  assert.deepEqual(exported.outlines, byTitle.map(([feed, title]) => [feed, title, title, 'rss']));
  assert.match(text, /text="Podcast Arquivado &amp; Esquecido"/);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a downloaded episode plays while the publisher is unreachable', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service, { allow: [/status of 502 .*"url":"[^"]*\/api\/feed\?/] });
  const title = 'Vulcões & terramotos';
  await openPodcast(page, 'ciência', 'Ciência em Português');
  await page.locator('#content .row', { hasText: title }).locator('.row-main').click();
  await page.waitForSelector('#modal[open] .full-player');
  await page.click('#modal .full-download');
  await waitDownloaded(page, title);
  await page.click('#modal >> text=Regressar');

  await service.control('publisher stop');
  try {
    const gone = await call(page, 'feed?url=' + encodeURIComponent(feedOf('ciencia')));
    assert.equal(gone.status, 502, 'the publisher refuses: ' + gone.text);
    await page.locator('#content .row', { hasText: title }).locator('.row-main').click();
    await page.waitForSelector('#modal[open] .full-player');
    await page.click('#modal .full-play');
    await page.waitForFunction(() => document.getElementById('audio').currentTime > 2, null, { timeout: 20000 });
    assert.equal(await page.evaluate(() => document.getElementById('audio').paused), false);
    assert.equal(await page.evaluate(() => document.getElementById('audio').error), null);
    await page.click('#modal .full-play');
  } finally {
    await service.control('publisher start');
  }
  const back = await call(page, 'feed?url=' + encodeURIComponent(feedOf('ciencia')));
  assert.equal(back.status, 200, 'the publisher answers again: ' + back.text);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a podcast\'s own "Automático" download mode wins over manual downloads; its "Manual" keeps new episodes online', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  assert.equal(await page.evaluate(() => App.state().settings.autoDownload), true, 'downloads are automatic by default');
  await page.evaluate(() => App.saveSettings(Object.assign({}, App.state().settings, { autoDownload: false })));
  assert.equal(await page.evaluate(() => App.state().settings.autoDownload), false);

  const feed = feedOf('parlamento');
  await openPodcast(page, 'parlamento', 'Parlamento Aberto');
  await page.locator('#content .feed-head').getByRole('button', { name: '+ Subscrever' }).click();
  await toastIs(page, 'Podcast subscrito.');
  await downloadMode(page, feed, 'Automático');
  assert.doesNotMatch(await refreshFromSubscriptions(page), /novos downloads/, 'the first refresh only notes the feed');

  await service.control('publish parlamento parlamento-3 Debate do orçamento');
  assert.match(await refreshFromSubscriptions(page), / · 1 novos downloads$/);
  await waitDownloaded(page, 'Debate do orçamento');

  await page.locator('#content .card', { hasText: 'Parlamento Aberto' }).locator('.card-open').click();
  await page.locator('#content .row').first().waitFor();
  await downloadMode(page, feed, 'Manual');
  await service.control('publish parlamento parlamento-4 Votação final');
  assert.doesNotMatch(await refreshFromSubscriptions(page), /novos downloads/);
  await page.locator('#content .card', { hasText: 'Parlamento Aberto' }).locator('.card-open').click();
  const row = page.locator('#content .row', { hasText: 'Votação final' });
  await row.waitFor();
  assert.equal(await row.locator('.tag', { hasText: 'Offline' }).count(), 0);
  assert.equal(await page.locator('#content .row', { hasText: 'Debate do orçamento' }).locator('.tag', { hasText: 'Offline' }).count(), 1);
  const later = await entryTitled(page, 'Votação final');
  assert.ok(!later || !later.downloaded, 'not downloaded');
  assert.deepEqual(problems, []);
  await context.close();
});

test('an https address in the search box opens its podcast page without a directory search', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const searches = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/search') searches.push(new URL(r.url()).searchParams.get('q')); });
  const feedRequest = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/feed');
  await page.fill('#search-input', '  ' + feedOf('vinil') + ' ');
  await page.press('#search-input', 'Enter');
  assert.equal(new URL((await feedRequest).url()).searchParams.get('url'), feedOf('vinil'), 'the address, trimmed');
  await page.waitForFunction(() => document.querySelector('#content h1') && document.querySelector('#content h1').textContent === 'Vinil e Poeira');
  assert.equal(await page.textContent('#content .page-head p'), 'Loja de Discos');
  assert.equal(await page.locator('#content .row').count(), 2);
  assert.deepEqual(searches, []);

  // Any other text is a directory search, an http address included.
  await page.fill('#search-input', 'http://feeds.test/vinil.xml');
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#content .empty');
  assert.match(await page.textContent('#content .empty'), /Nenhum podcast encontrado/);
  assert.deepEqual(searches, ['http://feeds.test/vinil.xml']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('home picks from two interests in turn, each podcast once and none subscribed', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const list = async (term) => (await page.evaluate((q) => App.api('search?q=' + encodeURIComponent(q)), term)).map((p) => p.title);
  const music = await list('Música');
  const humour = await list('Humor');
  assert.equal(music.filter((title) => humour.includes(title)).length, 1, 'one podcast is in both lists');
  const loaded = ['Música', 'Humor'].map((q) => page.waitForResponse((r) => {
    const u = new URL(r.url());
    return u.pathname === '/api/search' && u.searchParams.get('q') === q;
  }));
  await page.evaluate(() => App.saveSettings(Object.assign({}, App.state().settings, { interests: ['Música', 'Humor'] })));
  for (const reply of await Promise.all(loaded)) await reply.finished();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  await page.click('#nav [data-view="home"]');
  const picks = page.locator('#content .cards.shelf .card-title');
  await picks.first().waitFor();
  const picked = await picks.allTextContents();
  assert.equal(picked.length, 5);
  assert.equal(new Set(picked).size, 5);
  const subscribed = await page.evaluate(() => Object.values(App.state().subscriptions).map((p) => p.title));
  assert.ok(subscribed.includes('Riso Garantido'), 'listed under "Humor" and subscribed from the OPML file');
  assert.deepEqual(picked.filter((title) => subscribed.includes(title)), []);
  // The service keeps the interests in its own order; the first one's list goes first.
  const interests = await page.evaluate(() => App.state().settings.interests);
  assert.deepEqual(interests.slice().sort(), ['Humor', 'Música']);
  assert.ok((interests[0] === 'Música' ? music : humour).includes(picked[0]), interests[0] + ' first: ' + picked.join(', '));
  assert.ok(picked.every((title) => music.includes(title) || humour.includes(title)), picked.join(', '));
  // In turn: at least two from each list whichever the shuffles were.
  assert.ok(picked.filter((title) => humour.includes(title)).length >= 2, picked.join(', '));
  assert.ok(picked.filter((title) => music.includes(title)).length >= 2, picked.join(', '));
  assert.deepEqual(problems, []);
  await context.close();
});

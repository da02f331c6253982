'use strict';
// The listener's views: a long podcast page paged 150 rows at a time with its order, home's
// resume card and started episodes with dismissal, markers in the full player and the
// listening statistics, with screenshots of the long page in both themes and two widths.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, screenshot, assertNoOverflow, sharedForFile, skipUnless } = require('./support');

let browser;
let service;
sharedForFile((b, s) => { browser = b; service = s; });

const needs = ['search', 'feed', 'media', 'local-extras'];
const skipUnlessReady = (t) => skipUnless(t, service, needs);

// The harness publishes a 400-episode feed next to the listed ones, unlisted in the directory.
async function longFeedURL(page) {
  const reply = await page.evaluate(() => App.api('search?q=ci%C3%AAncia'));
  const listed = reply.results || reply;
  return listed[0].feed.replace(/\/[^/]*\.xml$/, '/longo.xml');
}

async function openByAddress(page, url) {
  await page.fill('#search-input', url);
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#content .row');
}

const rowCount = (page) => page.locator('#content .row').count();
const firstTitle = (page) => page.textContent('#content .row .row-title');

test('a 400-episode podcast shows 150, 300 then 400 rows, in its own order or the general one', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const url = await longFeedURL(page);
  let searched = false;
  page.on('request', (r) => { if (r.url().includes('/api/search')) searched = true; });
  await openByAddress(page, url);
  assert.equal(searched, false, 'an https address opens the page without a directory search');
  assert.match(await page.textContent('#content h1'), /^Arquivo Longo de Conversas/);
  assert.equal(await page.textContent('#content .page-head p'), 'Podcast RSS');
  assert.match(await page.textContent('#content'), /400 episódios • Mais antigos primeiro/);

  assert.equal(await rowCount(page), 150);
  assert.match(await firstTitle(page), /^Episódio 1 —/);
  const more = page.getByRole('button', { name: 'Mostrar mais episódios' });
  await more.scrollIntoViewIfNeeded();
  const before = await page.evaluate(() => document.getElementById('content').scrollTop);
  assert.ok(before > 0);
  await more.click();
  assert.equal(await rowCount(page), 300);
  const after = await page.evaluate(() => document.getElementById('content').scrollTop);
  assert.ok(Math.abs(after - before) < 2, `the scroll position stays (${before} → ${after})`);
  await more.click();
  assert.equal(await rowCount(page), 400);
  assert.equal(await more.count(), 0, 'nothing more to show');

  // Its own order, sent to the service and applied after the library reloads.
  const order = page.locator('#content select[aria-label="Ordem"]');
  const [sent] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/order') && r.method() === 'POST'),
    order.selectOption('newest')
  ]);
  assert.deepEqual(sent.postDataJSON(), { feed: url, order: 'newest' });
  await page.waitForFunction(() => /^Episódio 400 —/.test(document.querySelector('#content .row .row-title').textContent));
  assert.match(await page.textContent('#content'), /400 episódios • Mais recentes primeiro/);

  // Back to "Ordem geral": the general order (oldest first) applies again.
  await order.selectOption('default');
  await page.waitForFunction(() => /^Episódio 1 —/.test(document.querySelector('#content .row .row-title').textContent));
  assert.equal(await page.inputValue('#content select[aria-label="Ordem"]'), 'default');

  // The heard tab is empty for a podcast never played.
  await page.click('#content .tabs >> text=Ouvidos');
  assert.match(await page.textContent('#content .empty'), /Sem episódios ouvidos/);
  await page.click('#content .tabs >> text=Por ouvir');

  await page.evaluate(() => { document.getElementById('content').scrollTop = 0; });
  await assertNoOverflow(page, 'dark, 1350 px');
  await screenshot(page, 'feed-long-dark-wide');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 560, height: 880 });
  await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
  await assertNoOverflow(page, 'light, 560 px');
  await screenshot(page, 'feed-long-light-narrow');
  await page.emulateMedia({ colorScheme: 'dark' });
  await assertNoOverflow(page, 'dark, 560 px');
  await screenshot(page, 'feed-long-dark-narrow');
  await page.setViewportSize({ width: 1350, height: 880 });
  await page.emulateMedia({ colorScheme: 'light' });
  await screenshot(page, 'feed-long-light-wide');
  assert.deepEqual(problems, []);
  await context.close();
});

// Plays one episode of the first listed podcast for a moment from its row, then pauses.
async function playFor(page, index, seconds) {
  await page.fill('#search-input', 'ciência');
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#content .card');
  await page.click('#content .card .card-open');
  await page.waitForSelector('#content .row');
  await page.locator('#content .row .row-main').nth(index).click();
  await page.waitForSelector('#modal[open] .full-player');
  await page.click('#modal .full-play');
  await page.waitForFunction((s) => document.getElementById('audio').currentTime > s, seconds);
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/progress')),
    page.click('#modal .full-play')
  ]);
}

test('home resumes the last episode, lists the started ones, and a started one can be dismissed', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  await playFor(page, 0, 1.5);
  await page.click('#modal >> text=Regressar');
  await playFor(page, 1, 1.5);
  const second = await page.textContent('#modal .full-title');
  await page.click('#modal >> text=Regressar');

  await page.click('#nav [data-view="home"]');
  const resume = page.locator('#content .resume');
  await resume.waitFor();
  assert.match(await resume.textContent(), /CONTINUAR A OUVIR/);
  assert.equal(await resume.locator('h2').textContent(), second);
  assert.match(await resume.locator('p').textContent(), /^Ciência em Português • 0:0\d ouvido$/);
  const started = page.locator('#content .rows .row');
  assert.equal(await started.count(), 1, 'the started list leaves out the resume episode');
  assert.equal(await started.locator('.row-title').textContent(), 'O universo em cinco minutos');
  assert.match(await started.locator('.row-meta').textContent(), /Retomar 0:0\d/);
  assert.match(await started.locator('.badge-progress').textContent(), /^\d+%$/);

  // "Abrir leitor" opens the full player without playing.
  await resume.getByRole('button', { name: 'Abrir leitor' }).click();
  await page.waitForSelector('#modal[open] .full-player');
  assert.equal(await page.textContent('#modal .full-title'), second);
  assert.equal(await page.evaluate(() => document.getElementById('audio').paused), true);
  await page.click('#modal >> text=Regressar');

  // Dismissing asks first; "Cancelar" keeps the episode, "Confirmar" takes it away.
  await started.getByRole('button', { name: 'Retirar episódio' }).click();
  const ask = page.locator('dialog[open]:not(#modal)');
  assert.match(await ask.textContent(), /Retirar este episódio dos dispositivos\? Não será marcado como ouvido\./);
  await ask.getByRole('button', { name: 'Cancelar' }).click();
  assert.equal(await started.count(), 1);
  await started.getByRole('button', { name: 'Retirar episódio' }).click();
  const [sent] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/dismiss-episode')),
    ask.getByRole('button', { name: 'Confirmar' }).click()
  ]);
  assert.ok(sent.postDataJSON().key);
  await page.waitForFunction(() => !document.querySelector('#content .rows .row'));
  assert.equal(await resume.count(), 1, 'the resume card stays');
  await screenshot(page, 'home-resume-dark-wide');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a marker saved in the full player moves the audio back to it; the statistics count the listening', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  await playFor(page, 0, 3.2);
  const at = await page.evaluate(() => Math.floor(document.getElementById('audio').currentTime));

  await page.click('#modal >> text=Marcadores');
  const d = page.locator('dialog[open]:not(#modal)');
  await d.getByPlaceholder('Nome do marcador').fill('  Frase importante  ');
  await d.getByRole('button', { name: 'Guardar neste momento' }).click();
  const label = `0:0${at} • Frase importante`;
  await d.getByRole('button', { name: label }).waitFor();
  // Saved again at the same second: the later name replaces it.
  await d.getByPlaceholder('Nome do marcador').fill('Outra frase');
  await d.getByRole('button', { name: 'Guardar neste momento' }).click();
  await d.getByRole('button', { name: `0:0${at} • Outra frase` }).waitFor();
  assert.equal(await d.locator('.queue-item').count(), 1);
  await page.waitForFunction(async (n) => {
    const all = await App.api('local-extras');
    const m = all && all['markers-v1'] && all['markers-v1'][App.current().episode.url];
    return m && m.length === 1 && m[0].position === n && m[0].name === 'Outra frase';
  }, at);
  await d.getByRole('button', { name: 'Fechar' }).click();

  await page.evaluate(() => { document.getElementById('audio').currentTime = 20; });
  await page.click('#modal >> text=Marcadores');
  await d.getByRole('button', { name: `0:0${at} • Outra frase` }).click();
  assert.equal(await d.count(), 0, 'the dialog closes');
  assert.equal(Math.round(await page.evaluate(() => document.getElementById('audio').currentTime)), at);
  await page.click('#modal >> text=Regressar');

  // About 3 s were played: the statistics show them in today's total and the current hour.
  await page.click('.settings-button');
  await page.getByRole('button', { name: 'Estatísticas de audição' }).click();
  const stats = page.locator('dialog[open]:not(#modal)');
  const total = await stats.locator('.stats-total').textContent();
  // Earlier journeys on the same service listened too; this one alone played about 3 s.
  const m = /^Tempo total: (\d+):(\d\d)$/.exec(total);
  assert.ok(m && Number(m[1]) * 60 + Number(m[2]) >= 3, total);
  assert.equal(await stats.locator('.stats-row').count(), 24);
  const hour = stats.locator('.stats-row').nth(new Date().getHours());
  assert.equal(await hour.locator('.stats-label').textContent(), String(new Date().getHours()).padStart(2, '0') + ':00');
  assert.equal(await hour.locator('.stats-time').textContent(), total.slice('Tempo total: '.length));
  assert.equal(await stats.locator('.stats-note').count(), 0);
  await stats.getByRole('button', { name: 'Mês' }).click();
  const days = new Date(new Date().getFullYear(), new Date().getMonth() + 1, 0).getDate();
  assert.equal(await stats.locator('.stats-row').count(), days);
  await stats.getByRole('button', { name: 'Ano' }).click();
  assert.equal(await stats.locator('.stats-row').count(), 12);
  assert.equal(await stats.locator('.stats-total').textContent(), total);
  await screenshot(page, 'stats-dark-wide');
  assert.deepEqual(problems, []);
  await context.close();
});

// Downloads an episode of the first listed podcast from its full player and waits until it is
// on disk; optionally marks it a favourite on the way.
async function download(page, title, favourite) {
  await page.fill('#search-input', 'ciência');
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#content .card');
  await page.click('#content .card .card-open');
  await page.waitForSelector('#content .row');
  await page.locator('#content .row', { hasText: title }).locator('.row-main').click();
  await page.waitForSelector('#modal[open] .full-player');
  if (favourite) {
    await page.click('#modal .full-fav');
    await page.waitForFunction(() => document.querySelector('#modal .full-fav').textContent === '♥ Favorito');
  }
  await page.click('#modal .full-download');
  await page.waitForFunction((t0) => {
    const e = Object.values(App.state().entries).find((x) => x.episode.title === t0);
    return e && e.downloaded;
  }, title, { timeout: 30000 });
  await page.click('#modal >> text=Regressar');
}

test('downloaded episodes wait in home and library, oldest first, with their badges; favourites keep theirs', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const later = 'Vulcões & terramotos';
  const earlier = 'Porque é que o céu é azul';
  await download(page, later, true);
  await download(page, earlier, false);

  await page.click('#nav [data-view="home"]');
  const waiting = page.locator('#content .section', { hasText: 'Por ouvir' });
  assert.match(await waiting.textContent(), /Por ouvir • Mais antigos primeiro/);
  assert.match(await waiting.textContent(), /Ver biblioteca ›/);
  const titles = () => page.$$eval('#content .rows', (boxes) =>
    Array.from(boxes[boxes.length - 1].querySelectorAll('.row-title')).map((n) => n.textContent));
  assert.deepEqual(await titles(), [earlier, later]);
  const laterRow = page.locator('#content .rows').last().locator('.row', { hasText: later });
  const tags = await laterRow.locator('.row-meta .tag').allTextContents();
  assert.deepEqual(tags, ['Offline', '♥']);
  assert.match(await laterRow.locator('.row-meta').textContent(), /^19\/03\/2024 • 0:1\d/);

  // The library groups the same queue under date headings, the dates leaving the rows.
  await waiting.getByRole('button', { name: 'Ver biblioteca ›' }).click();
  await page.waitForFunction(() => document.getElementById('crumb').textContent === 'Biblioteca');
  assert.equal(await page.textContent('#content .head-buttons button'), '⇅ Mais antigos primeiro');
  assert.deepEqual(await page.locator('#content .row-date').allTextContents(), ['12/03/2024', '19/03/2024']);
  assert.doesNotMatch(await page.locator('#content .row', { hasText: later }).locator('.row-meta').textContent(), /2024/);
  assert.equal(await page.locator('#content .row', { hasText: later }).getByRole('button', { name: 'Retirar episódio' }).count(), 1);

  // Favourites: only the marked one.
  await page.click('#nav [data-view="favorites"]');
  await page.waitForSelector('#content .row');
  assert.deepEqual(await page.locator('#content .row-title').allTextContents(), [later]);
  assert.equal(await page.getByRole('button', { name: 'Abrir leitor: ' + later }).count(), 1);
  await screenshot(page, 'favourites-dark-wide');
  await page.click('#nav [data-view="library"]');
  await page.emulateMedia({ colorScheme: 'light' });
  await screenshot(page, 'library-light-wide');
  assert.deepEqual(problems, []);
  await context.close();
});

test('subscribing from a card, the sorted subscriptions, OPML import and its size limit, and a late search reply', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);

  // A search overtaken by a newer one: its late reply is dropped.
  await page.route((url) => url.pathname === '/api/search' && url.searchParams.get('q') === 'lento', async (route) => {
    await new Promise((r) => setTimeout(r, 1200));
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify([{ title: 'Resposta atrasada', feed: 'https://feeds.test/atrasada.xml', author: '', artwork: '' }]) });
  });
  await page.fill('#search-input', 'lento');
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#content .loading');
  assert.match(await page.textContent('#content .loading'), /A pesquisar podcasts…/);
  await page.fill('#search-input', 'ciência');
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#content .card');
  await page.waitForTimeout(1500);
  assert.equal(await page.textContent('#content .page-head p'), 'Pesquisa: ciência');
  assert.equal(await page.locator('#content .card', { hasText: 'Resposta atrasada' }).count(), 0);

  // Subscribe from the results' cards, in reverse title order.
  const cardsShown = await page.locator('#content .card .card-title').allTextContents();
  for (const title of cardsShown.slice().reverse()) {
    const card = page.locator('#content .card', { hasText: title });
    await card.getByRole('button', { name: '+ Subscrever' }).click();
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Podcast subscrito.');
    await card.getByRole('button', { name: '✓ Subscrito' }).waitFor();
  }
  await page.click('#nav [data-view="subs"]');
  await page.waitForFunction(() => document.getElementById('crumb').textContent === 'Subscrições');
  const saved = (n) => n + (n === 1 ? ' podcast guardado.' : ' podcasts guardados.');
  assert.equal(await page.textContent('#content .page-head p'), saved(cardsShown.length));
  // By lower-cased title, code point by code point: the service's order too.
  const points = (s) => Array.from(s.toLowerCase(), (c) => c.codePointAt(0));
  const sorted = cardsShown.slice().sort((a, b) => {
    const x = points(a), y = points(b), i = x.findIndex((c, n) => c !== y[n]);
    return i < 0 ? x.length - y.length : (i >= y.length ? 1 : x[i] - y[i]);
  });
  assert.deepEqual(await page.locator('#content .card .card-title').allTextContents(), sorted);

  // A file over 4 MiB is refused before any request.
  let posted = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/opml') && r.method() === 'POST') posted += 1; });
  await page.setInputFiles('#opml-file', { name: 'grande.opml', mimeType: 'text/xml', buffer: Buffer.alloc(5 * 1024 * 1024, 0x20) });
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'OPML demasiado grande.');
  assert.equal(posted, 0);

  // A small one adds the podcast it names.
  const url = await longFeedURL(page);
  const opml = `<?xml version="1.0"?><opml version="2.0"><head><title>t</title></head><body>` +
    `<outline type="rss" text="Arquivo" xmlUrl="${url}"/></body></opml>`;
  await page.setInputFiles('#opml-file', { name: 'lista.opml', mimeType: 'text/xml', buffer: Buffer.from(opml) });
  await page.waitForFunction(() => document.getElementById('toast').textContent === '1 subscrições importadas.');
  assert.equal(posted, 1);
  await page.waitForFunction((n) => document.querySelectorAll('#content .card').length === n, cardsShown.length + 1);
  assert.equal(await page.textContent('#content .page-head p'), saved(cardsShown.length + 1));

  // Unsubscribing from the subscriptions view.
  await page.locator('#content .card').first().getByRole('button', { name: '✓ Subscrito' }).click();
  await page.waitForFunction(() => (document.querySelector('#toast .toast-text') || {}).textContent === 'Subscrição removida.');
  await page.waitForFunction((n) => document.querySelectorAll('#content .card').length === n, cardsShown.length);
  await page.setViewportSize({ width: 560, height: 880 });
  await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
  await assertNoOverflow(page, 'subscriptions, 560 px');
  await screenshot(page, 'subs-dark-narrow');
  assert.deepEqual(problems, []);
  await context.close();
});

// How many podcasts the harness's directory lists for each category (the others list none).
const LISTED = { 'História': 2, 'Ciência': 5, 'Tecnologia': 1, 'Política': 1, 'Música': 5, 'Humor': 4 };

test('explore shows eight catalogue shelves, a category in full, a failed one with a retry, and home leaves out subscriptions', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service, { allow: [/status of 502/] });
  // Home picks five from the interests' lists, leaving out the subscribed podcasts (an earlier
  // journey kept "Ciência em Português", listed under "Ciência"); explore keeps them.
  const interests = await page.evaluate(() => App.state().settings.interests);
  assert.deepEqual(interests, ['História', 'Ciência', 'Tecnologia'], 'the default interests');
  const picks = page.locator('#content .cards.shelf .card-title');
  await picks.first().waitFor();
  const subscribed = await page.evaluate(() => Object.values(App.state().subscriptions).map((p) => p.title));
  assert.ok(subscribed.includes('Ciência em Português'), JSON.stringify(subscribed));
  const picked = await picks.allTextContents();
  assert.equal(picked.length, 5);
  assert.deepEqual(picked.filter((title) => subscribed.includes(title)), []);
  const CATEGORIES = ['História', 'Ciência', 'Tecnologia', 'Notícias e atualidade', 'Política', 'Economia e negócios', 'Desporto', 'Humor'];
  const expected = interests.concat(CATEGORIES).filter((c, i, all) => all.indexOf(c) === i).slice(0, 8);
  const listed = expected.filter((c) => LISTED[c]);

  let failing = true;
  await page.route((url) => url.pathname === '/api/search' && url.searchParams.get('q') === 'Política', (route) =>
    (failing ? route.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: 'Directório indisponível.' }) }) : route.continue()));
  await page.click('#nav [data-view="explore"]');
  await page.waitForFunction((n) => document.querySelectorAll('#content .cards').length === n, listed.length - 1);
  const headings = await page.locator('#content .section h2').allTextContents();
  assert.deepEqual(headings, expected);
  // What follows a category's heading: its cards, or its empty state.
  const section = (c) => page.locator('#content .section').filter({ has: page.locator('h2', { hasText: new RegExp('^' + c + '$') }) })
    .locator('xpath=following-sibling::*[1]');
  for (const c of expected) {
    if (c === 'Política') continue;
    if (LISTED[c]) assert.equal(await section(c).locator('.card').count(), Math.min(5, LISTED[c]), c);
    else assert.match(await section(c).textContent(), /Sem resultados.*Experimenta outra categoria\./, c);
  }
  assert.equal(await section('Ciência').locator('.card:visible').count(), 5, 'a shelf shows five cards at 1350 px');
  assert.equal(await page.locator('#content .tag-row button').count(), 19);
  assert.equal(await page.locator('#content .tag-row button.active').textContent(), 'Todas');
  const failed = page.locator('#content .empty', { hasText: 'Catálogo indisponível' });
  assert.match(await failed.textContent(), /Tenta novamente quando tiveres Internet\./);
  // Explore keeps subscribed podcasts.
  assert.equal(await section('Ciência').getByRole('button', { name: '✓ Subscrito' }).count(), 1);

  failing = false;
  await failed.getByRole('button', { name: 'Atualizar' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('#content .cards').length === n, listed.length);

  // At 560 px a shelf shows two cards.
  await page.setViewportSize({ width: 560, height: 880 });
  await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
  assert.equal(await section('Ciência').locator('.card:visible').count(), 2);
  await assertNoOverflow(page, 'explore, 560 px');
  await screenshot(page, 'explore-dark-narrow');
  await page.setViewportSize({ width: 1350, height: 880 });

  // "Mais ›" shows that category alone, as a full grid.
  await page.locator('#content .section', { hasText: 'Ciência' }).getByRole('button', { name: 'Mais ›' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#content .section').length === 1);
  assert.equal(await page.locator('#content .tag-row button.active').textContent(), 'Ciência');
  assert.equal(await page.locator('#content .cards.shelf').count(), 0);
  assert.ok(await page.locator('#content .cards .card').count() >= 3);
  await page.emulateMedia({ colorScheme: 'light' });
  await screenshot(page, 'explore-light-wide');
  assert.deepEqual(problems.filter((p) => !/Directório indisponível/.test(p)), []);
  await context.close();
});

test('silence reduction set for one podcast speeds up its silent stretch and gives the speed back on pause', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  await page.fill('#search-input', 'ciência');
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#content .card');
  await page.click('#content .card .card-open');
  await page.waitForSelector('#content .row');
  await page.click('#content >> text=Definições deste podcast');
  const settings = page.locator('dialog[open]:not(#modal)');
  await settings.locator('label', { hasText: 'Reduzir silêncios' }).locator('select').selectOption('on');
  await page.waitForFunction(async () => {
    const all = await App.api('local-extras');
    return Object.values((all && all['podcast-options']) || {}).some((o) => o.silence === true);
  });
  await settings.getByRole('button', { name: 'Fechar' }).click();

  // The first episode is a few seconds of speech followed by long silence.
  await page.locator('#content .row .row-main').first().click();
  await page.waitForSelector('#modal[open] .full-player');
  await page.click('#modal .full-play');
  await page.waitForFunction(() => document.getElementById('audio').playbackRate === 2.5, null, { timeout: 20000 });
  assert.ok(await page.evaluate(() => document.getElementById('audio').currentTime) > 3, 'the speech plays at its speed');
  await page.click('#modal .full-play');
  await page.waitForFunction(() => document.getElementById('audio').playbackRate === 1);

  // The general switch lives in the settings view and starts off.
  await page.click('#modal >> text=Regressar');
  await page.click('.settings-button');
  const general = page.locator('#content label', { hasText: 'Reduzir silêncios' }).locator('input');
  assert.equal(await general.isChecked(), false);
  await general.check();
  await page.waitForFunction(async () => (await App.api('local-extras'))['silence-general'] === true);
  assert.deepEqual(problems, []);
  await context.close();
});

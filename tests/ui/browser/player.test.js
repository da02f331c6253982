'use strict';
// A listener's journey through the player: find a podcast in the directory, play, pause,
// resume after a reload, seek, change speed, mark a favourite, build and reorder the queue,
// open chapters, copy a share link, and let a short episode run into the next one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, screenshot, call, sharedForFile, skipUnless } = require('./support');

let browser;
let service;
sharedForFile((b, s) => { browser = b; service = s; });

const needs = ['search', 'feed', 'media'];
const skipUnlessReady = (t) => skipUnless(t, service, needs);

const audioState = (page) => page.evaluate(() => {
  const a = document.getElementById('audio');
  return { paused: a.paused, time: a.currentTime, duration: a.duration, rate: a.playbackRate, src: a.getAttribute('src') };
});

async function progressPost(page, action, test) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/progress') && r.method() === 'POST' && (!test || test(r.postDataJSON()))),
    action()
  ]);
  return request.postDataJSON();
}

// The first podcast the directory offers and its episodes, oldest first as the page shows them.
async function openFirstPodcast(page) {
  await page.fill('#search-input', 'ciência');
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#content .card');
  assert.equal(await page.textContent('#crumb'), 'Resultados');
  const title = await page.textContent('#content .card .card-title');
  await page.click('#content .card .card-open');
  await page.waitForSelector('#content .row');
  assert.equal(await page.textContent('#content h1'), title);
  return page.$$eval('#content .row .row-title', (n) => n.map((x) => x.textContent));
}

test('play, pause, resume after a reload, seek and change the speed', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const titles = await openFirstPodcast(page);

  // Open the full player on the first episode, then play it.
  await page.locator('#content .row .row-main').first().click();
  await page.waitForSelector('#modal[open] .full-player');
  assert.equal(await page.textContent('#modal .full-title'), titles[0]);
  await page.click('#modal .full-play');
  await page.waitForFunction(() => document.getElementById('audio').currentTime > 1.2);
  assert.equal((await audioState(page)).paused, false);
  assert.equal(await page.getAttribute('#play', 'aria-label'), 'Pausa');

  // Pausing saves at once.
  const saved = await progressPost(page, () => page.click('#modal .full-play'));
  assert.equal(saved.done, false);
  assert.ok(saved.position > 1, 'position ' + saved.position);
  assert.equal(saved.active, false);
  await page.click('#modal >> text=Regressar');

  // A reload resumes there, paused.
  await page.reload();
  await page.waitForFunction((t0) => document.getElementById('player-title').textContent === t0, titles[0]);
  await page.waitForFunction(() => document.getElementById('audio').readyState >= 1 && !document.getElementById('play').disabled);
  await page.waitForFunction((p) => Math.abs(document.getElementById('audio').currentTime - p) < 0.6, saved.position);
  assert.equal((await audioState(page)).paused, true);
  assert.equal(await page.textContent('#elapsed'), await page.evaluate((p) => App.formatTime(p), saved.position));

  // Seeking with the slider moves the audio and saves on release.
  const seeked = await progressPost(page, () => page.locator('#seek').fill('12'));
  assert.ok(Math.abs(seeked.position - 12) < 0.6, 'saved ' + seeked.position);
  assert.ok(Math.abs((await audioState(page)).time - 12) < 0.6);
  await page.click('#back10');
  assert.ok(Math.abs((await audioState(page)).time - 2) < 0.6);

  // A podcast's own speed wins over the general one, and the bar then changes that option.
  await openFirstPodcast(page);
  await page.click('#content >> text=Definições deste podcast');
  const settings = page.locator('dialog[open]:not(#modal)');
  await settings.locator('label', { hasText: 'Velocidade' }).locator('select').selectOption('1.25');
  await page.waitForFunction(() => document.getElementById('audio').playbackRate === 1.25);
  assert.equal(await page.inputValue('#speed'), '1.25');
  await settings.getByRole('button', { name: 'Fechar' }).click();
  await page.selectOption('#speed', '1.75');
  await page.waitForFunction(() => document.getElementById('audio').playbackRate === 1.75);
  const extras = async () => JSON.parse((await call(page, 'local-extras')).text) || {};
  const feedURL = await page.evaluate(() => App.current().podcast.feed);
  await page.waitForFunction(async (f) => {
    const all = await App.api('local-extras');
    return all && all['podcast-options'] && all['podcast-options'][f] && all['podcast-options'][f].speed === 1.75;
  }, feedURL);
  assert.equal((await page.evaluate(() => App.state().settings.speed)), 1, 'the general speed is untouched');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('audio').getAttribute('src'));
  assert.equal(await page.inputValue('#speed'), '1.75');
  assert.equal((await audioState(page)).rate, 1.75);
  // "Usar definição geral" removes the podcast's last option and the general speed applies again.
  await openFirstPodcast(page);
  await page.click('#content >> text=Definições deste podcast');
  await settings.locator('label', { hasText: 'Velocidade' }).locator('select').selectOption('');
  await page.waitForFunction(() => document.getElementById('audio').playbackRate === 1);
  await settings.getByRole('button', { name: 'Fechar' }).click();
  await page.waitForFunction(async (f) => !((await App.api('local-extras'))['podcast-options'] || {})[f], feedURL);
  assert.equal(((await extras())['podcast-options'] || {})[feedURL], undefined);

  // The general speed applies at once and is kept as the library setting.
  if (service.missing.includes('settings')) {
    t.diagnostic('the service has no settings route yet: the speed is not checked');
    assert.deepEqual(problems, []);
    await context.close();
    return;
  }
  await page.selectOption('#speed', '1.5');
  await page.waitForFunction(() => document.getElementById('audio').playbackRate === 1.5);
  await page.waitForFunction(() => App.state().settings.speed === 1.5);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('audio').getAttribute('src'));
  assert.equal(await page.inputValue('#speed'), '1.5');
  assert.equal((await audioState(page)).rate, 1.5);
  await page.selectOption('#speed', '1');
  await page.waitForFunction(() => App.state().settings.speed === 1);

  assert.deepEqual(problems, []);
  await context.close();
});

test('favourite, queue, chapters and sharing from the full player', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const titles = await openFirstPodcast(page);
  assert.ok(titles.length >= 3, 'the sample podcast has a few episodes');

  await page.locator('#content .row .row-main').nth(1).click();
  await page.waitForSelector('#modal[open] .full-player');
  await page.click('#modal >> text=Regressar');

  // Favourite from the bar.
  await page.click('#p-fav');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Adicionado aos favoritos.');
  assert.equal(await page.textContent('#p-fav'), '♥');
  await page.click('[data-view="favorites"] >> visible=true');
  await page.waitForSelector('#content .row');
  assert.ok((await page.$$eval('#content .row .row-title', (n) => n.map((x) => x.textContent))).includes(titles[1]));
  await openFirstPodcast(page);

  // Build the queue: one to play next, one at the end.
  const queueAdd = async (title, label) => {
    await page.locator('#content .row', { hasText: title }).getByRole('button', { name: 'Adicionar à fila' }).click();
    await page.getByRole('button', { name: label }).click();
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Fila atualizada');
  };
  await queueAdd(titles[2], 'Adicionar ao fim da fila');
  await queueAdd(titles[0], 'Adicionar a seguir');
  const queueTitles = () => page.$$eval('dialog[open] .queue-texts strong', (n) => n.map((x) => x.textContent));
  await page.click('#expand');
  await page.click('#modal >> text=Fila de reprodução');
  // The two additions and the move below are applied asynchronously (the same toast text
  // already shows after the first one): wait for the list to settle, then check it.
  const settled = (check) => page.waitForFunction(check, titles, { timeout: 5000 }).catch(() => {});
  await settled((t) => {
    const n = [...document.querySelectorAll('dialog[open] .queue-texts strong')].map((x) => x.textContent);
    const at = n.indexOf('▶ ' + t[1]);
    return at >= 0 && n[at + 1] === t[0] && n[n.length - 1] === t[2];
  });
  const before = await queueTitles();
  const at = before.indexOf('▶ ' + titles[1]);
  assert.ok(at >= 0, 'the current episode is marked: ' + JSON.stringify(before));
  assert.equal(before[at + 1], titles[0], 'played next');
  assert.equal(before[before.length - 1], titles[2], 'at the end');
  // Move the next item down one place.
  await page.locator('dialog[open] .queue-item').nth(at + 1).getByRole('button', { name: 'Mover para baixo' }).click();
  await settled((t) => {
    const n = [...document.querySelectorAll('dialog[open] .queue-texts strong')].map((x) => x.textContent);
    return n[n.indexOf('▶ ' + t[1]) + 2] === t[0];
  });
  const after = await queueTitles();
  assert.equal(after[at + 2], titles[0]);
  if (service.missing.includes('local-extras')) {
    t.diagnostic('the service has no local extras yet: the saved queue is not checked');
  } else {
    // The pages write the queue behind the change; give the write a moment to arrive.
    const shown = after.map((x) => x.replace(/^▶ /, ''));
    let stored = [];
    for (let i = 0; i < 50; i++) {
      stored = JSON.parse((await call(page, 'local-extras')).text)['queue-v1'] || [];
      if (JSON.stringify(stored.map((x) => x.episode.title)) === JSON.stringify(shown)) break;
      await page.waitForTimeout(100);
    }
    assert.deepEqual(stored.map((x) => x.episode.title), shown);
    assert.ok(stored.every((x) => x.episode.description === '' && x.episode.chapters.length === 0));
  }
  await page.locator('dialog[open]:not(#modal)').getByRole('button', { name: 'Fechar' }).click();

  // Chapters: the dialog lists them, or says there are none; a chapter moves the audio.
  await page.click('#modal >> text=Capítulos');
  await page.waitForSelector('dialog[open]:not(#modal) h2');
  assert.equal(await page.textContent('dialog[open]:not(#modal) h2'), 'Capítulos');
  const chapterButtons = page.locator('dialog[open]:not(#modal) .chapter-button');
  if (await chapterButtons.count()) {
    const label = await chapterButtons.last().textContent();
    await page.waitForFunction(() => App.knownDuration() > 0);
    await chapterButtons.last().click();
    const start = label.split(' • ')[0].split(':').reduce((a, b) => a * 60 + Number(b), 0);
    const a = await audioState(page);
    assert.ok(Math.abs(a.time - Math.min(start, a.duration)) < 1, `moved to ${a.time}, chapter ${start}`);
  } else {
    assert.equal(await page.textContent('dialog[open]:not(#modal) p'), 'O produtor não disponibilizou capítulos.');
    await page.locator('dialog[open]:not(#modal)').getByRole('button', { name: 'Fechar' }).click();
  }

  // Share: a text with the titles and the maker's episode page.
  await page.click('#modal >> text=Partilhar episódio');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Ligação copiada.');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const [line, address] = copied.split('\n');
  const podcastTitle = await page.textContent('#modal .full-podcast');
  assert.equal(line, titles[1] + ' — ' + podcastTitle);
  const u = new URL(address);
  assert.equal(u.protocol, 'https:');
  assert.equal(u.pathname, '/episodio/');
  assert.match(u.searchParams.get('id'), /^[0-9a-f]{64}$/);
  assert.equal(u.searchParams.get('podcast'), podcastTitle);
  assert.ok(u.searchParams.get('feed').startsWith('https://'));
  assert.equal(u.searchParams.get('t'), null);

  // Listen a little, so that there is a position to resume.
  await page.click('#modal .full-play');
  await page.waitForFunction(() => !document.getElementById('audio').paused);
  await page.waitForTimeout(800);
  await progressPost(page, () => page.click('#modal .full-play'));

  for (const colorScheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme });
    for (const [width, height] of [[1350, 880], [560, 880]]) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(250);
      await screenshot(page, `player-${colorScheme}-${width}`);
    }
  }
  // Home once there is something to resume.
  await page.click('#modal >> text=Regressar');
  await page.setViewportSize({ width: 1350, height: 880 });
  await page.click('[data-view="home"] >> visible=true');
  await page.waitForSelector('#content .resume');
  for (const colorScheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme });
    for (const [width, height] of [[1350, 880], [560, 880]]) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(250);
      await screenshot(page, `home-listening-${colorScheme}-${width}`);
    }
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('an episode plays to its end and the next queue item starts', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  await openFirstPodcast(page);
  // Newest first, so the next item of the queue is the episode before it.
  await page.selectOption('#content .section select', 'newest');
  await page.waitForFunction(() => App.state().orders && Object.values(App.state().orders).includes('newest'));
  await page.waitForSelector('#content .row');
  const titles = await page.$$eval('#content .row .row-title', (n) => n.map((x) => x.textContent));
  assert.ok(titles.length >= 2);

  await page.locator('#content .row .row-main').first().click();
  await page.waitForSelector('#modal[open] .full-player');
  await page.click('#modal .full-play');
  await page.waitForFunction(() => App.knownDuration() > 0 && !document.getElementById('audio').paused);
  const duration = await page.evaluate(() => App.knownDuration());
  // Close to the end, then let it run out.
  const done = await progressPost(page, () => page.locator('#modal .full-seek').fill(String(Math.max(0, duration - 2))),
    (b) => b.done === true);
  assert.equal(done.position, 0);
  assert.equal(done.active, false);
  await page.waitForFunction((title) => document.querySelector('#modal .full-title') &&
    document.querySelector('#modal .full-title').textContent === title && !document.getElementById('audio').paused, titles[1]);
  assert.equal(await page.textContent('#player-title'), titles[1]);
  const finished = await page.evaluate((title) => Object.values(App.state().entries).find((e) => e.episode.title === title), titles[0]);
  assert.equal(finished.completed, true);
  await page.click('#modal >> text=Regressar');
  await page.click('#content .tabs >> text=Ouvidos');
  assert.deepEqual(await page.$$eval('#content .row .row-title', (n) => n.map((x) => x.textContent)), [titles[0]]);
  assert.deepEqual(problems, []);
  await context.close();
});

test('download an episode, refuse to remove it while it plays, then remove it', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const titles = await openFirstPodcast(page);
  const title = titles[titles.length - 1];
  await page.locator('#content .row', { hasText: title }).locator('.row-main').click();
  await page.waitForSelector('#modal[open] .full-player');
  const download = page.locator('#modal .full-download');
  assert.equal(await download.textContent(), '↓ Descarregar');
  await download.click();
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Download colocado em fila.');
  await page.waitForFunction((t0) => {
    const e = Object.values(App.state().entries).find((x) => x.episode.title === t0);
    return e && e.downloaded;
  }, title, { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector('#modal .full-download').textContent === 'Remover download');

  await page.click('#modal .full-play');
  await page.waitForFunction(() => !document.getElementById('audio').paused);
  await download.click();
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Pausa o leitor antes de remover o download.');

  await page.click('#modal .full-play');
  await page.waitForFunction(() => document.getElementById('audio').paused);
  await download.click();
  const confirm = page.locator('dialog[open]:not(#modal)');
  assert.equal(await confirm.locator('h2').textContent(), 'Retirar episódio');
  await confirm.getByRole('button', { name: 'Confirmar', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('player-title').textContent === 'Nenhum episódio');
  assert.equal(await page.isVisible('#modal'), false, 'the full player closed with the episode');
  await page.waitForFunction((t0) => {
    const e = Object.values(App.state().entries).find((x) => x.episode.title === t0);
    return e && e.dismissed;
  }, title);
  const entry = await page.evaluate((t0) => Object.values(App.state().entries).find((x) => x.episode.title === t0), title);
  assert.equal(entry.downloaded, false);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a podcast page left before its feed arrives does not replace the new view', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/feed?*', async (route) => { await held; await route.continue(); });
  await page.fill('#search-input', 'história');
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#content .card');
  await page.click('#content .card .card-open');
  await page.waitForSelector('#content >> text=A consultar o RSS…');
  await page.click('[data-view="library"] >> visible=true');
  const [reply] = await Promise.all([page.waitForResponse('**/api/feed?*'), release()]);
  assert.equal(reply.status(), 200);
  await page.waitForTimeout(300);
  assert.equal(await page.textContent('#crumb'), 'Biblioteca');
  assert.equal(await page.textContent('#content h1'), 'Biblioteca');
  assert.deepEqual(problems, []);
  await context.close();
});

test('closing the page saves the playing position by beacon', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const titles = await openFirstPodcast(page);
  await page.locator('#content .row .row-main').first().click();
  await page.waitForSelector('#modal[open] .full-player');
  await page.click('#modal .full-play');
  // The first time update saves at once; the next timed save is 5 s away.
  await page.waitForRequest((r) => r.url().endsWith('/api/progress'));
  await page.waitForFunction(() => document.getElementById('audio').currentTime > 2.5);
  const key = await page.evaluate(() => App.currentKey());
  const before = await page.evaluate(() => document.getElementById('audio').currentTime);
  await page.close({ runBeforeUnload: true });

  // Only the beacon can have stored a position this far in.
  const other = await openPage(browser, service);
  let saved;
  for (let i = 0; i < 40; i++) {
    saved = JSON.parse((await call(other.page, 'state')).text).state.entries[key];
    if (saved && saved.position >= before - 0.05) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(saved.position >= before - 0.05 && saved.position < before + 2, `stored ${saved.position}, playing at ${before}`);
  assert.equal(saved.episode.title, titles[0]);
  assert.deepEqual(problems, []);
  assert.deepEqual(other.problems, []);
  await other.context.close();
  await context.close();
});

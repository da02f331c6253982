'use strict';
// Finding podcasts: the first-run interests dialog with its language and theme, home's picks
// from the chosen topics, suggestions excluded (a podcast from home, an episode from a podcast
// page reached from home) and allowed again from the excluded list, home once nothing is left,
// and the library's download order.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startService, launch, openPage, call, skipUnless } = require('./support');

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser.close(); });

// The directory's answers for some topics, as the pages ask for them.
async function catalogue(page, topics) {
  return page.evaluate(async (list) => {
    const out = {};
    for (const c of list) out[c] = await App.api('search?q=' + encodeURIComponent(c));
    return out;
  }, topics);
}

const shelfTitles = (page) => page.locator('#content .cards.shelf .card .card-title').allTextContents();
const interests = '#modal[open][data-mode="interests"]';

test('first run: the interests dialog stays until saved, then home suggests from the chosen topics in the chosen theme', async (t) => {
  const service = await startService({ firstRun: true });
  try {
    if (skipUnless(t, service, ['search', 'settings'], { bodies: true })) return;
    const { page, context, problems } = await openPage(browser, service, { colorScheme: 'dark' });
    const d = page.locator(interests);
    await d.waitFor();
    assert.equal(await d.locator('.eyebrow').textContent(), 'BEM-VINDO');
    assert.equal(await d.locator('h2').textContent(), 'O que gostas de ouvir?');
    assert.match(await d.textContent(), /Seleciona os temas que queres descobrir\. Podes alterar a seleção em Definições\./);
    const toggles = d.locator('.interest-toggles button');
    assert.equal(await toggles.count(), 18);
    assert.deepEqual(await d.locator('.interest-toggles button[aria-pressed="true"]').allTextContents(),
      ['História', 'Ciência', 'Tecnologia'], 'preselected from the library');
    assert.equal(await d.getByRole('button', { name: 'Cancelar' }).count(), 0, 'no way out on first run but closing');
    assert.equal(await d.getByLabel('Idioma').inputValue(), 'system');
    assert.equal((await d.getByLabel('Idioma').locator('option').allTextContents()).length, 31);
    assert.deepEqual(await d.getByLabel('Tema da interface').locator('option').allTextContents(), ['Seguir o computador', 'Claro', 'Escuro']);

    // Closed with Escape: nothing is saved and the next start asks again.
    await page.keyboard.press('Escape');
    await page.waitForSelector(interests, { state: 'detached' }).catch(() => {});
    assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
    assert.equal(await page.evaluate(() => App.state().settings.onboarded), false);
    await page.reload();
    await d.waitFor();

    await d.getByRole('button', { name: 'Tecnologia' }).click();
    await d.getByRole('button', { name: 'Música' }).click();
    assert.equal(await d.getByRole('button', { name: 'Música' }).getAttribute('aria-pressed'), 'true');
    await d.getByLabel('Idioma').selectOption('pt-PT');
    await d.getByLabel('Tema da interface').selectOption('light');
    const [sent] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST'),
      d.getByRole('button', { name: 'Guardar e continuar' }).click()
    ]);
    assert.deepEqual(sent.postDataJSON(), {
      interests: ['Ciência', 'História', 'Música'], onboarded: true, language: 'pt-PT', theme: 'light'
    });
    await page.waitForFunction(() => !document.getElementById('modal').open);
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light', 'the chosen theme beats the system\'s dark');
    assert.equal(await page.getAttribute('html', 'lang'), 'pt-PT');

    // Home offers up to five podcasts of those topics, none subscribed, each with the way out.
    await page.waitForSelector('#content .cards.shelf .card');
    const offered = await catalogue(page, ['Ciência', 'História', 'Música']);
    const known = new Set(Object.values(offered).flat().map((p) => p.title));
    const titles = await shelfTitles(page);
    assert.ok(titles.length >= 1 && titles.length <= 5, titles.join(', '));
    assert.equal(new Set(titles).size, titles.length, 'each podcast once');
    for (const title of titles) assert.ok(known.has(title), title + ' comes from the chosen topics');
    const shelf = page.locator('#content .cards.shelf');
    assert.equal(await shelf.getByRole('button', { name: '+ Subscrever' }).count(), titles.length);
    assert.equal(await shelf.getByRole('button', { name: 'Não sugerir novamente' }).count(), titles.length);

    // Saved: the next start goes straight to home; the dialog comes back on request, cancellable.
    await page.reload();
    await page.waitForSelector('#content .page-head');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#modal').evaluate((m) => m.open), false);
    await page.getByRole('button', { name: 'Interesses', exact: true }).click();
    await d.waitFor();
    assert.equal(await d.locator('.eyebrow').textContent(), 'PERSONALIZAR');
    assert.equal(await d.getByLabel('Idioma').count(), 0);
    await d.getByRole('button', { name: 'Humor' }).click();
    await d.getByRole('button', { name: 'Cancelar' }).click();
    assert.deepEqual(await page.evaluate(() => App.state().settings.interests), ['Ciência', 'História', 'Música']);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('a podcast excluded from home and an episode excluded from its page come back from the excluded list', async (t) => {
  const service = await startService();
  try {
    if (skipUnless(t, service, ['search', 'feed', 'exclude'], { bodies: true })) return;
    const { page, context, problems } = await openPage(browser, service);
    await page.waitForSelector('#content .cards.shelf .card');
    const before = await shelfTitles(page);
    assert.ok(before.length >= 2, 'two suggestions to work with: ' + before.join(', '));
    const [gone, kept] = before;

    // Asked first; "Cancelar" sends nothing.
    const card = page.locator('#content .cards.shelf .card', { hasText: gone });
    let excludes = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/exclude')) excludes += 1; });
    await card.getByRole('button', { name: 'Não sugerir novamente' }).click();
    const ask = page.locator('dialog[open]:not(#modal)');
    assert.equal(await ask.locator('h2').textContent(), 'Não sugerir novamente');
    assert.equal(await ask.locator('p').textContent(), 'Não sugerir novamente este podcast?');
    await ask.getByRole('button', { name: 'Cancelar' }).click();
    assert.equal(excludes, 0);
    await card.getByRole('button', { name: 'Não sugerir novamente' }).click();
    const [podcastSent] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/exclude')),
      ask.getByRole('button', { name: 'Confirmar' }).click()
    ]);
    const podcastEvent = podcastSent.postDataJSON();
    assert.equal(podcastEvent.kind, 'excludePodcast');
    assert.equal(podcastEvent.value, '1');
    assert.equal(podcastEvent.podcast.title, gone);
    assert.equal(podcastEvent.id, podcastEvent.podcast.feed);
    assert.equal(podcastEvent.episode, undefined);
    await page.waitForFunction((g) => !Array.from(document.querySelectorAll('#content .card-title')).some((n) => n.textContent === g), gone);
    assert.deepEqual(Object.keys(await page.evaluate(() => App.state().excludedPodcasts)), [podcastEvent.id]);

    // Explore still shows it.
    await page.click('#nav [data-view="explore"]');
    await page.waitForSelector('#content .cards.shelf .card');
    assert.ok(await page.locator('#content .card', { hasText: gone }).count() > 0);

    // An episode of another suggestion, from its page opened on home.
    await page.click('#nav [data-view="home"]');
    await page.locator('#content .cards.shelf .card', { hasText: kept }).locator('.card-open').click();
    await page.waitForSelector('#content .row');
    const rows = page.locator('#content .row');
    const count = await rows.count();
    const more = rows.getByRole('button', { name: 'Não sugerir novamente este episódio' });
    assert.equal(await more.count(), count, 'every row offers it');
    assert.equal(await more.first().textContent(), '⋯');
    const episodeTitle = await rows.first().locator('.row-title').textContent();
    await more.first().click();
    assert.equal(await ask.locator('p').textContent(), 'Não sugerir novamente este episódio?');
    const [episodeSent] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/exclude')),
      ask.getByRole('button', { name: 'Confirmar' }).click()
    ]);
    const episodeEvent = episodeSent.postDataJSON();
    assert.equal(episodeEvent.kind, 'excludeEpisode');
    assert.equal(episodeEvent.value, '1');
    assert.equal(episodeEvent.podcast.title, kept);
    assert.equal(episodeEvent.episode.title, episodeTitle);
    assert.equal(episodeEvent.id, episodeEvent.episode.url);
    await page.waitForFunction((n) => document.querySelectorAll('#content .row').length === n, count - 1);
    assert.equal(await page.locator('#content .row', { hasText: episodeTitle }).count(), 0);

    // The same page from explore shows every episode and offers no exclusion.
    await page.click('#nav [data-view="explore"]');
    await page.locator('#content .card', { hasText: kept }).first().locator('.card-open').click();
    await page.waitForSelector('#content .row');
    assert.equal(await rows.count(), count);
    assert.equal(await more.count(), 0);

    // The excluded list, from the settings view: one line each, allowed again one at a time.
    await page.click('.settings-button');
    await page.getByRole('button', { name: 'Gerir sugestões excluídas' }).click();
    const list = page.locator('dialog[open]:not(#modal)');
    assert.equal(await list.locator('h2').textContent(), 'Sugestões excluídas');
    assert.deepEqual(await list.locator('.excluded-item').allTextContents(),
      [gone + ' · Voltar a sugerir', episodeTitle + ' · Voltar a sugerir']);
    const [again] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/exclude')),
      list.getByRole('button', { name: gone + ' · Voltar a sugerir' }).click()
    ]);
    assert.deepEqual(again.postDataJSON(), Object.assign({}, podcastEvent, { value: '0' }));
    await page.waitForFunction(() => !document.querySelector('dialog[open]:not(#modal)'));
    await page.waitForFunction(() => Object.keys(App.state().excludedPodcasts).length === 0);

    const stored = await page.evaluate(() => Object.values(App.state().excludedEpisodes)[0]);
    await page.getByRole('button', { name: 'Gerir sugestões excluídas' }).click();
    assert.deepEqual(await list.locator('.excluded-item').allTextContents(), [episodeTitle + ' · Voltar a sugerir']);
    const [episodeAgain] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/exclude')),
      list.getByRole('button', { name: episodeTitle + ' · Voltar a sugerir' }).click()
    ]);
    assert.deepEqual(episodeAgain.postDataJSON(), Object.assign({}, stored, { value: '0' }), 'the stored record itself');
    await page.waitForFunction(() => Object.keys(App.state().excludedEpisodes).length === 0);
    await page.getByRole('button', { name: 'Gerir sugestões excluídas' }).click();
    assert.match(await list.textContent(), /Não há sugestões excluídas\./);
    await list.getByRole('button', { name: 'Fechar' }).click();

    // Home suggests the podcast again, and its page shows the episode again.
    await page.click('#nav [data-view="home"]');
    await page.locator('#content .cards.shelf .card', { hasText: gone }).waitFor();
    await page.locator('#content .cards.shelf .card', { hasText: kept }).locator('.card-open').click();
    await page.waitForSelector('#content .row');
    assert.equal(await rows.count(), count);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('home says so when every suggestion of its topics is followed, instead of waiting for ever', async (t) => {
  const service = await startService();
  try {
    if (skipUnless(t, service, ['search'], { bodies: true })) return;
    const { page, context, problems } = await openPage(browser, service);
    await page.waitForSelector('#content .cards.shelf .card');
    const topics = await page.evaluate(() => App.state().settings.interests.slice(0, 5));
    const lists = await catalogue(page, topics);
    const feeds = new Map(Object.values(lists).flat().map((p) => [p.feed, p]));
    for (const p of feeds.values()) {
      const r = await call(page, 'subscription', { podcast: { title: p.title, feed: p.feed, artwork: p.artwork, author: p.author }, on: true });
      assert.equal(r.status, 200, r.text);
    }
    await page.evaluate(() => App.loadState(true));
    const box = page.locator('#content .empty', { hasText: 'Já viste tudo o que os teus temas sugerem' });
    await box.waitFor();
    assert.match(await box.textContent(), /Explora outras categorias ou muda os teus interesses\./);
    assert.equal(await page.locator('#content .loading').count(), 0, 'no spinner left behind');
    await box.getByRole('button', { name: 'Explorar' }).click();
    await page.waitForFunction(() => document.getElementById('crumb').textContent === 'Explorar');

    // Without interests home asks for them, and "Escolher" opens the dialog.
    await page.evaluate(() => App.saveSettings(Object.assign({}, App.state().settings, { interests: [] })));
    await page.click('#nav [data-view="home"]');
    const ask = page.locator('#content .empty', { hasText: 'Escolhe os teus temas' });
    await ask.getByRole('button', { name: 'Escolher' }).click();
    await page.locator(interests).waitFor();
    assert.equal(await page.locator(interests).locator('.interest-toggles button[aria-pressed="true"]').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('the library\'s order button switches between oldest and newest first and keeps the choice', async (t) => {
  const service = await startService();
  try {
    if (skipUnless(t, service, ['search', 'feed', 'media', 'settings'], { bodies: true })) return;
    const { page, context, problems } = await openPage(browser, service);
    // Two episodes of the first listed podcast, downloaded through the service.
    const { podcast, episodes } = await page.evaluate(async () => {
      const listed = await App.api('search?q=Ci%C3%AAncia');
      return App.api('feed?url=' + encodeURIComponent(listed[0].feed));
    });
    const two = episodes.slice(0, 2).sort((a, b) => a.date - b.date);
    for (const episode of two) {
      const r = await call(page, 'entry', { podcast, episode, op: 'download' });
      assert.equal(r.status, 200, r.text);
    }
    await page.waitForFunction(() => Object.values(App.state().entries).filter((e) => e.downloaded).length === 2, null, { timeout: 30000 });
    await page.click('#nav [data-view="library"]');
    const order = page.locator('#content .head-buttons button', { hasText: '⇅' });
    const titles = () => page.locator('#content .row-title').allTextContents();
    assert.equal(await order.textContent(), '⇅ Mais antigos primeiro');
    assert.deepEqual(await titles(), two.map((e) => e.title));

    const [sent] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/settings')),
      order.click()
    ]);
    assert.deepEqual(sent.postDataJSON(), { downloadOrder: 'newest' });
    await page.waitForFunction(() => /Mais recentes primeiro$/.test(document.querySelector('#content .head-buttons button').textContent));
    assert.deepEqual(await titles(), two.map((e) => e.title).reverse());
    await page.click('#nav [data-view="home"]');
    assert.match(await page.locator('#content .section', { hasText: 'Por ouvir' }).textContent(), /Por ouvir • Mais recentes primeiro/);

    await page.reload();
    await page.click('#nav [data-view="library"]');
    assert.equal(await order.textContent(), '⇅ Mais recentes primeiro');
    await order.click();
    await page.waitForFunction(() => /Mais antigos primeiro$/.test(document.querySelector('#content .head-buttons button').textContent));
    assert.deepEqual(await titles(), two.map((e) => e.title));
    assert.equal(await page.evaluate(() => App.state().settings.downloadOrder), 'oldest');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

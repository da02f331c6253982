'use strict';
// What a listener expects of a podcast player beyond the views themselves: one-click play from
// a row and the playing mark, keyboard control, notifications above the dialogs, downloads
// that can be followed and tried again, show notes that show and never run, undo, focus that
// stays where the user acted, and the states screen readers are told.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, call, sharedForFile, skipUnless, openPodcast } = require('./support');

let browser;
let service;
sharedForFile((b, s) => { browser = b; service = s; });

const skipUnlessReady = (t) => skipUnless(t, service, ['search', 'feed', 'media', 'local-extras', 'settings'], { bodies: true });

const audio = (page) => page.evaluate(() => {
  const a = document.getElementById('audio');
  return { paused: a.paused, time: a.currentTime };
});
const toastText = (page) => page.evaluate(() => {
  const t = document.querySelector('#toast .toast-text');
  return t && !document.getElementById('toast').hidden ? t.textContent : '';
});

test('one click on a row plays; the row is marked; Space and the arrows act; a notification shows above the full player', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  await openPodcast(page, 'ciência', 'Ciência em Português');
  const row = page.locator('#content .row', { hasText: 'O universo em cinco minutos' });

  // The row's play button plays at once, without opening the full player.
  await row.locator('.row-play').click();
  await page.waitForFunction(() => document.getElementById('audio').currentTime > 0.8);
  assert.equal((await audio(page)).paused, false);
  assert.equal(await page.evaluate(() => document.getElementById('modal').open), false);
  await page.waitForFunction(() => document.querySelector('#content .row.playing .tag.now'));
  assert.equal(await row.locator('.tag.now').textContent(), 'A reproduzir');
  assert.match(await row.locator('.row-play').getAttribute('aria-label'), /^Pausa: /);
  assert.equal(await page.locator('#content .row.playing').count(), 1, 'only the episode playing is marked');
  // The same button pauses it.
  await row.locator('.row-play').click();
  await page.waitForFunction(() => document.getElementById('audio').paused);
  assert.equal(await row.locator('.tag.now').textContent(), 'Em pausa');

  // Space plays and pauses from anywhere but a text field; the arrows seek as the buttons do.
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('Space');
  await page.waitForFunction(() => !document.getElementById('audio').paused);
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.getElementById('audio').paused);
  await page.locator('#seek').fill('5');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('ArrowRight');
  assert.ok(Math.abs((await audio(page)).time - 35) < 0.6, 'forward 30 s: ' + (await audio(page)).time);
  await page.keyboard.press('ArrowLeft');
  assert.ok(Math.abs((await audio(page)).time - 25) < 0.6, 'back 10 s: ' + (await audio(page)).time);
  await page.fill('#search-input', '');
  await page.click('#search-input');
  await page.keyboard.type('a b');
  assert.equal(await page.inputValue('#search-input'), 'a b', 'Space types in the search field');
  assert.equal((await audio(page)).paused, true);
  // The seek slider steps by whole seconds and reads as "position de duration".
  assert.equal(await page.getAttribute('#seek', 'step'), '1');
  assert.match(await page.getAttribute('#seek', 'aria-valuetext'), /^0:25 de 0:4\d$/);

  // A notification raised from the full player is on top of it, where it can be seen.
  await row.locator('.row-main').click();
  await page.waitForSelector('#modal[open] .full-player');
  await page.locator('#modal').getByRole('button', { name: '♡ Favorito' }).click();
  await page.waitForFunction(() => !document.getElementById('toast').hidden &&
    document.querySelector('#toast .toast-text').textContent === 'Adicionado aos favoritos.');
  const onTop = await page.evaluate(() => {
    const box = document.getElementById('toast').getBoundingClientRect();
    const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return !!at && document.getElementById('toast').contains(at) ? true : (at ? at.outerHTML.slice(0, 200) : 'nothing');
  });
  assert.equal(onTop, true, 'the element at the notification\'s centre is the notification');
  assert.equal(await page.getAttribute('#toast', 'aria-live'), 'polite');
  // A long text wraps inside the notification instead of running off the window.
  await page.evaluate(() => App.toast('palavra '.repeat(60)));
  const shape = await page.evaluate(() => {
    const box = document.getElementById('toast').getBoundingClientRect();
    return { left: box.left, right: box.right, width: document.documentElement.clientWidth, height: box.height };
  });
  assert.ok(shape.left >= 0 && shape.right <= shape.width && shape.height > 40, JSON.stringify(shape));
  await page.click('#modal >> text=Regressar');

  // The resume card on home plays in one click too.
  await page.click('#nav [data-view="home"]');
  await page.locator('#content .resume .resume-play').click();
  await page.waitForFunction(() => !document.getElementById('audio').paused);
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.getElementById('audio').paused);

  assert.deepEqual(problems, []);
  await context.close();
});

test('a download from a row shows its growing progress, then "Offline"; a failed one says why and is tried again', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  await service.control('publish historia h9 Uma longa viagem');
  await service.control('slow h9');
  await openPodcast(page, 'história', 'História Curta');
  const row = page.locator('#content .row', { hasText: 'Uma longa viagem' });
  await row.getByRole('button', { name: 'Descarregar' }).click();
  // The progress bar of the row, read at every redraw until the episode is offline.
  const seen = [];
  for (let i = 0; i < 200; i++) {
    const now = await page.evaluate(() => {
      const r = Array.from(document.querySelectorAll('#content .row')).find((n) => n.textContent.includes('Uma longa viagem'));
      const bar = r && r.querySelector('.download-progress');
      const offline = r && Array.from(r.querySelectorAll('.tag')).some((n) => n.textContent === 'Offline');
      return { value: bar && bar.hasAttribute('value') ? bar.value : null, text: bar ? bar.getAttribute('aria-valuetext') : '', offline };
    });
    if (now.offline) break;
    if (now.value !== null && (!seen.length || seen[seen.length - 1] !== now.value)) seen.push(now.value);
    await page.waitForTimeout(100);
  }
  assert.ok(seen.length >= 2 && seen.every((v, i) => i === 0 || v > seen[i - 1]) && seen[0] < 1, 'growing: ' + seen.join(', '));
  await row.locator('.tag', { hasText: 'Offline' }).waitFor();

  // The full player follows its episode's download too.
  await service.control('publish historia h10 Outra longa viagem');
  await service.control('slow h10');
  await openPodcast(page, 'história', 'História Curta');
  await page.locator('#content .row', { hasText: 'Outra longa viagem' }).locator('.row-main').click();
  await page.waitForSelector('#modal[open] .full-player');
  await page.locator('#modal').getByRole('button', { name: '↓ Descarregar' }).click();
  await page.waitForSelector('#modal .full-progress .download-progress');
  assert.match(await page.getAttribute('#modal .full-progress .download-progress', 'aria-valuetext'), /^(Em fila|[\d,.]+ MB( de [\d,.]+ MB)?)$/);
  await page.locator('#modal .full-download', { hasText: 'Remover download' }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#modal .full-progress .download-progress').count(), 0);
  await page.click('#modal >> text=Regressar');

  // With the publisher gone the download fails, says why, and offers to try again.
  await service.control('publisher stop');
  const other = page.locator('#content .row', { hasText: 'A fundação de Portugal' });
  await other.getByRole('button', { name: 'Descarregar' }).click();
  await other.locator('.row-error').waitFor({ timeout: 30000 });
  assert.match(await other.locator('.row-error').textContent(), /^Download: .+Tentar novamente$/);
  await service.control('publisher start');
  await other.getByRole('button', { name: 'Tentar novamente' }).click();
  await other.locator('.tag', { hasText: 'Offline' }).waitFor({ timeout: 30000 });
  assert.equal(await other.locator('.row-error').count(), 0);

  assert.deepEqual(problems, []);
  await context.close();
});

test('show notes keep paragraphs, lists, emphasis and https links; hostile markup shows as text and runs nothing', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service);
  const deep = '<div>'.repeat(200) + 'fundo' + '</div>'.repeat(200);
  await service.control('notes <p>Olá <b>negrito</b> e <i>itálico</i><br>linha</p><ul><li>um</li></ul>' +
    '<script>window.__pwned=1</script><img src="https://example.test/x.png" onerror="window.__pwned=2">' +
    '<a href="javascript:window.__pwned=3">js</a> <a href="https://example.test/ok" onclick="window.__pwned=4">fora</a>' +
    '<a href="http://example.test/plain">simples</a><iframe src="https://example.test/"></iframe>' +
    '<style>body{display:none}</style><form action="https://example.test/"><input name="q"></form>' +
    '<div style="position:fixed;inset:0" onmouseover="window.__pwned=5">' + deep + '</div>');
  await service.control('publish historia h8 Notas perigosas');
  await openPodcast(page, 'história', 'História Curta');
  const row = page.locator('#content .row', { hasText: 'Notas perigosas' });
  await row.locator('summary', { hasText: 'Notas do episódio' }).click();
  await row.locator('.notes').waitFor();

  const check = (selector) => page.evaluate((sel) => {
    const box = document.querySelector(sel);
    const tags = Array.from(box.querySelectorAll('*'), (n) => n.tagName);
    const links = Array.from(box.querySelectorAll('a'), (a) => [a.getAttribute('href'), a.target, a.rel, a.attributes.length]);
    const attributes = Array.from(box.querySelectorAll('*')).filter((n) => n.tagName !== 'A' && n.attributes.length).map((n) => n.tagName);
    return { tags: Array.from(new Set(tags)).sort(), links, attributes, text: box.textContent, pwned: window.__pwned };
  }, selector);
  const notes = await check('#content .row .notes');
  assert.deepEqual(notes.tags.filter((x) => !['P', 'BR', 'UL', 'LI', 'EM', 'STRONG', 'A'].includes(x)), []);
  assert.deepEqual(notes.links, [['https://example.test/ok', '_blank', 'noopener noreferrer', 3]]);
  assert.deepEqual(notes.attributes, []);
  for (const text of ['negrito', 'itálico', 'um', 'js', 'simples', 'fundo']) assert.ok(notes.text.includes(text), text);
  assert.equal(notes.text.includes('__pwned'), false, 'script text is dropped, not shown');
  // Pointing at and clicking what were its active parts runs nothing.
  await row.locator('.notes').hover();
  await row.locator('.notes').getByText('js').click();
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The full player shows the same notes.
  await row.locator('.row-main').click();
  await page.waitForSelector('#modal[open] .full-notes');
  const full = await check('#modal .full-notes');
  assert.deepEqual(full.links, notes.links);
  assert.equal(full.pwned, undefined);
  await page.click('#modal >> text=Regressar');
  assert.deepEqual(problems, []);
  await context.close();
});

test('undo after unsubscribing, focus kept on the control acted on, mark heard and unheard, and what screen readers are told', async (t) => {
  if (skipUnlessReady(t)) return;
  const { page, context, problems } = await openPage(browser, service, { width: 560 });
  await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
  // The closed drawer is out of the tab order and says so; Escape closes it like a dialog.
  assert.equal(await page.evaluate(() => document.getElementById('sidebar').inert), true);
  assert.equal(await page.getAttribute('#mobile-nav', 'aria-expanded'), 'false');
  await page.click('#mobile-nav');
  assert.equal(await page.getAttribute('#mobile-nav', 'aria-expanded'), 'true');
  assert.equal(await page.evaluate(() => document.getElementById('sidebar').inert), false);
  assert.equal(await page.getAttribute('#nav [data-view="home"]', 'aria-current'), 'page');
  // The version line names this build's platform.
  assert.equal(await page.textContent('#platform-name'), process.platform === 'win32' ? 'Windows' : 'Linux');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('shell').classList.contains('drawer-open'));
  assert.equal(await page.evaluate(() => document.getElementById('sidebar').inert), true);
  await page.setViewportSize({ width: 1350, height: 880 });

  // Subscribing from the keyboard keeps the focus on the button through the redraw.
  await openPodcast(page, 'tecnologia', 'Tecnologia Hoje');
  await page.locator('#content .feed-head').getByRole('button', { name: '+ Subscrever' }).focus();
  await page.keyboard.press('Enter');
  await page.locator('#content .feed-head').getByRole('button', { name: '✓ Subscrito' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '✓ Subscrito');
  // Unsubscribing offers to undo it.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#toast .toast-text').textContent === 'Subscrição removida.');
  assert.deepEqual(await page.evaluate(() => Object.keys(App.state().subscriptions)), []);
  await page.locator('#toast').getByRole('button', { name: 'Anular' }).click();
  await page.waitForFunction(() => Object.keys(App.state().subscriptions).length === 1);
  await page.locator('#content .feed-head').getByRole('button', { name: '✓ Subscrito' }).waitFor();

  // "Marcar como ouvido" from a row, through the end-of-episode save; back with "Marcar por ouvir".
  const tabs = page.locator('#content .tabs [role="tab"]');
  assert.deepEqual(await tabs.evaluateAll((n) => n.map((x) => x.getAttribute('aria-selected'))), ['true', 'false']);
  const row = page.locator('#content .row', { hasText: 'Computadores quânticos' });
  await row.getByRole('button', { name: 'Marcar como ouvido' }).click();
  await row.waitFor({ state: 'detached' });
  await page.waitForFunction(() => Object.values(App.state().entries).some((e) => e.episode.title === 'Computadores quânticos' && e.completed));
  await page.getByRole('tab', { name: 'Ouvidos' }).click();
  assert.deepEqual(await tabs.evaluateAll((n) => n.map((x) => x.getAttribute('aria-selected'))), ['false', 'true']);
  await row.getByRole('button', { name: 'Marcar por ouvir' }).click();
  await row.waitFor({ state: 'detached' });
  await page.waitForFunction(() => Object.values(App.state().entries).some((e) => e.episode.title === 'Computadores quânticos' && !e.completed));

  // A row's name tells its badges; the category chips tell which one is chosen.
  await page.getByRole('tab', { name: 'Por ouvir' }).click();
  await page.getByRole('button', { name: /^Abrir leitor: Computadores quânticos\..*Tecnologia Hoje/ }).waitFor();
  await page.click('#nav [data-view="explore"]');
  const chip = page.locator('#content .tag-row button', { hasText: 'Ciência' });
  await chip.click();
  assert.equal(await chip.getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#content .tag-row button', { hasText: 'Todas' }).getAttribute('aria-pressed'), 'false');

  // A position under a second has nothing to resume.
  const key = JSON.parse((await call(page, 'entry', { podcast: { title: 'Tecnologia Hoje', feed: 'https://feeds.test/tecnologia.xml' },
    episode: { title: 'A Internet das coisas', url: 'https://feeds.test/audio/t2.ogg' }, op: 'select' })).text).key;
  await call(page, 'progress', { key, position: 0.4, duration: 16, done: false, active: false });
  await page.evaluate(() => App.loadState(false).then(() => App.nav('home')));
  await page.waitForSelector('#content .page-head');
  assert.equal(await page.locator('#content .resume').count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

'use strict';
// Journeys through the shell: the token address, the home view, themes, outside text and
// addresses, and a failed request.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startService, launch, openPage, screenshot, call } = require('./support');

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser.close(); });

test('the token address opens the home view and leaves the token out of the address', async () => {
  const service = await startService();
  try {
    const { page, context, problems } = await openPage(browser, service);
    assert.equal(new URL(page.url()).search, '', 'the token is traded for the cookie');
    assert.equal(await page.textContent('#crumb'), 'Início');
    assert.equal(await page.textContent('#content h1'), 'Início');
    assert.equal(await page.getAttribute('#nav [data-view="home"]', 'class'), 'nav-button active');
    assert.deepEqual(await page.$$eval('#nav .nav-label', (n) => n.map((x) => x.textContent)),
      ['Início', 'Explorar', 'Subscrições', 'Biblioteca', 'Favoritos', 'Comunidade']);
    assert.equal(await page.textContent('#player-title'), 'Nenhum episódio');
    // With nothing loaded every player control is disabled, the volume included.
    assert.deepEqual(await page.$$eval('#player button, #player input, #player select', (n) => n.filter((x) => !x.disabled).map((x) => x.id)), []);
    assert.equal(await page.textContent('#version'), '1.0.2');

    // Every view of the navigation renders something whole, and the breadcrumb follows.
    for (const [id, title] of [['explore', 'Explorar'], ['subs', 'Subscrições'], ['library', 'Biblioteca'],
      ['favorites', 'Favoritos'], ['community', 'Comunidade'], ['settings', 'Definições'], ['sync', 'Dispositivos'], ['home', 'Início']]) {
      await page.click(`[data-view="${id}"] >> visible=true`);
      assert.equal(await page.textContent('#crumb'), title);
      assert.ok(await page.$('#content .page-head, #content .empty'), `view ${id} drew its content`);
    }
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('home in both themes, wide and narrow (screenshots)', async () => {
  const service = await startService();
  try {
    for (const colorScheme of ['dark', 'light']) {
      for (const [width, height] of [[1350, 880], [560, 880]]) {
        const { page, context, problems } = await openPage(browser, service, { width, height, colorScheme });
        assert.equal(await page.getAttribute('html', 'data-theme'), colorScheme);
        if (width < 570) {
          assert.equal(await page.isVisible('#sidebar'), true);
          const box = await page.locator('#sidebar').boundingBox();
          assert.ok(box.x + box.width <= 0, 'the side bar is a closed drawer');
          await page.click('#mobile-nav');
          await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
          await page.click('#scrim', { position: { x: width - 20, y: 300 } });
        }
        await page.waitForTimeout(300);
        await screenshot(page, `home-${colorScheme}-${width}`);
        assert.deepEqual(problems, []);
        await context.close();
      }
    }
  } finally {
    await service.stop();
  }
});

test('theme "system" follows the system colour scheme while the page is open', async (t) => {
  const service = await startService();
  try {
    const { page, context, problems } = await openPage(browser, service, { colorScheme: 'dark' });
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    const light = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(dark, 'rgb(12, 21, 36)');
    assert.equal(light, 'rgb(231, 238, 247)');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');

    // A chosen theme wins over the system's until "system" is chosen again.
    if (!service.missing.includes('settings')) {
      await page.evaluate(() => App.saveSettings(Object.assign({}, App.state().settings, { theme: 'light' })));
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
      await page.reload();
      await page.waitForSelector('#content .page-head');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light', 'the setting is kept');
      await page.evaluate(() => App.saveSettings(Object.assign({}, App.state().settings, { theme: 'system' })));
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    } else {
      t.diagnostic('the service has no settings route yet: a chosen theme is not checked');
    }
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('a podcast title with markup shows literally and an http artwork shows the logo', async (t) => {
  const service = await startService();
  try {
    if (!service.bodies) return t.skip('the service does not read request bodies yet');
    const { page, context, problems } = await openPage(browser, service);
    const title = '<img src=x onerror=alert(1)><b>Negrito</b> & "aspas"';
    const podcasts = [
      { title, feed: 'https://pub.test/markup.xml', artwork: 'http://img.test/plain.png', author: '<i>autor</i>' },
      { title: 'Arte segura', feed: 'https://pub.test/safe.xml', artwork: 'https://img.test/safe.png', author: '' },
      { title: 'Arte com script', feed: 'https://pub.test/js.xml', artwork: 'javascript:alert(1)', author: '' }
    ];
    for (const p of podcasts) {
      const r = await call(page, 'subscription', { podcast: p, on: true });
      assert.equal(r.status, 200, r.text);
    }
    await page.evaluate(() => App.loadState(false));
    await page.click('[data-view="subs"] >> visible=true');
    await page.waitForSelector('#content .card');
    const cards = await page.$$eval('#content .card', (nodes) => nodes.map((c) => ({
      title: c.querySelector('.card-title').textContent,
      author: c.querySelector('.card-author').textContent,
      src: c.querySelector('img').getAttribute('src'),
      markup: c.querySelectorAll('.card-title *').length
    })));
    const byTitle = Object.fromEntries(cards.map((c) => [c.title, c]));
    assert.ok(byTitle[title], 'the title is shown as written: ' + JSON.stringify(cards));
    assert.equal(byTitle[title].markup, 0, 'no element was made from the title');
    assert.equal(byTitle[title].author, '<i>autor</i>');
    assert.equal(byTitle[title].src, 'logo.png', 'an http artwork is replaced by the logo');
    assert.equal(byTitle['Arte com script'].src, 'logo.png');
    assert.equal(byTitle['Arte segura'].src, 'https://img.test/safe.png');
    assert.equal(await page.$$eval('#content img', (imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0)), true);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('an artwork that fails to load falls back to the logo once', async () => {
  const service = await startService();
  try {
    const { page, context, problems } = await openPage(browser, service, { allow: [/Failed to load resource.*404/] });
    let asked = 0;
    await context.route('https://img.test/missing.png', (route) => { asked++; route.fulfill({ status: 404, body: '' }); });
    const src = await page.evaluate(async () => {
      const node = App.img({ artwork: 'https://img.test/missing.png' });
      // A box of its own: the main area may be redrawn meanwhile.
      const box = document.createElement('div');
      box.className = 'toast';
      document.body.appendChild(box);
      box.appendChild(node);
      for (let i = 0; i < 60 && !(node.dataset.fallback && node.complete); i++) await new Promise((r) => setTimeout(r, 50));
      await new Promise((r) => setTimeout(r, 300));
      return node.getAttribute('src');
    });
    assert.equal(src, 'logo.png');
    assert.equal(asked, 1, 'the broken address is tried once');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('a failed request shows its error as a notification', async (t) => {
  const service = await startService();
  try {
    // Killed, the service refuses what comes next and resets what was still under way (the
    // home page's searches, on a slow machine).
    const { page, context, problems } = await openPage(browser, service, {
      allow: [/Failed to load resource: net::ERR_CONNECTION_(REFUSED|RESET)/]
    });
    // A request the service refuses with its own text.
    if (service.bodies) {
      await page.evaluate(() => App.handle(() => App.api('order', { feed: 'http://pub.test/a.xml', order: 'newest' }))());
      await page.waitForSelector('#toast:not([hidden])');
      assert.equal(await page.textContent('#toast'), 'ordem inválida');
      assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
      problems.length = 0;
    } else {
      t.diagnostic('the service does not read request bodies yet: its own error texts are not checked');
    }

    // The service gone: the page says it lost the connection.
    await service.child.kill('SIGKILL');
    await new Promise((r) => setTimeout(r, 200));
    await page.fill('#search-input', 'ciência');
    await page.click('#search-button');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Erro de ligação');
    assert.equal(await page.isVisible('#toast'), true);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('a second notification replaces the first and hides 4.4 s after its own start', async () => {
  const service = await startService();
  try {
    const { page, context, problems } = await openPage(browser, service);
    await page.clock.install();
    await page.evaluate(() => App.toast('primeira'));
    await page.clock.runFor(1000);
    await page.evaluate(() => App.toast('segunda'));
    assert.equal(await page.textContent('#toast'), 'segunda');
    await page.clock.runFor(4300);
    assert.equal(await page.isVisible('#toast'), true, 'the first one\'s hide was cancelled');
    await page.clock.runFor(200);
    assert.equal(await page.isVisible('#toast'), false);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('a confirmation resolves true only through "Confirmar"; Escape cancels', async () => {
  const service = await startService();
  try {
    const { page, context, problems } = await openPage(browser, service);
    const ask = () => page.evaluate(() => { window.answer = App.confirmAction('Apagar tudo?'); return true; });
    await ask();
    await page.waitForSelector('dialog[open] >> text=Apagar tudo?');
    assert.equal(await page.textContent('dialog[open] h2'), 'Confirmar operação');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.answer), false);
    await ask();
    await page.locator('dialog[open]').getByRole('button', { name: 'Confirmar', exact: true }).click();
    assert.equal(await page.evaluate(() => window.answer), true);
    assert.equal(await page.$$eval('dialog.modal:not(#modal)', (n) => n.length), 0, 'the dialogs removed themselves');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('right-to-left languages turn the page around and back', async () => {
  const service = await startService();
  try {
    const { page, context, problems } = await openPage(browser, service);
    assert.equal(await page.getAttribute('html', 'lang'), 'pt-PT', 'the system language of the test browser');
    await page.evaluate(() => { I18n.set('ar'); I18n.apply(); });
    assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
    assert.equal(await page.getAttribute('html', 'lang'), 'ar');
    await page.evaluate(() => { I18n.set('en'); I18n.apply(); });
    assert.equal(await page.getAttribute('html', 'dir'), 'ltr');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

test('a library that cannot be read shows the failure and a way to try again', async () => {
  const service = await startService();
  try {
    const { page, context, problems } = await openPage(browser, service, { allow: [/status of 500/] });
    // The one reply made to fail; everything else is the real service.
    await page.route('**/api/state', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'biblioteca inválida: chave repetida' })
    }));
    await page.reload();
    await page.waitForSelector('#content .empty');
    assert.equal(await page.textContent('#content .empty h3'), 'Não foi possível abrir a biblioteca');
    assert.equal(await page.textContent('#content .empty p'), 'biblioteca inválida: chave repetida');
    await page.unroute('**/api/state');
    await page.click('#content >> text=Tentar novamente');
    await page.waitForSelector('#content .page-head');
    assert.equal(await page.textContent('#content h1'), 'Início');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await service.stop();
  }
});

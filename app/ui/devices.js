'use strict';
/* Devices: the page side of the account. The view "Dispositivos" (`sync`), the two pairing
   indicators that are always visible (the top-bar button and the side bar's card) and the
   page-wide pairing state that other pages read. Interface: pairing(), linked(), revoked(),
   refreshPairing(), pairAction(action), updatePairChrome(), render(root), pairMessage(error),
   choosePairTrust(), listeningSync(), progress() (busy, last and error of the exchange).
   It talks to the service only through App.api and draws with App's building blocks. */
var Devices = (function () {
  var REVOKED_PREFIX = 'A autorização';

  var pairing = { status: 'checking' };
  var pairBusy = false;
  var pairError = '';
  var progressBusy = false;
  var progressLast = 0;
  var progressError = '';
  var preferencesError = '';

  function linked() { return pairing.status === 'paired'; }
  function revoked() {
    return linked() && typeof pairing.error === 'string' && pairing.error.indexOf(REVOKED_PREFIX) === 0;
  }
  function pairView() { return App.view() === 'sync'; }
  function redrawIfShown() { if (pairView()) App.render(); }
  // After every pairing request: the indicators, the view and the community pages follow.
  function pairingSettled() {
    updatePairChrome();
    redrawIfShown();
    Community.pairedChanged();
  }

  var MESSAGES = {
    snapshot_conflict: 'A cópia mudou entretanto. Tenta novamente.',
    session_expired: 'A ligação foi revogada. Volta a emparelhar.',
    community_banned: 'A conta está impedida de usar a comunidade.'
  };
  function pairMessage(error) {
    var message = error && error.message ? String(error.message) : '';
    if (!message) return tr('Erro de ligação.');
    return Object.prototype.hasOwnProperty.call(MESSAGES, message) ? tr(MESSAGES[message]) : message;
  }

  async function refreshPairing() {
    if (pairBusy) return pairing;
    pairBusy = true;
    var before = pairing.status;
    try {
      pairing = await App.api('pair-status');
      pairError = '';
      if (before === 'pending' && pairing.status === 'paired') {
        App.toast(tr('Computador associado a @') + (pairing.username || ''));
      }
    } catch (e) {
      pairError = pairMessage(e);
    } finally {
      pairBusy = false;
    }
    pairingSettled();
    if (linked() && progressLast === 0) listeningSync();
    return pairing;
  }

  // Resolves true (session only), false (trusted) or null (aborted).
  function choosePairTrust() {
    return new Promise(function (resolve) {
      var d = App.openDialog(tr('Confiar neste dispositivo?'), 'KELVANE / PODCASTS');
      var answer = null;
      d.panel.appendChild(App.el('p', '', tr('Num dispositivo de confiança não precisas de voltar a ler o QR Code. ' +
        'Numa sessão temporária, a autorização não é guardada. A biblioteca e os ficheiros locais não são apagados.')));
      var row = App.el('div', 'modal-buttons');
      row.appendChild(App.button(tr('Cancelar'), 'btn', function () { d.close(); }));
      row.appendChild(App.button(tr('Apenas nesta sessão'), 'btn', function () { answer = true; d.close(); }));
      row.appendChild(App.button(tr('Confiar neste dispositivo'), 'btn primary', function () { answer = false; d.close(); }));
      d.panel.appendChild(row);
      d.dialog.addEventListener('close', function () { resolve(answer); });
    });
  }

  async function pairAction(action) {
    if (pairBusy) return;
    var temporary = false;
    if (action === 'start') {
      temporary = await choosePairTrust();
      if (temporary === null || pairBusy) return;
    }
    pairBusy = true;
    redrawIfShown();
    try {
      if (action === 'start') {
        pairing = await App.api('pair-start', { temporary: temporary });
        pairError = '';
      } else {
        await App.api('pair-disconnect', {});
        pairing = { status: 'unpaired', error: '' };
        pairError = '';
        progressError = '';
        progressLast = 0;
      }
    } catch (e) {
      pairError = pairMessage(e);
    } finally {
      pairBusy = false;
    }
    pairingSettled();
    if (linked()) listeningSync();
  }

  // One step of the automatic exchange: never while one runs, while pairing is busy or when
  // not linked; again 1.5 s later while work remains.
  async function listeningSync() {
    if (progressBusy || pairBusy || !linked()) return;
    progressBusy = true;
    var again = false;
    try {
      var keyBefore = App.currentKey();
      var reply = await App.api('listening-sync', { active: App.playingKey() });
      if (reply.status === 'unpaired') {
        pairing = { status: 'unpaired', error: '' };
        progressLast = 0;
        return;
      }
      if (reply.status !== 'paired' || !linked() || pairBusy) return;
      progressLast = Date.now();
      progressError = '';
      preferencesError = reply.preferencesOK === true ? '' : tr('Definições em espera — verifica a versão do serviço.');
      if (reply.changed || reply.preferencesChanged || reply.catalogChanged) await App.afterExchange(reply, keyBefore);
      if (reply.catalogChanged && App.hasSubscriptions()) App.refreshSubscriptions(true);
      again = reply.more === true || reply.pending > 0 || reply.preferencesPending === true;
    } catch (e) {
      progressError = tr('A sincronização será retomada quando a ligação estiver disponível.');
    } finally {
      progressBusy = false;
      updatePairChrome();
      if (pairView() && !pairBusy) App.render();
    }
    if (again) setTimeout(listeningSync, 1500);
  }

  function chromeTexts() {
    var name = '@' + (pairing.username || '');
    if (revoked()) {
      return { top: 'Ligação inativa', heading: tr('Ligado a @') + (pairing.username || ''),
        text: tr('Autorização revogada ou expirada.'), button: tr('Gerir dispositivos ›'), name: name };
    }
    if (linked()) {
      return { top: '✓ Emparelhado', heading: tr('Ligado a @') + (pairing.username || ''),
        text: progressError ? tr('Sincronização em espera.') : tr('Reprodução sincronizada automaticamente.'),
        button: tr('Gerir dispositivos ›'), name: name };
    }
    if (pairing.status === 'pending') {
      return { top: 'A confirmar…', heading: tr('A aguardar confirmação'), text: tr('Confirma o pedido no telemóvel.'),
        button: tr('Ver emparelhamento ›') };
    }
    return { top: pairing.status === 'checking' ? 'Dispositivos' : 'Ligar dispositivo',
      heading: tr('Leva a tua biblioteca contigo.'), text: tr('Emparelha o Android por QR Code.'),
      button: tr('Ligar telemóvel ›') };
  }

  function updatePairChrome() {
    var t = chromeTexts();
    var on = linked() && !revoked();
    document.querySelectorAll('.top-pair').forEach(function (node) {
      var label = node.querySelector('.top-pair-label');
      if (label) label.textContent = tr(t.top);
      node.title = linked() ? tr('Gerir dispositivos · @') + (pairing.username || '') : tr('Gerir emparelhamento');
      node.classList.toggle('linked', on);
    });
    var card = document.getElementById('devices-card');
    if (!card) return;
    card.classList.toggle('linked', on);
    card.querySelector('.devices-line').textContent = t.heading;
    card.querySelector('.devices-sub').textContent = t.text;
    card.querySelector('.devices-button').textContent = t.button;
  }

  // ---------------------------------------------------------------- the view
  function groups(text, size) {
    var out = [];
    for (var i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
    return out.join(' ');
  }

  function render(root) {
    var el = App.el;
    if (pairing.status === 'checking') {
      App.pageHead(root, tr('Dispositivos'), tr('A verificar a associação existente.'));
      if (pairError) {
        root.appendChild(App.empty(tr('Não foi possível verificar'), pairError,
          function () { refreshPairing(); }, tr('Tentar novamente')));
      } else {
        root.appendChild(App.loading(tr('A verificar…')));
      }
      return;
    }
    // The sentence names the home platform; this build's own name takes its place.
    App.pageHead(root, tr('Dispositivos'), tr('Liga o Android e o Windows por QR Code.').replace('Windows', App.platformName()));
    var card = el('section', 'devices-view');
    card.setAttribute('data-pair-status', pairing.status);
    var overline = linked() ? 'EMPARELHADO' : pairing.status === 'pending' ? 'A AGUARDAR CONFIRMAÇÃO' : 'NÃO EMPARELHADO';
    card.appendChild(el('div', 'eyebrow', tr(overline)));
    card.appendChild(el('h2', '', linked() ? '@' + (pairing.username || '') : tr('Liga o teu telemóvel')));
    var warning = pairError || pairing.error;
    if (warning) {
      var line = el('p', 'warning pair-warning', warning);
      line.setAttribute('role', 'alert');
      card.appendChild(line);
    }
    if (linked()) drawPaired(card);
    else if (pairing.status === 'pending') drawPending(card);
    else drawUnpaired(card);
    root.appendChild(card);
  }

  function drawPaired(card) {
    var el = App.el;
    if (pairing.temporary) {
      card.appendChild(el('p', 'muted', tr('Sessão temporária')));
    } else {
      card.appendChild(App.button(tr('Recuperar telemóvel'), 'btn', function () { recoveryDialog(); }));
    }
    var device = typeof pairing.device_id === 'string' ? pairing.device_id : '';
    if (device) card.appendChild(el('p', 'muted', tr('Identificador deste computador: ') + device.slice(-8)));
    card.appendChild(el('p', '', tr('Subscrições, favoritos, ordenação, reprodução e definições comuns são sincronizados ' +
      'automaticamente com os dispositivos atualizados. ')));
    if (preferencesError) card.appendChild(el('p', 'warning', preferencesError));
    var last = progressError ? progressError : progressLast > 0
      ? tr('Última sincronização: ') + new Date(progressLast).toLocaleString(I18n.locale())
      : tr('A aguardar primeira sincronização.');
    card.appendChild(el('p', 'sync-line', last));
    card.appendChild(el('p', 'muted', tr('A biblioteca e o progresso são atualizados automaticamente. ' +
      'Os ficheiros de áudio e mensagens privadas permanecem locais.')));
    var off = App.button(tr('Desligar computador'), 'btn danger', async function () {
      if (await App.confirmAction(tr('Revogar este computador? A biblioteca local é mantida.'), tr('Desligar computador'))) {
        await pairAction('disconnect');
      }
    });
    off.disabled = pairBusy;
    card.appendChild(off);
  }

  // The QR image the service made (a data address), at its own size; nothing without one.
  function qrImage(box, src, cls, alt, size) {
    if (!src) return;
    var image = App.el('img', cls);
    image.src = src;
    image.alt = alt;
    image.width = size;
    image.height = size;
    box.appendChild(image);
  }

  function drawPending(card) {
    var el = App.el;
    var box = el('div', 'pair-code');
    qrImage(box, pairing.qr, 'pair-qr', tr('QR Code de emparelhamento'), 280);
    var texts = el('div', 'pair-texts');
    texts.appendChild(el('p', '', tr('No Android, usa o botão Sincronizar / Ligar dispositivos e lê o QR Code.')));
    texts.appendChild(el('p', 'pair-code-text', groups(String(pairing.code || ''), 5)));
    texts.appendChild(el('p', 'muted', tr('Código alternativo: insere-o manualmente na app Android.')));
    texts.appendChild(el('strong', 'pair-fingerprint', tr('Confirma a impressão digital: ') + (pairing.fingerprint || '')));
    texts.appendChild(el('p', 'pair-expiry', tr('Expira em ') + App.formatTime(Number(pairing.seconds) || 0) +
      tr('. Confirma no telemóvel.')));
    var cancel = App.button(tr('Cancelar'), 'btn', function () { return pairAction('disconnect'); });
    cancel.disabled = pairBusy;
    texts.appendChild(cancel);
    box.appendChild(texts);
    card.appendChild(box);
  }

  function drawUnpaired(card) {
    var el = App.el;
    card.appendChild(el('p', '', tr('Usa a conta da comunidade que já existe no Android. Não é preciso email, ' +
      'palavra-passe ou criar outra conta.')));
    var start = App.button(pairBusy ? tr('A comunicar…') : tr('Gerar QR Code'), 'btn primary',
      function () { return pairAction('start'); });
    start.disabled = pairBusy;
    card.appendChild(start);
    card.appendChild(el('p', 'small muted', tr('Precisas de Kelvane Podcasts Android 0.25 ou superior. ' +
      'O código expira em cinco minutos.')));
  }

  // ---------------------------------------------------------------- phone recovery
  // The dialog that carries the account over to a new phone: the code and its QR image, then
  // the phone's fingerprint to compare and the authorisation. Closing it before the end
  // cancels the session at the service.
  function recoveryDialog() {
    var el = App.el;
    var d = App.openDialog(tr('Recuperar telemóvel'), 'KELVANE / PODCASTS');
    d.dialog.classList.add('recovery-dialog');
    var box = el('div', 'recovery-body');
    box.setAttribute('aria-live', 'polite');
    box.appendChild(App.loading(tr('A comunicar…')));
    d.panel.appendChild(box);
    var row = el('div', 'modal-buttons');
    row.appendChild(App.button(tr('Fechar'), 'btn', function () { d.close(); }));
    d.panel.appendChild(row);

    var busy = false;
    var finished = false;
    var closed = false;
    var marker = '';
    var timer = null;
    function stopTimer() {
      if (timer) clearInterval(timer);
      timer = null;
    }
    d.dialog.addEventListener('close', function () {
      closed = true;
      stopTimer();
      if (!finished) App.api('recovery', { action: 'cancel', fingerprint: '' }).catch(function () {});
    });

    function drawSession(reply) {
      box.replaceChildren();
      box.appendChild(el('p', '', tr('Recuperar a conta e a biblioteca de') + ' @' + (reply.username || '') + '. ' +
        tr('O código expira em 10 minutos. Não partilhes o código.')));
      var code = el('div', 'recovery-code');
      qrImage(code, reply.qr, 'recovery-qr', tr('QR'), 300);
      var texts = el('div', 'recovery-texts');
      texts.appendChild(el('p', '', tr('No Android: Sincronizar → Recuperar → Ler QR Code.')));
      var label = el('label', 'recovery-label', tr('Código alternativo'));
      var text = el('textarea', 'recovery-secret');
      text.readOnly = true;
      text.rows = 3;
      text.value = 'KELVANE-R1:' + (reply.code || '');
      label.appendChild(text);
      texts.appendChild(label);
      code.appendChild(texts);
      box.appendChild(code);
      if (reply.status === 'staged') {
        var print = String(reply.fingerprint || '');
        box.appendChild(el('p', 'dialog-strong', tr('Confirma que a impressão digital é igual no telemóvel:')));
        box.appendChild(el('p', 'recovery-fingerprint', groups(print, 8)));
        box.appendChild(App.button(tr('Autorizar recuperação'), 'btn primary', async function () {
          var sure = await App.confirmAction(tr('Confirmas a mesma impressão digital e a substituição da identidade ' +
            'do telemóvel antigo? A biblioteca do computador mantém-se.'), tr('Autorizar recuperação'));
          if (sure) update('approve', print);
        }));
      } else {
        box.appendChild(el('p', 'muted recovery-waiting', tr('A aguardar leitura do QR Code no Android.')));
      }
      box.appendChild(App.button(tr('Cancelar recuperação'), 'btn', function () { update('cancel'); }));
    }

    async function update(action, fingerprint) {
      action = action || 'status';
      fingerprint = fingerprint || '';
      if (busy || finished || closed) return;
      busy = true;
      var reply;
      try {
        reply = await App.api('recovery', { action: action, fingerprint: fingerprint });
      } catch (e) {
        busy = false;
        if (closed) return;
        stopTimer();
        marker = '';
        box.replaceChildren();
        var warning = el('p', 'warning recovery-warning', pairMessage(e));
        warning.setAttribute('role', 'alert');
        box.appendChild(warning);
        box.appendChild(App.button(tr('Tentar novamente'), 'btn', function () { update(action, fingerprint); }));
        return;
      }
      busy = false;
      if (closed) return;
      var next = reply.status + ':' + (reply.fingerprint || '');
      if (action === 'status' && next === marker) return;
      marker = next;
      if (reply.status === 'approved') {
        finished = true;
        stopTimer();
        box.replaceChildren(el('p', 'dialog-strong recovery-done', tr('Autorizado. Continua a recuperação no telemóvel.')));
        return;
      }
      if (reply.status === 'cancelled') {
        finished = true;
        stopTimer();
        d.close();
        return;
      }
      drawSession(reply);
      if (!timer) timer = setInterval(function () { update(); }, 3000);
    }

    update('start');
  }

  // ---------------------------------------------------------------- timers
  function start() {
    updatePairChrome();
    setInterval(function () {
      if (pairing.status === 'pending' && !pairBusy) refreshPairing();
    }, 3000);
    setInterval(function () {
      if (pairing.status !== 'pending') refreshPairing();
    }, 30000);
    setInterval(listeningSync, 15000);
  }

  return {
    pairing: function () { return pairing; },
    linked: linked, revoked: revoked, refreshPairing: refreshPairing, pairAction: pairAction,
    updatePairChrome: updatePairChrome, render: render, pairMessage: pairMessage,
    choosePairTrust: choosePairTrust, listeningSync: listeningSync, start: start,
    progress: function () { return { busy: progressBusy, last: progressLast, error: progressError }; }
  };
})();

'use strict';
/* ChatSafety: the community rules and the local content filter.
   Interface: version (rules revision), rules (text shown in the rules dialog),
   reason(text) -> "content_links" | "content_contact" | "content_abuse" | null.
   The filter patterns arrive with the community pages; until then nothing is refused. */
var ChatSafety = (function () {
  var rules = 'Comunidade (18+) — conversa saudável e respeitosa. Escreve no idioma do canal. ' +
    'Apenas mensagens de texto; não publiques links, convites externos, endereços de email, ' +
    'números de telefone, ficheiros, imagens ou dados pessoais. São proibidos insultos, palavrões, ' +
    'assédio, ameaças, ódio, discriminação, spam, fraude, usurpação de identidade, nudez, pornografia, ' +
    'violência gráfica, exploração sexual ou de menores, aliciamento e promoção de atividades ilícitas. ' +
    'Não contornes os filtros. Denuncia e bloqueia conteúdos ou utilizadores abusivos. A moderação pode ' +
    'remover mensagens e suspender contas. Mensagens públicas expiram em 72 horas; denúncias podem ' +
    'conservar o excerto até 30 dias. Conversas privadas permanecem cifradas; só o excerto escolhido é ' +
    'partilhado numa denúncia expressamente confirmada.';
  function reason(text) {
    void text;
    return null;
  }
  return { version: 2, rules: rules, reason: reason };
})();

'use strict';
/* I18n: the interface language and the translation of Portuguese source texts.
   Interface: set(value), locale(), tr(text), options(), apply(), resolve(value, preferred),
   and the tables (tag -> { source: translation }) plus late (English late additions, consulted
   first for every language but Portuguese). The global tr is I18n.tr.
   Texts are composed from translated fragments, so table keys keep their blanks. */
var I18n = (function () {
  var TAGS = ['pt-PT', 'mt', 'zh-Hans', 'de', 'fr', 'id', 'sv', 'en', 'lt', 'el', 'cs', 'hu', 'bg',
    'lv', 'ur', 'nl', 'bn', 'it', 'sk', 'ga', 'da', 'hr', 'fi', 'es', 'sl', 'hi', 'pl', 'ar', 'ro', 'et'];
  var RTL = { ar: true, ur: true };

  // Filled by the localisation tables; an absent table falls back to English, then to the source.
  var tables = {};
  var late = {};

  var current = 'pt-PT';

  function has(table, text) {
    return !!table && Object.prototype.hasOwnProperty.call(table, text);
  }

  function primary(tag) {
    return String(tag).split('-')[0].toLowerCase();
  }

  // The tag for a setting value, given the platform's preferred language.
  function resolve(value, preferred) {
    if (TAGS.indexOf(value) >= 0) return value;
    var pref = preferred ? String(preferred) : 'pt-PT';
    if (TAGS.indexOf(pref) >= 0) return pref;
    if (/^pt/i.test(pref)) return 'pt-PT';
    var want = primary(pref);
    for (var i = 0; i < TAGS.length; i++) {
      if (primary(TAGS[i]) === want) return TAGS[i];
    }
    return 'en';
  }

  function preferredLanguage() {
    if (typeof navigator === 'undefined') return '';
    if (navigator.languages && navigator.languages.length) return navigator.languages[0];
    return navigator.language || '';
  }

  function set(value) {
    current = resolve(value, preferredLanguage());
    return current;
  }

  function locale() {
    return current;
  }

  function lookup(text, withLate) {
    if (current === 'pt-PT') return text;
    if (withLate && has(late, text)) return late[text];
    if (has(tables[current], text)) return tables[current][text];
    if (has(tables.en, text)) return tables.en[text];
    return text;
  }

  function tr(text) {
    return lookup(text == null ? '' : String(text), true);
  }

  function languageName(tag) {
    if (tag === 'pt-PT') return 'Português (Portugal)';
    try {
      var name = new Intl.DisplayNames([tag], { type: 'language' }).of(tag);
      if (name) return name.charAt(0).toLocaleUpperCase(tag) + name.slice(1);
    } catch (e) {
      // Platforms without the language-name service show the tag itself.
    }
    return tag;
  }

  function options() {
    var list = [{ value: 'system', label: tr('Igual ao sistema') }];
    TAGS.forEach(function (tag) {
      list.push({ value: tag, label: languageName(tag) });
    });
    return list;
  }

  function apply() {
    var root = document.documentElement;
    root.lang = current;
    root.dir = RTL[current] ? 'rtl' : 'ltr';
    var marks = [
      ['data-i18n', function (node, value) { node.textContent = value; }],
      ['data-i18n-placeholder', function (node, value) { node.setAttribute('placeholder', value); }],
      ['data-i18n-aria', function (node, value) { node.setAttribute('aria-label', value); }],
      ['data-i18n-title', function (node, value) { node.setAttribute('title', value); }]
    ];
    marks.forEach(function (mark) {
      document.querySelectorAll('[' + mark[0] + ']').forEach(function (node) {
        mark[1](node, lookup(node.getAttribute(mark[0]), false));
      });
    });
  }

  return {
    tags: TAGS.slice(),
    tables: tables,
    late: late,
    resolve: resolve,
    set: set,
    locale: locale,
    tr: tr,
    options: options,
    apply: apply
  };
})();

var tr = I18n.tr;

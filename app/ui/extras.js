'use strict';
/* LocalExtras and PlayerV1: page-side preferences and the player tools. */
var LocalExtras = { init: function () { return Promise.resolve(); }, get: function (k, f) { return f; }, put: function () { return Promise.resolve(false); }, ready: function () { return false; } };

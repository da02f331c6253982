'use strict';
/* App: the shell, the views and the player. */
var App = {};

// Runs in the page head before the stylesheet renders, so the window opens in its last theme.
(function () {
  var theme = 'black';
  try {
    var stored = window.localStorage.getItem('zephyn_theme');
    if (stored === 'white' || stored === 'black') theme = stored;
  } catch (e) {
    // Storage may be unavailable; the engine's settings restore the theme on the first snapshot.
  }
  document.documentElement.setAttribute('data-theme', theme);
})();

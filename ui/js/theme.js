// Every colour of every screen comes from the style sheet's theme tokens, so
// the open screen repaints in place: nothing is drawn again, and the search,
// selection and preview the user has open stay as they are.
export function applyTheme(theme) {
  if (theme === 'light' || theme === 'dark') document.documentElement.setAttribute('data-theme', theme);
  else document.documentElement.removeAttribute('data-theme');
}

// Style rules that a module of the bundle gives the page it runs in.

// Adds one style element with `css` to the page's head, unless the page
// already has the element `id` (a module attached twice adds its rules once).
export function addPageStyle(id, css) {
  if (document.getElementById(id)) return;
  const style = document.createElement('style');
  style.id = id;
  style.textContent = css;
  document.head.append(style);
}

// Small helpers that touch the document only where something differs.

const SVG_NS = 'http://www.w3.org/2000/svg';
const cache = new Map();

// Elements are looked up by id once.
export function $(id) {
  let node = cache.get(id);
  if (node === undefined) {
    node = document.getElementById(id);
    cache.set(id, node);
  }
  return node;
}

export function setTextIfChanged(node, text) {
  if (!node) return;
  const value = text === undefined || text === null ? '' : String(text);
  if (node.textContent !== value) node.textContent = value;
}

export function setAttrIfChanged(node, name, value) {
  if (!node) return;
  const text = String(value);
  if (node.getAttribute(name) !== text) node.setAttribute(name, text);
}

export function setStyleIfChanged(node, prop, value) {
  if (node && node.style.getPropertyValue(prop) !== value) node.style.setProperty(prop, value);
}

export function toggleClass(node, cls, on) {
  if (node && node.classList.contains(cls) !== Boolean(on)) node.classList.toggle(cls, Boolean(on));
}

// Replaces a class from a set with another member of the set (pill and colour styles).
export function swapClass(node, choices, chosen) {
  for (const c of choices) toggleClass(node, c, c === chosen);
}

export const show = (node) => toggleClass(node, 'hidden', false);
export const hide = (node) => toggleClass(node, 'hidden', true);
export const isShown = (node) => Boolean(node) && !node.classList.contains('hidden');

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

export function icon(id, className = 'icon') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#${id}`);
  svg.appendChild(use);
  return svg;
}

export function setIcon(svg, id) {
  const use = svg && svg.firstElementChild;
  if (use) setAttrIfChanged(use, 'href', `#${id}`);
}

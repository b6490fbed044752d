// Renders the page icon with the browser and packs it as an ICO of PNG images.
// Run from tests/web: node ui/tools/make-favicon.mjs
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { chromium } from 'playwright-core';

const SIZES = [256, 64, 48, 32, 16];
const here = path.dirname(fileURLToPath(import.meta.url));
const target = path.resolve(here, '../../../../ui/favicon.ico');

function markSvg(size) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 32 32">
  <defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#3098FF"/><stop offset="1" stop-color="#0066E0"/></linearGradient></defs>
  <rect x="0.5" y="0.5" width="31" height="31" rx="7.5" fill="url(#g)"/>
  <g fill="none" stroke="#fff" stroke-width="${size <= 16 ? 3.2 : 2.7}" stroke-linecap="round" stroke-linejoin="round">
    <path d="M16 7.5v12"/><path d="m10.8 14.8 5.2 5.2 5.2-5.2"/><path d="M9.8 25h12.4"/>
  </g></svg>`;
}

function packIco(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach(({ size, data }, i) => {
    const entry = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, entry);
    header.writeUInt8(size >= 256 ? 0 : size, entry + 1);
    header.writeUInt8(0, entry + 2);
    header.writeUInt8(0, entry + 3);
    header.writeUInt16LE(1, entry + 4);
    header.writeUInt16LE(32, entry + 6);
    header.writeUInt32LE(data.length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...pngs.map((p) => p.data)]);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const pngs = [];
for (const size of SIZES) {
  const page = await browser.newPage({ viewport: { width: size, height: size }, deviceScaleFactor: 1 });
  await page.setContent(`<html><body style="margin:0;background:transparent">${markSvg(size)}</body></html>`);
  const data = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
  pngs.push({ size, data });
  await page.close();
}
await browser.close();
writeFileSync(target, packIco(pngs));
console.log(`wrote ${target}`);

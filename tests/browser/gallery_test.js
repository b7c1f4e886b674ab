// The gallery page in a real browser, opened from the file system as a
// person opens it: what each row says against kvzinfo --json, the counts,
// filters, search, sorting, keys, zoom and links, and the colours drawn
// against the pixel words the fixture was made of. Every request that is
// not for a local file fails the test, and so does any console error.
'use strict';

const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {after, before, afterEach, describe, it} = require('node:test');

const {openBrowser} = require('./browser.js');
const kvz = require('./kvzfiles.js');

const KVZGALLERY = process.env.KVZGALLERY || 'kvzgallery';
const KVZINFO = process.env.KVZINFO || 'kvzinfo';
const ROW = 72;

// The pictures of the fixture, by name.
const KEY = 0x5555;
const keyPicture = {width: 4, height: 2, transparent: KEY,
                    pixels: [0x001F, 0x03E0, 0x7C00, KEY, 0x801F, 0x7FFF, 0x0000, 0x2108]};
const widePixels = [];
for (let y = 0; y < 30; ++y) {
  for (let x = 0; x < 100; ++x) widePixels.push((x % 32) | (y % 32) << 5 | ((x >> 2) % 32) << 10);
}
const widePicture = {width: 100, height: 30, transparent: 0x7FFF, pixels: widePixels};
// Fits a cell at scale 1: the large view shows its thumbnail's cell.
const cellPixels = [];
for (let y = 0; y < 36; ++y) {
  for (let x = 0; x < 40; ++x) cellPixels.push((x * 7 + y) % 32 | (y % 32) << 5 | (x % 32) << 10);
}
cellPixels[3 * 40 + 5] = KEY;
const cellPicture = {width: 40, height: 36, transparent: KEY, pixels: cellPixels};
// Two pictures whose thumbnails (5 x 50 and 3 x 35) share a shelf of their
// sheet, and whose pictures share a plate of the wider's width.
const tallPicture = {width: 10, height: 100, transparent: 0x7FFF, pixels: []};
const thinPicture = {width: 6, height: 70, transparent: 0x7FFF, pixels: []};
for (const picture of [tallPicture, thinPicture]) {
  for (let y = 0; y < picture.height; ++y) {
    for (let x = 0; x < picture.width; ++x) {
      picture.pixels.push((x * 5 + y + picture.width) % 32 | (y % 32) << 5 | 7 << 10);
    }
  }
}
const cutPixels = [];
for (let y = 0; y < 8; ++y) {
  for (let x = 0; x < 8; ++x) cutPixels.push((x * 4) | (y * 4) << 5 | 7 << 10);
}
const cutPicture = {width: 8, height: 8, transparent: 0x7FFF, pixels: cutPixels};
// 11 groups of a flag byte and 8 literals: 88 decoded bytes, the header and
// 30 pixels.
const CUT_LENGTH = 4 + 11 * 9;
const CUT_RECOVERED = (kvz.lz77LiteralsDecodedWhenCut(CUT_LENGTH) - 28) / 2;

let scratch;
let tree;
let gallery;
let info;      // kvzinfo --json of the tree, one object per file, in walk order
let browser;

function makeTree(root) {
  const put = (name, bytes) => kvz.write(path.join(root, name), bytes);
  put('colours/key.kvz', kvz.stored(kvz.content(keyPicture)));
  put('colours/wide.kvz', kvz.lz77Literals(kvz.content(widePicture)));
  put('colours/cell.kvz', kvz.stored(kvz.content(cellPicture)));
  put('broken/cut.kvz', kvz.lz77Literals(kvz.content(cutPicture)).subarray(0, CUT_LENGTH));
  put('broken/magic.kvz', kvz.stored(kvz.content({...keyPicture, magic: Buffer.from('KVZ\x01', 'latin1')})));
  put('broken/empty.kvz', Buffer.alloc(0));
  put('broken/zero.kvz', Buffer.from([0, 0, 0, 0]));
  put('thin/tall.kvz', kvz.stored(kvz.content(tallPicture)));
  put('thin/thin.kvz', kvz.stored(kvz.content(thinPicture)));
  put('nested/deeper/two.kvz', kvz.lz77Literals(kvz.content({width: 2, height: 2, pixels: [1, 2, 3, 4]})));
  // Markup in a name is text, not markup.
  put('<b>name & "q".kvz', kvz.stored(kvz.content({width: 1, height: 1, pixels: [0x7C1F]})));
  put('notes.txt', Buffer.from('not collected'));
}

function runGallery(dir, out) {
  execFileSync(KVZGALLERY, [dir, out], {stdio: ['ignore', 'ignore', 'inherit']});
}

function kvzinfoJson(dir) {
  let out;
  try {
    out = execFileSync(KVZINFO, ['--json', dir], {encoding: 'utf8'});
  } catch (error) {
    out = error.stdout;  // exit code 1: some files are invalid
  }
  return out.trim().split('\n').map((line) => JSON.parse(line));
}

const url = (dir, hash = '') => 'file://' + dir + '/index.html' + hash;

async function load(hash = '') {
  const {page} = browser;
  await page.goto(url(gallery, hash));
  await page.waitForSelector('body[data-loaded="true"]');
}

async function shownRows() {
  return browser.page.$$eval('.row', (rows) => rows.map((row) => ({
    position: Number(row.dataset.position),
    index: Number(row.dataset.index),
    path: row.querySelector('.path').textContent,
    verdict: row.querySelector('.verdict').textContent,
    reason: row.querySelector('.reason').textContent,
    message: row.querySelector('.message').textContent,
    dims: row.querySelector('.dims').textContent,
    type: row.querySelector('.type').textContent,
    size: row.querySelector('.size').textContent,
    selected: row.classList.contains('selected'),
  })).sort((a, b) => a.position - b.position));
}

const shownPaths = async () => (await shownRows()).map((row) => row.path);
const reasonOf = (entry) => entry.reason === null ? 'ok' : entry.reason;
const isOk = (entry) => entry.verdict === 'ok';
const grouped = (n) => n.toLocaleString('en-US');

async function pixelsOf(selector) {
  const box = await browser.page.locator(selector).first().boundingBox();
  const shot = kvz.decodePng(await browser.page.screenshot());
  return {box, rgb: (x, y) => shot.rgb(Math.floor(box.x + x), Math.floor(box.y + y))};
}

const CHECKER = [[200, 200, 200], [255, 255, 255]];

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kvzgallery-browser-'));
  tree = path.join(scratch, 'tree');
  gallery = path.join(scratch, 'gallery');
  makeTree(tree);
  runGallery(tree, gallery);
  info = kvzinfoJson(tree);
  browser = await openBrowser({width: 1280, height: 1000});
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(scratch, {recursive: true, force: true});
});

afterEach(() => {
  assert.deepEqual(browser.outside, [], 'requests outside the file system');
  assert.deepEqual(browser.errors, [], 'console errors');
});

describe('the gallery page', () => {
  it('shows one entry per file, in walk order, with what kvzinfo --json says', async () => {
    await load();
    const rows = await shownRows();
    assert.equal(info.length, 11);
    assert.deepEqual(rows.map((row) => row.path), info.map((entry) => entry.path));
    rows.forEach((row, i) => {
      const entry = info[i];
      assert.equal(row.index, i + 1);
      assert.equal(row.verdict, isOk(entry) ? 'OK' : 'INVALID', entry.path);
      assert.equal(row.reason, reasonOf(entry), entry.path);
      assert.equal(row.message, entry.message === null ? '' : entry.message, entry.path);
      assert.equal(row.type, entry.streamType === null ? '' : entry.streamType, entry.path);
      assert.equal(row.size, entry.fileSize === null ? '' : grouped(entry.fileSize) + ' bytes');
      if (isOk(entry)) assert.equal(row.dims, `${entry.width} x ${entry.height}`);
    });
    const title = await browser.page.title();
    assert.equal(title, 'KVZ gallery: ' + tree);
  });

  it('counts the files by verdict and by reason in the bar', async () => {
    await load();
    const buttons = await browser.page.$$eval('#counts button', (all) => all.map((b) => ({
      kind: b.dataset.kind, value: b.dataset.value, n: b.querySelector('.n').textContent,
    })));
    const expected = new Map([['all:', info.length],
                              ['verdict:ok', info.filter(isOk).length],
                              ['verdict:invalid', info.filter((e) => !isOk(e)).length]]);
    for (const entry of info.filter((e) => !isOk(e))) {
      const key = 'reason:' + entry.reason;
      expected.set(key, (expected.get(key) || 0) + 1);
    }
    assert.deepEqual(new Map(buttons.map((b) => [b.kind + ':' + b.value, Number(b.n)])), expected);
  });

  it('filters by each count, and shows all again when the count is pressed again', async () => {
    await load();
    const buttons = await browser.page.$$eval('#counts button', (all) =>
      all.map((b) => ({kind: b.dataset.kind, value: b.dataset.value})));
    for (const {kind, value} of buttons.filter((b) => b.kind !== 'all')) {
      const button = browser.page.locator(`#counts button[data-kind="${kind}"][data-value="${value}"]`);
      await button.click();
      const keep = (e) => kind === 'verdict' ? (value === 'ok') === isOk(e) : reasonOf(e) === value;
      assert.deepEqual(await shownPaths(), info.filter(keep).map((e) => e.path), `${kind} ${value}`);
      assert.equal(await button.getAttribute('aria-pressed'), 'true');
      await button.click();
      assert.deepEqual(await shownPaths(), info.map((e) => e.path));
    }
  });

  it('searches by path substring after "/"', async () => {
    await load();
    await browser.page.locator('#list').focus();
    await browser.page.keyboard.press('/');
    assert.equal(await browser.page.evaluate(() => document.activeElement.id), 'search');
    await browser.page.keyboard.type('BROKEN/');
    assert.deepEqual(await shownPaths(),
                     info.map((e) => e.path).filter((p) => p.toLowerCase().includes('broken/')));
    await browser.page.keyboard.press('Escape');
    assert.notEqual(await browser.page.evaluate(() => document.activeElement.id), 'search');
    await browser.page.fill('#search', 'no such path');
    assert.deepEqual(await shownPaths(), []);
  });

  it('sorts by path, size and reason, and puts failures first', async () => {
    await load();
    const walk = info.map((e, i) => ({...e, i}));
    const byPath = [...walk].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : a.i - b.i));
    const size = (e) => (e.fileSize === null ? -1 : e.fileSize);
    const bySize = [...walk].sort((a, b) => size(a) - size(b) || a.i - b.i);
    const byReason = [...walk].sort((a, b) => (isOk(a) - isOk(b)) ||
        (reasonOf(a) < reasonOf(b) ? -1 : reasonOf(a) > reasonOf(b) ? 1 : a.i - b.i));
    for (const [key, order] of [['path', byPath], ['size', bySize], ['reason', byReason]]) {
      await browser.page.selectOption('#sort', key);
      assert.deepEqual(await shownPaths(), order.map((e) => e.path), key);
    }
    await browser.page.selectOption('#sort', 'walk');
    await browser.page.check('#failures-first');
    assert.deepEqual(await shownPaths(), [...walk.filter((e) => !isOk(e)), ...walk.filter(isOk)]
        .map((e) => e.path));
  });

  it('moves with the arrows and j / k, opens with Enter and closes with Esc', async () => {
    await load();
    const {page} = browser;
    await page.locator('#list').focus();
    const selected = async () => (await shownRows()).filter((r) => r.selected).map((r) => r.position);
    for (const [key, position] of [['j', 0], ['j', 1], ['ArrowDown', 2], ['k', 1], ['ArrowUp', 0],
                                   ['ArrowDown', 1]]) {
      await page.keyboard.press(key);
      assert.deepEqual(await selected(), [position], key);
    }
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#viewer'), true);
    assert.equal(await page.textContent('#viewer-path'), info[1].path);
    assert.equal(await page.evaluate(() => location.hash), '#file=2');
    await page.keyboard.press('j');
    assert.equal(await page.textContent('#viewer-path'), info[2].path);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#viewer'), false);
    assert.equal(await page.evaluate(() => location.hash), '');
    // The list keeps the place the viewer moved to.
    assert.deepEqual(await selected(), [2]);
  });

  it('opens the view a fragment names on load', async () => {
    const cut = info.findIndex((e) => e.path.endsWith('broken/cut.kvz'));
    await load(`#file=${cut + 1}`);
    const {page} = browser;
    assert.equal(await page.isVisible('#viewer'), true);
    assert.equal(await page.textContent('#viewer-path'), info[cut].path);
    assert.match(await page.textContent('#viewer-info'),
                 new RegExp(`recovered ${CUT_RECOVERED} of 64 pixels`));
    assert.equal(await page.getAttribute('#permalink', 'href'), `#file=${cut + 1}`);
  });

  it('zooms the large view in whole steps from 1 x to 16 x', async () => {
    const key = info.findIndex((e) => e.path.endsWith('colours/key.kvz'));
    await load(`#file=${key + 1}`);
    const {page} = browser;
    const state = async () => {
      const box = await page.locator('#picture').boundingBox();
      return [await page.textContent('#zoom'), box.width, box.height];
    };
    // A 4 x 2 picture fits the view at the largest step.
    assert.deepEqual(await state(), ['16\u00d7', 64, 32]);
    await page.keyboard.press('+');
    assert.deepEqual(await state(), ['16\u00d7', 64, 32]);
    for (let zoom = 15; zoom >= 1; --zoom) {
      await page.keyboard.press('-');
      assert.deepEqual(await state(), [zoom + '\u00d7', 4 * zoom, 2 * zoom]);
    }
    await page.click('#zoom-out');
    assert.deepEqual(await state(), ['1\u00d7', 4, 2]);
    await page.click('#zoom-in');
    assert.deepEqual(await state(), ['2\u00d7', 8, 4]);
    const rendering = await page.$eval('#picture', (el) => getComputedStyle(el).imageRendering);
    assert.equal(rendering, 'pixelated');
  });

  it('draws thumbnails with the picture\'s colours, the key on the checkerboard', async () => {
    await load();
    const row = (name) => `.row:has(a.path:text-is("${info.find((e) => e.path.endsWith(name)).path}"))`;
    const key = await pixelsOf(`${row('colours/key.kvz')} .sprite`);
    assert.deepEqual([key.box.width, key.box.height], [64, 32]);  // 16 x, whole steps
    keyPicture.pixels.forEach((word, i) => {
      const x = (i % 4) * 16 + 8, y = Math.floor(i / 4) * 16 + 8;
      if (word === KEY) {
        assert.ok(CHECKER.some((c) => c.join() === key.rgb(x, y).join()), `key pixel ${i}`);
      } else {
        assert.deepEqual(key.rgb(x, y), kvz.rgbOf(word), `pixel ${i}`);
      }
    });
    // 100 x 30 fits in steps of 2: every second pixel of every second row.
    const wide = await pixelsOf(`${row('colours/wide.kvz')} .sprite`);
    assert.deepEqual([wide.box.width, wide.box.height], [50, 15]);
    for (const [tx, ty] of [[0, 0], [1, 0], [7, 3], [49, 14], [25, 9]]) {
      assert.deepEqual(wide.rgb(tx, ty), kvz.rgbOf(widePixels[ty * 2 * 100 + tx * 2]), `${tx},${ty}`);
    }
    // A damaged file: what was recovered, and the rest marked.
    const cut = await pixelsOf(`${row('broken/cut.kvz')} .sprite`);
    assert.deepEqual([cut.box.width, cut.box.height], [64, 64]);
    for (let i = 0; i < 64; ++i) {
      const colour = cut.rgb((i % 8) * 8 + 4, Math.floor(i / 8) * 8 + 4);
      if (i < CUT_RECOVERED) {
        assert.deepEqual(colour, kvz.rgbOf(cutPixels[i]), `recovered pixel ${i}`);
      } else {
        assert.notDeepEqual(colour, kvz.rgbOf(cutPixels[i]), `lost pixel ${i}`);
      }
    }
    assert.ok(await browser.page.locator(`${row('broken/cut.kvz')} .missing`).count() > 0);
  });

  it('draws thumbnails side by side on a sheet and their pictures whole from a plate', async () => {
    const {page} = browser;
    for (const [name, picture] of [['thin/tall.kvz', tallPicture], ['thin/thin.kvz', thinPicture]]) {
      await load();
      const entry = info.find((e) => e.path.endsWith(name));
      const sprite = `.row:has(a.path:text-is("${entry.path}")) .sprite`;
      await page.locator(sprite).scrollIntoViewIfNeeded();
      const thumb = await pixelsOf(sprite);
      const w = picture.width / 2, h = picture.height / 2;
      assert.deepEqual([thumb.box.width, thumb.box.height], [w, h], name);
      for (const [tx, ty] of [[0, 0], [w - 1, 0], [1, 7], [w - 1, h - 1]]) {
        assert.deepEqual(thumb.rgb(tx, ty), kvz.rgbOf(picture.pixels[ty * 2 * picture.width + tx * 2]),
                         `${name} thumbnail ${tx},${ty}`);
      }
      await load(`#file=${info.indexOf(entry) + 1}`);
      const zoom = Number((await page.textContent('#zoom')).replace('\u00d7', ''));
      const view = await pixelsOf('#picture');
      assert.deepEqual([view.box.width, view.box.height], [picture.width * zoom, picture.height * zoom]);
      for (const [x, y] of [[0, 0], [picture.width - 1, 0], [3, 5], [picture.width - 1, 9]]) {
        assert.deepEqual(view.rgb(x * zoom + zoom / 2, y * zoom + zoom / 2),
                         kvz.rgbOf(picture.pixels[y * picture.width + x]), `${name} ${x},${y}`);
      }
    }
  });

  it('draws the large view with the picture\'s colours at every zoom', async () => {
    const {page} = browser;
    const keyIndex = info.findIndex((e) => e.path.endsWith('colours/key.kvz'));
    await load(`#file=${keyIndex + 1}`);
    for (const zoom of [16, 5]) {
      while ((await page.textContent('#zoom')) !== zoom + '\u00d7') await page.keyboard.press('-');
      const view = await pixelsOf('#picture');
      keyPicture.pixels.forEach((word, i) => {
        const x = (i % 4) * zoom + Math.floor(zoom / 2), y = Math.floor(i / 4) * zoom + Math.floor(zoom / 2);
        if (word === KEY) {
          assert.ok(CHECKER.some((c) => c.join() === view.rgb(x, y).join()), `key pixel ${i}`);
        } else {
          assert.deepEqual(view.rgb(x, y), kvz.rgbOf(word), `zoom ${zoom} pixel ${i}`);
        }
      });
    }
    const wideIndex = info.findIndex((e) => e.path.endsWith('colours/wide.kvz'));
    await load(`#file=${wideIndex + 1}`);
    const zoom = Number((await page.textContent('#zoom')).replace('\u00d7', ''));
    const wide = await pixelsOf('#picture');
    for (const [x, y] of [[0, 0], [99, 0], [57, 13], [99, 29], [1, 1]]) {
      assert.deepEqual(wide.rgb(x * zoom + zoom / 2, y * zoom + zoom / 2),
                       kvz.rgbOf(widePixels[y * 100 + x]), `${x},${y} at ${zoom}`);
    }
    // Drawn from its cell of the sheet: its own pixels to the edges, and
    // nothing of the cells beside it.
    const cellIndex = info.findIndex((e) => e.path.endsWith('colours/cell.kvz'));
    await load(`#file=${cellIndex + 1}`);
    const cellZoom = Number((await page.textContent('#zoom')).replace('\u00d7', ''));
    const cell = await pixelsOf('#picture');
    assert.deepEqual([cell.box.width, cell.box.height], [40 * cellZoom, 36 * cellZoom]);
    for (const [x, y] of [[0, 0], [39, 0], [0, 35], [39, 35], [17, 20], [5, 3]]) {
      const at = [x * cellZoom + Math.floor(cellZoom / 2), y * cellZoom + Math.floor(cellZoom / 2)];
      const word = cellPixels[y * 40 + x];
      if (word === KEY) {
        assert.ok(CHECKER.some((c) => c.join() === cell.rgb(...at).join()), `cell key ${x},${y}`);
      } else {
        assert.deepEqual(cell.rgb(...at), kvz.rgbOf(word), `cell ${x},${y} at ${cellZoom}`);
      }
    }
  });
});

describe('a gallery of many files', () => {
  let many;
  let manyInfo;
  before(() => {
    const dir = path.join(scratch, 'many');
    for (let i = 0; i < 3000; ++i) {
      const word = i & 0x7FFF;
      kvz.write(path.join(dir, `d${i % 3}`, `f${i}.kvz`),
                kvz.stored(kvz.content({width: 1, height: 1, pixels: [word]})));
    }
    many = path.join(scratch, 'many-gallery');
    runGallery(dir, many);
    manyInfo = kvzinfoJson(dir);
  });

  it('makes only the rows in view, and the last ones when scrolled there', async () => {
    const {page} = browser;
    await page.goto(url(many));
    await page.waitForSelector('body[data-loaded="true"]');
    assert.equal(await page.textContent('#shown'), '3,000 of 3,000 shown');
    assert.ok((await page.locator('.row').count()) < 40);
    assert.equal(await page.$eval('#spacer', (el) => el.style.height), 3000 * ROW + 'px');
    await page.$eval('#list', (list) => { list.scrollTop = list.scrollHeight; });
    await page.waitForFunction(() => document.querySelector('.row[data-index="3000"]') !== null);
    assert.ok((await page.locator('.row').count()) < 40);
    const last = await page.textContent('.row[data-index="3000"] .path');
    assert.equal(last, manyInfo[2999].path);
    // Moving starts from the rows in view, not from the top of the list.
    await page.keyboard.press('j');
    const selected = page.locator('.row.selected');
    const box = await selected.boundingBox();
    const view = await page.locator('#list').boundingBox();
    assert.ok(box.y >= view.y && box.y + box.height <= view.y + view.height, JSON.stringify(box));
    assert.ok(Number(await selected.getAttribute('data-index')) > 2980);
  });
});

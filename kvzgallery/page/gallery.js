// The gallery page: the data shards register their entries here, and the
// list shows only the rows in view, so a tree of any size opens at once.
// Filters, search and sorting work on the data arrays, never on the DOM.
'use strict';

(function () {
  // One entry, as the shards hold it:
  //   [path, reason, message, width, height, streamType, fileSize, thumb,
  //    picture, recovered]
  // reason is "ok" or the reason's code; message is the sentence kvzinfo
  // gives ("" when OK); width, height, streamType and fileSize are null
  // where kvzinfo has none; thumb is [sheet, left, top, width, height,
  // scale]: where it lies on its sheet (scale k > 0: each pixel drawn k x k;
  // -d: every d-th pixel), or null;
  // picture is [file, left, top, width, height, fileWidth]: where the
  // picture lies in a PNG fileWidth pixels wide, which may hold others; or
  // null. recovered is [pixels, of] for a damaged file that gave some back,
  // else null.
  const PATH = 0, REASON = 1, MESSAGE = 2, WIDTH = 3, HEIGHT = 4, TYPE = 5, SIZE = 6;
  const THUMB = 7, PICTURE = 8, RECOVERED = 9;
  const ROW = 72;        // the rows' height in pixels, as in gallery.css
  const OVERSCAN = 6;    // rows made above and below the visible ones
  const MAX_ZOOM = 16;
  // Browsers lay out no element much taller than 33 million pixels: past
  // this height the scroll range stands for the whole list, scaled.
  const MAX_SCROLL_HEIGHT = 15000000;

  const entries = [];
  let manifest = null;
  let shardsLoaded = 0;
  let counted = 0;
  let okCount = 0;
  const reasonCounts = new Map();
  const sortCache = new Map();
  let lowerPaths = null;

  let view = new Int32Array(0);  // entry indices, in the order shown
  let selected = -1;             // a position in `view`
  let filter = null;             // null, or {kind: 'verdict' | 'reason', value}
  let open = -1;                 // the entry in the large view, -1 when closed
  let zoom = 1;
  const rows = new Map();        // view position -> its row element

  const $ = (id) => document.getElementById(id);
  const list = $('list'), spacer = $('spacer'), search = $('search');
  const sortSelect = $('sort'), failuresFirst = $('failures-first');

  const grouped = (n) => n.toLocaleString('en-US');
  const isOk = (e) => e[REASON] === 'ok';

  // --- data --------------------------------------------------------------

  function registerManifest(m) {
    manifest = m;
    document.title = 'KVZ gallery: ' + m.title;
    $('title').textContent = 'KVZ gallery: ' + m.title;
    // In order, one after the other, so the first rows show while the rest
    // still load.
    for (const name of m.shards) {
      const script = document.createElement('script');
      script.src = name;
      script.async = false;
      document.body.appendChild(script);
    }
    if (m.shards.length === 0) finishLoading();
  }

  function add(batch) {
    for (const e of batch) entries.push(e);
    sortCache.clear();
    lowerPaths = null;
    shardsLoaded += 1;
    count();
    const done = shardsLoaded === manifest.shards.length;
    // The first rows show as soon as they are here; later shards only extend
    // the list while the user has not filtered it.
    if (shardsLoaded === 1 || done || (!filter && !search.value && sortSelect.value === 'walk' &&
                                       !failuresFirst.checked)) {
      refresh();
    }
    if (done) finishLoading();
  }

  function finishLoading() {
    document.body.dataset.loaded = 'true';
    drawCounts();
    refresh();
    followFragment();
  }

  function count() {
    for (; counted < entries.length; ++counted) {
      const reason = entries[counted][REASON];
      if (reason === 'ok') {
        okCount += 1;
      } else {
        reasonCounts.set(reason, (reasonCounts.get(reason) || 0) + 1);
      }
    }
  }

  // --- the bar -----------------------------------------------------------

  function countButton(label, n, kind, value, cls) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = cls;
    button.dataset.kind = kind;
    button.dataset.value = value;
    const text = document.createElement('span');
    text.className = 'label';
    text.textContent = label;
    const number = document.createElement('span');
    number.className = 'n';
    number.textContent = grouped(n);
    button.append(text, number);
    const active = kind === 'all' ? filter === null
                                  : filter !== null && filter.kind === kind && filter.value === value;
    button.setAttribute('aria-pressed', active ? 'true' : 'false');
    button.addEventListener('click', () => {
      filter = kind === 'all' || active ? null : {kind, value};
      drawCounts();
      refresh();
    });
    return button;
  }

  function drawCounts() {
    const bar = $('counts');
    bar.textContent = '';
    const invalid = entries.length - okCount;
    bar.append(countButton('all', entries.length, 'all', '', 'all'),
               countButton('ok', okCount, 'verdict', 'ok', 'ok'),
               countButton('invalid', invalid, 'verdict', 'invalid', 'invalid'));
    // Reasons by count, largest first; equal counts by name.
    const reasons = [...reasonCounts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
    for (const [reason, n] of reasons) bar.append(countButton(reason, n, 'reason', reason, 'reason'));
  }

  // --- the view ----------------------------------------------------------

  function compareWalk(a, b) { return a - b; }

  // Entry indices in the chosen order; ties keep walk order.
  function ordered(key) {
    if (key === 'walk') return null;
    let order = sortCache.get(key);
    if (order) return order;
    order = new Int32Array(entries.length);
    for (let i = 0; i < order.length; ++i) order[i] = i;
    let compare;
    if (key === 'path') {
      compare = (a, b) => {
        const pa = entries[a][PATH], pb = entries[b][PATH];
        return pa < pb ? -1 : pa > pb ? 1 : a - b;
      };
    } else if (key === 'size') {
      const size = (i) => (entries[i][SIZE] === null ? -1 : entries[i][SIZE]);
      compare = (a, b) => size(a) - size(b) || a - b;
    } else {
      // Failures grouped by their code, then the OK files.
      compare = (a, b) => {
        const ra = entries[a][REASON], rb = entries[b][REASON];
        const oa = ra === 'ok' ? 1 : 0, ob = rb === 'ok' ? 1 : 0;
        if (oa !== ob) return oa - ob;
        return ra < rb ? -1 : ra > rb ? 1 : a - b;
      };
    }
    order.sort(compare);
    sortCache.set(key, order);
    return order;
  }

  function matches(i, needle) {
    const e = entries[i];
    if (filter !== null) {
      if (filter.kind === 'verdict' && (filter.value === 'ok') !== isOk(e)) return false;
      if (filter.kind === 'reason' && e[REASON] !== filter.value) return false;
    }
    if (needle && !lowerPaths[i].includes(needle)) return false;
    return true;
  }

  function computeView() {
    const needle = search.value.toLowerCase();
    if (needle && lowerPaths === null) lowerPaths = entries.map((e) => e[PATH].toLowerCase());
    const order = ordered(sortSelect.value);
    const out = new Int32Array(entries.length);
    let m = 0;
    for (let k = 0; k < entries.length; ++k) {
      const i = order === null ? k : order[k];
      if (matches(i, needle)) out[m++] = i;
    }
    let result = out.subarray(0, m);
    if (failuresFirst.checked) {
      const parted = new Int32Array(m);
      let at = 0;
      for (const i of result) if (!isOk(entries[i])) parted[at++] = i;
      for (const i of result) if (isOk(entries[i])) parted[at++] = i;
      result = parted;
    }
    return result;
  }

  // Recomputes the view and draws it, keeping the selected entry selected
  // where it is still shown.
  function refresh() {
    const keep = selected >= 0 && selected < view.length ? view[selected] : -1;
    view = computeView();
    selected = keep >= 0 ? view.indexOf(keep) : -1;
    if (selected < 0 && view.length > 0 && keep >= 0) selected = 0;
    spacer.style.height = Math.min(view.length * ROW, MAX_SCROLL_HEIGHT) + 'px';
    for (const row of rows.values()) row.remove();
    rows.clear();
    $('shown').textContent = grouped(view.length) + ' of ' + grouped(entries.length) + ' shown';
    draw();
  }

  // How far the scroll range and the whole list each reach beyond the view.
  function scrollRooms() {
    const full = view.length * ROW;
    const shown = Math.min(full, MAX_SCROLL_HEIGHT);
    const height = list.clientHeight;
    return {scaled: full !== shown, room: shown - height, fullRoom: full - height};
  }

  // The list's pixel at the top of the view, in the whole list's height.
  function listTop() {
    const {scaled, room, fullRoom} = scrollRooms();
    if (!scaled) return list.scrollTop;
    return room > 0 ? list.scrollTop * fullRoom / room : 0;
  }

  function scrollListTo(top) {
    const {scaled, room, fullRoom} = scrollRooms();
    list.scrollTop = !scaled ? top : fullRoom > 0 ? top * room / fullRoom : 0;
  }

  function draw() {
    const top = listTop();
    const height = list.clientHeight || window.innerHeight;
    const first = Math.max(0, Math.floor(top / ROW) - OVERSCAN);
    const last = Math.min(view.length, Math.ceil((top + height) / ROW) + OVERSCAN);
    for (const [position, row] of rows) {
      if (position < first || position >= last) {
        row.remove();
        rows.delete(position);
      }
    }
    // Rows lie where the scroll range shows them: at their own place in a
    // list that is not scaled.
    const shift = list.scrollTop - top;
    for (let position = first; position < last; ++position) {
      let row = rows.get(position);
      if (!row) {
        row = makeRow(position);
        rows.set(position, row);
        list.appendChild(row);
      }
      row.style.transform = 'translateY(' + (position * ROW + shift) + 'px)';
      row.classList.toggle('selected', position === selected);
    }
  }

  function text(cls, value) {
    const div = document.createElement('div');
    div.className = cls;
    div.textContent = value;
    return div;
  }

  function dimensions(e) {
    if (e[WIDTH] !== null) return grouped(e[WIDTH]) + ' x ' + grouped(e[HEIGHT]);
    if (e[PICTURE] !== null) return grouped(e[PICTURE][3]) + ' x ' + grouped(e[PICTURE][4]);
    return '';
  }

  function makeRow(position) {
    const i = view[position];
    const e = entries[i];
    const row = document.createElement('div');
    row.className = 'row ' + (isOk(e) ? 'ok' : 'invalid');
    row.dataset.position = position;
    row.dataset.index = i + 1;
    row.appendChild(thumbnail(e));
    const main = document.createElement('div');
    main.className = 'main';
    const link = document.createElement('a');
    link.className = 'path';
    link.href = '#file=' + (i + 1);
    link.textContent = e[PATH];
    main.append(link, text('message', e[MESSAGE]));
    row.append(main, text('cell verdict', isOk(e) ? 'OK' : 'INVALID'), text('cell reason', e[REASON]),
               text('cell number dims', dimensions(e)), text('cell type', e[TYPE] === null ? '' : e[TYPE]),
               text('cell number size', e[SIZE] === null ? '' : grouped(e[SIZE]) + ' bytes'));
    row.addEventListener('click', (event) => {
      selected = position;
      draw();
      if (event.target !== link) openEntry(i);
    });
    return row;
  }

  function thumbnail(e) {
    const box = document.createElement('div');
    box.className = 'thumb';
    const t = e[THUMB];
    if (t === null) {
      box.appendChild(text('none', 'no picture'));
      return box;
    }
    const [sheet, left, top, w, h, scale] = t;
    const sprite = document.createElement('div');
    sprite.className = 'sprite';
    sprite.style.width = w + 'px';
    sprite.style.height = h + 'px';
    sprite.style.backgroundImage = 'url("' + manifest.sheets[sheet] + '"), ' +
        'repeating-conic-gradient(#c8c8c8 0 25%, #fff 0 50%)';
    sprite.style.backgroundPosition = -left + 'px ' + -top + 'px, 0 0';
    sprite.style.backgroundSize = 'auto, 8px 8px';
    sprite.style.backgroundRepeat = 'no-repeat, repeat';
    box.appendChild(sprite);
    if (e[RECOVERED] !== null) markMissing(box, e, w, h, (x) => scaleDown(x, scale), scale);
    return box;
  }

  // Where source row or column x lands in the thumbnail.
  function scaleDown(x, scale) { return scale > 0 ? x * scale : Math.ceil(x / -scale); }

  // Covers the pixels a damaged file did not give back: the rest of the
  // row where decoding stopped, and every row below it.
  function markMissing(box, e, w, h, place, scale) {
    const [recovered] = e[RECOVERED];
    const pw = e[PICTURE][3];
    const ry = Math.floor(recovered / pw), rx = recovered % pw;
    let partialTop, partialHeight, fullTop;
    if (scale === undefined || scale > 0) {
      const k = scale === undefined ? 1 : scale;
      partialTop = ry * k;
      partialHeight = k;
      fullTop = (ry + 1) * k;
    } else {
      const d = -scale;
      // A thumbnail row shows source row ty x d.
      if (ry % d === 0) {
        partialTop = ry / d;
        partialHeight = 1;
        fullTop = ry / d + 1;
      } else {
        partialTop = 0;
        partialHeight = 0;
        fullTop = Math.floor(ry / d) + 1;
      }
    }
    const rect = (left, top, width, height) => {
      if (width <= 0 || height <= 0) return;
      const div = document.createElement('div');
      div.className = 'missing';
      div.style.left = left + 'px';
      div.style.top = top + 'px';
      div.style.width = width + 'px';
      div.style.height = height + 'px';
      box.appendChild(div);
    };
    const partialLeft = place(rx);
    if (partialHeight > 0) rect(partialLeft, partialTop, w - partialLeft, Math.min(partialHeight, h - partialTop));
    rect(0, fullTop, w, h - fullTop);
  }

  // --- moving and opening -------------------------------------------------

  function select(position) {
    if (view.length === 0) return;
    selected = Math.max(0, Math.min(view.length - 1, position));
    const top = selected * ROW;
    const shown = listTop();
    if (top < shown) {
      scrollListTo(top);
    } else if (top + ROW > shown + list.clientHeight) {
      scrollListTo(top + ROW - list.clientHeight);
    }
    draw();
  }

  // Shows the entry at once, and names it in the URL so the view can be
  // linked to and the browser's Back closes it.
  function openEntry(i) {
    show(i);
    const hash = '#file=' + (i + 1);
    if (location.hash !== hash) location.hash = hash;
  }

  function followFragment() {
    const match = /^#file=(\d+)$/.exec(location.hash);
    const i = match ? Number(match[1]) - 1 : -1;
    if (i >= 0 && i < entries.length) {
      if (i !== open) show(i);
    } else if (open >= 0) {
      hide();
    }
  }

  function show(i) {
    const e = entries[i];
    open = i;
    const position = view.indexOf(i);
    if (position >= 0) select(position);
    $('viewer').hidden = false;
    $('viewer-path').textContent = e[PATH];
    $('permalink').href = '#file=' + (i + 1);
    const facts = [isOk(e) ? 'OK' : 'INVALID ' + e[MESSAGE]];
    const dims = dimensions(e);
    if (dims) facts.push(dims);
    if (e[TYPE] !== null) facts.push(e[TYPE]);
    if (e[SIZE] !== null) facts.push(grouped(e[SIZE]) + ' bytes');
    if (e[RECOVERED] !== null) {
      const [got, of] = e[RECOVERED];
      facts.push('recovered ' + grouped(got) + ' of ' + grouped(of) + ' pixels (' +
                 (of === 0 ? 0 : (100 * got / of)).toFixed(1) + ' %)');
    }
    $('viewer-info').textContent = facts.join(' \u00b7 ');
    const p = e[PICTURE];
    if (p === null) {
      zoom = 1;
    } else {
      const frame = $('stage-frame');
      const fit = Math.floor(Math.min((frame.clientWidth - 20) / p[3], (frame.clientHeight - 20) / p[4]));
      zoom = Math.max(1, Math.min(MAX_ZOOM, fit || 1));
    }
    drawStage();
  }

  function drawStage() {
    const stage = $('stage');
    stage.textContent = '';
    const e = entries[open];
    const p = e[PICTURE];
    $('zoom').textContent = zoom + '\u00d7';
    if (p === null) {
      stage.className = '';
      stage.appendChild(text('none', 'no picture: ' + (e[MESSAGE] || e[REASON])));
      return;
    }
    const [file, left, top, w, h, fileWidth] = p;
    stage.className = 'checker';
    stage.style.backgroundSize = Math.max(8, zoom * 4) + 'px ' + Math.max(8, zoom * 4) + 'px';
    // The picture's part of its PNG, each pixel drawn zoom x zoom.
    const picture = document.createElement('div');
    picture.id = 'picture';
    picture.setAttribute('role', 'img');
    picture.setAttribute('aria-label', e[PATH]);
    picture.style.width = w * zoom + 'px';
    picture.style.height = h * zoom + 'px';
    picture.style.backgroundImage = 'url("' + file + '")';
    picture.style.backgroundSize = fileWidth * zoom + 'px auto';
    picture.style.backgroundPosition = -left * zoom + 'px ' + -top * zoom + 'px';
    stage.appendChild(picture);
    if (e[RECOVERED] !== null) markMissing(stage, e, w * zoom, h * zoom, (x) => x * zoom, zoom);
  }

  function setZoom(z) {
    if (open < 0 || entries[open][PICTURE] === null) return;
    zoom = Math.max(1, Math.min(MAX_ZOOM, z));
    drawStage();
  }

  function hide() {
    open = -1;
    $('viewer').hidden = true;
    $('stage').textContent = '';
    list.focus();
  }

  function close() {
    hide();
    if (location.hash) location.hash = '';
  }

  function step(by) {
    if (open >= 0) {
      const position = view.indexOf(open);
      const next = position < 0 ? 0 : position + by;
      if (next >= 0 && next < view.length) openEntry(view[next]);
    } else if (selected < 0) {
      select(Math.ceil(listTop() / ROW));  // the first row in view
    } else {
      select(selected + by);
    }
  }

  // --- wiring --------------------------------------------------------------

  list.addEventListener('scroll', () => requestAnimationFrame(draw), {passive: true});
  window.addEventListener('resize', () => requestAnimationFrame(draw));
  window.addEventListener('hashchange', followFragment);
  search.addEventListener('input', refresh);
  sortSelect.addEventListener('change', refresh);
  failuresFirst.addEventListener('change', refresh);
  $('close').addEventListener('click', close);
  $('previous').addEventListener('click', () => step(-1));
  $('next').addEventListener('click', () => step(1));
  $('zoom-in').addEventListener('click', () => setZoom(zoom + 1));
  $('zoom-out').addEventListener('click', () => setZoom(zoom - 1));

  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const inField = event.target === search;
    if (inField) {
      if (event.key === 'Escape' || event.key === 'Enter') {
        event.preventDefault();
        list.focus();
        if (event.key === 'Enter') select(0);
      }
      return;
    }
    if (event.target instanceof HTMLSelectElement) return;
    switch (event.key) {
      case 'ArrowDown':
      case 'j':
        step(1);
        break;
      case 'ArrowUp':
      case 'k':
        step(-1);
        break;
      case 'ArrowRight':
        if (open < 0) return;
        step(1);
        break;
      case 'ArrowLeft':
        if (open < 0) return;
        step(-1);
        break;
      case 'Enter':
        if (open >= 0 || selected < 0) return;
        openEntry(view[selected]);
        break;
      case 'Escape':
        if (open < 0) return;
        close();
        break;
      case '+':
      case '=':
        setZoom(zoom + 1);
        break;
      case '-':
        setZoom(zoom - 1);
        break;
      case '/':
        if (open >= 0) close();
        search.focus();
        search.select();
        break;
      default:
        return;
    }
    event.preventDefault();
  });

  window.kvzGallery = {manifest: registerManifest, add};
})();

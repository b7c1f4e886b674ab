// Times the gallery page in headless chromium, as the browser tests open it:
//   node bench/gallery_page.js OUTDIR [RUNS]
// prints, per run (each in a new browser), the time from the start of loading to the first rows
// drawn, to every shard registered, and the time a filter by a reason and
// a search take until the next frame is drawn; then the median of each.
'use strict';

const path = require('path');
const {openBrowser} = require(path.join(__dirname, '..', 'tests', 'browser', 'browser.js'));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function once(browser, gallery) {
  const {page} = browser;
  await page.goto('about:blank');
  const started = Date.now();
  await page.goto('file://' + gallery + '/index.html', {waitUntil: 'commit'});
  await page.waitForSelector('.row');
  const firstRows = Date.now() - started;
  await page.waitForSelector('body[data-loaded="true"]', {timeout: 120000});
  const loaded = Date.now() - started;
  // From the click to the next frame drawn: the view recomputed and the
  // rows in view made.
  const timed = (action) => page.evaluate((act) => new Promise((resolve) => {
    const t0 = performance.now();
    if (act === 'filter') {
      document.querySelector('#counts button[data-kind="reason"]').click();
    } else if (act === 'search') {
      const search = document.getElementById('search');
      search.value = '/d1/';
      search.dispatchEvent(new Event('input'));
    } else {
      document.querySelector('#counts button[data-kind="all"]').click();
      const search = document.getElementById('search');
      search.value = '';
      search.dispatchEvent(new Event('input'));
    }
    requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
  }), action);
  const filter = await timed('filter');
  await timed('reset');
  const search = await timed('search');
  const rows = await page.locator('.row').count();
  return {firstRows, loaded, filter, search, rows};
}

async function main() {
  const [gallery, runsText] = process.argv.slice(2);
  if (!gallery) throw new Error('usage: node bench/gallery_page.js OUTDIR [RUNS]');
  const runs = Number(runsText || 5);
  const results = [];
  // A new browser for each run: the page as it opens the first time.
  for (let i = 0; i < runs; ++i) {
    const browser = await openBrowser({width: 1280, height: 800});
    try {
      const result = await once(browser, path.resolve(gallery));
      results.push(result);
      console.log(`run ${i + 1}: first rows ${result.firstRows} ms, all shards ${result.loaded} ms, ` +
                  `filter ${result.filter.toFixed(1)} ms, search ${result.search.toFixed(1)} ms, ` +
                  `${result.rows} rows in the DOM`);
      if (browser.outside.length || browser.errors.length) {
        throw new Error('the page asked outside or logged errors: ' +
                        [...browser.outside, ...browser.errors].join('; '));
      }
    } finally {
      await browser.close();
    }
  }
  const m = (key) => median(results.map((r) => r[key]));
  console.log(`RESULT gallery page: first rows ${m('firstRows')} ms, all shards ${m('loaded')} ms, ` +
              `filter ${m('filter').toFixed(1)} ms, search ${m('search').toFixed(1)} ms ` +
              `(medians of ${runs})`);
}

main().catch((error) => {
  console.error(String(error));
  process.exit(1);
});

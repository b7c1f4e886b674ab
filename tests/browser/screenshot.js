// Takes the README's picture of a gallery: node screenshot.js OUTDIR PNG.
// The same browser as the tests, with every outside request refused.
'use strict';

const {openBrowser} = require('./browser.js');

async function main() {
  const [gallery, png] = process.argv.slice(2);
  if (!gallery || !png) throw new Error('usage: node screenshot.js OUTDIR PNG');
  const browser = await openBrowser({width: 1280, height: 800});
  try {
    await browser.page.goto('file://' + gallery + '/index.html');
    await browser.page.waitForSelector('body[data-loaded="true"]');
    await browser.page.screenshot({path: png});
    if (browser.outside.length || browser.errors.length) {
      throw new Error('the page asked outside or logged errors: ' +
                      [...browser.outside, ...browser.errors].join('; '));
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(String(error));
  process.exit(1);
});

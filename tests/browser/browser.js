// Starts Debian's chromium through playwright-core, as the browser tests and
// the README's screenshot use it: headless, with a new empty profile, and
// every request that is not for a local file refused and recorded.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const {execFileSync} = require('child_process');
const {chromium} = require('playwright-core');

// The chromium found on PATH, as the system installs it.
function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', 'command -v "$1"', 'sh', name], {encoding: 'utf8'}).trim();
    } catch (error) {
      // not this one
    }
  }
  throw new Error('no chromium on PATH (scripts/setup.sh --test installs it)');
}

// Gives {browser, context, page, outside, errors, close}. `outside` collects
// every refused request, `errors` every console error and page error.
async function openBrowser({width = 1280, height = 800} = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kvz-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--force-color-profile=srgb',
    ],
    viewport: {width, height},
    deviceScaleFactor: 1,
  });
  const outside = [];
  const errors = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:')) return route.continue();
    outside.push(url);
    return route.abort();
  });
  const page = context.pages()[0] || (await context.newPage());
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  const close = async () => {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  };
  return {context, page, outside, errors, close};
}

module.exports = {openBrowser, chromiumPath};

// Loads the home page in headless Chromium and reports what a person would see, as one JSON
// object on standard output. Exit status 0 when the page could be measured, 1 otherwise; the
// judging is left to the caller (tests/integration/test_home_page_browser.py).
//
//   node home_page.cjs URL [SCREENSHOT.png]
//
// playwright-core comes from the asset packages (NODE_PATH points at their node_modules). It
// never downloads a browser: Chromium is Debian's, found on PATH (or CHROMIUM, when set).
'use strict';

const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this name; try the next
    }
  }
  throw new Error('no chromium on PATH');
}

async function main(url) {
  // Chromium's sandbox cannot start as root, and root is how CI runs.
  const rootArgs = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [...rootArgs, '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    // The service's certificate is self-signed.
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    const consoleErrors = [];
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
    });
    page.on('pageerror', (error) => consoleErrors.push(String(error)));
    const responses = {};
    page.on('response', (response) => {
      responses[new URL(response.url()).pathname] = response.status();
    });

    const main = await page.goto(url, { waitUntil: 'load' });
    const measured = await page.evaluate(() => {
      const heading = document.querySelector('h1');
      const style = getComputedStyle(heading);
      // Which loaded style sheet, if any, carries the heading's size rule.
      let headingRuleSheet = null;
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) {
          if (rule.selectorText === '.text-5xl') headingRuleSheet = new URL(sheet.href).pathname;
        }
      }
      return {
        heading: heading.textContent,
        fontSize: style.fontSize,
        fontWeight: style.fontWeight,
        headingRuleSheet,
        htmxVersion: window.htmx ? window.htmx.version : null,
        title: document.title,
      };
    });
    if (process.argv[3]) await page.screenshot({ path: process.argv[3], fullPage: true });
    process.stdout.write(
      JSON.stringify({ status: main.status(), ...measured, responses, consoleErrors }) + '\n');
  } finally {
    await browser.close();
  }
}

main(process.argv[2]).catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});

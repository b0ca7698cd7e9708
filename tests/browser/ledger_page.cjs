// Loads the ledger page in headless Chromium and watches it fill in by itself. Two JSON lines on
// standard output: what the page shows right after loading; then, once the caller has written a
// line to standard input (after it made the check record machines), what it shows when its table
// holds ROWS rows, without any reload, and the history its first row's History button opens.
// Exit status 0 when the page could be measured, 1 otherwise;
// the judging is left to the caller (tests/integration/test_ledger_page_browser.py).
//
//   node ledger_page.cjs URL ROWS SCREENSHOT.png [FILTER]
//
// With LEDGER_REMOVED=N the wait also lasts until N rows are marked removed. With FILTER (a query
// string such as "name=db01"), a person then types its values into the filter form and submits
// it; the second line adds what the filtered page shows after one refresh of its section
// ("filtered") and the query strings of the section's refreshes ("rowsQueries").
//
// With LEDGER_USER and LEDGER_PASSWORD set, the browser answers the page's basic-auth challenge
// with them, as a person would in the browser's prompt.
//
// playwright-core comes from the asset packages (NODE_PATH points at their node_modules). It
// never downloads a browser: Chromium is Debian's, found on PATH (or CHROMIUM, when set).
'use strict';

const { execFileSync } = require('node:child_process');
const readline = require('node:readline');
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

function nextLine() {
  const lines = readline.createInterface({ input: process.stdin });
  return new Promise((resolve) => lines.once('line', (line) => { lines.close(); resolve(line); }));
}

// What a person sees of the ledger: the counts, the empty state, the table's cells as text.
function measure() {
  const text = (selector) => {
    const el = document.querySelector(selector);
    return el ? el.textContent : null;
  };
  const table = document.querySelector('#ledger-table');
  const heading = document.querySelector('h1');
  return {
    title: document.title,
    heading: heading ? heading.textContent : null,
    headingFontSize: heading ? getComputedStyle(heading).fontSize : null,
    recorded: text('#recorded-count'),
    waiting: text('#waiting-count'),
    empty: text('#ledger-empty'),
    columns: table ? [...table.querySelectorAll('thead th')].map((th) => th.textContent) : [],
    rows: table ? [...table.querySelectorAll('tbody tr')].map((tr) => [...tr.cells].map((td) => td.textContent)) : [],
    states: table ? [...table.querySelectorAll('tbody tr')].map((tr) => tr.dataset.state) : [],
    totals: {
      machines: text('#total-machines'),
      vcpus: text('#total-vcpus'),
      ram: text('#total-ram'),
      disk: text('#total-disk'),
    },
    matching: text('#matching-count'),
    filterValues: Object.fromEntries(
      [...document.querySelectorAll('#ledger-filter input')].map((input) => [input.name, input.value])),
    // Markup that came in as a value must stay text: no element of it may exist.
    injectedElements: document.querySelectorAll('#ledger script, #ledger img').length,
    pwned: window.__pwned || null,
    htmxVersion: window.htmx ? window.htmx.version : null,
    marker: window.__loadMarker || null,
  };
}

async function main(url, rows, screenshot, filter) {
  // Chromium's sandbox cannot start as root, and root is how CI runs.
  const rootArgs = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [...rootArgs, '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    // The service's certificate is self-signed.
    const credentials = process.env.LEDGER_USER
      ? { httpCredentials: { username: process.env.LEDGER_USER, password: process.env.LEDGER_PASSWORD || '' } }
      : {};
    const context = await browser.newContext({ ignoreHTTPSErrors: true, ...credentials });
    const page = await context.newPage();
    const consoleErrors = [];
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
    });
    page.on('pageerror', (error) => consoleErrors.push(String(error)));
    const responses = {};
    const rowsQueries = [];
    page.on('response', (response) => {
      const address = new URL(response.url());
      responses[address.pathname] = response.status();
      if (address.pathname === '/ledger/rows') rowsQueries.push(address.search);
    });
    let navigations = 0;
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) navigations += 1;
    });

    const main = await page.goto(url, { waitUntil: 'load' });
    // A reload would start a fresh window object and lose this.
    await page.evaluate(() => { window.__loadMarker = 'first load'; });
    const headers = await main.allHeaders();
    process.stdout.write(JSON.stringify({
      status: main.status(),
      contentSecurityPolicy: headers['content-security-policy'] || null,
      ...(await page.evaluate(measure)),
    }) + '\n');

    await nextLine();
    const removed = Number(process.env.LEDGER_REMOVED || 0);
    await page.waitForFunction(([n, r]) => {
      const shown = document.querySelectorAll('#ledger-table tbody tr');
      return shown.length >= n && [...shown].filter((tr) => tr.dataset.state === 'removed').length >= r;
    }, [rows, removed], { timeout: 90000, polling: 200 });
    const filled = await page.evaluate(measure);
    // A person opens the first machine's history; it stays open while the table refreshes.
    await page.click('#ledger-table tbody tr:first-child .history-button');
    await page.waitForSelector('#history-table', { timeout: 30000 });
    await page.waitForTimeout(2500);  // at least one refresh of the section
    const history = await page.evaluate(() => ({
      heading: document.querySelector('#history h2').textContent,
      rows: [...document.querySelectorAll('#history-table tbody tr')].map((tr) => [...tr.cells].map((td) => td.textContent)),
      injectedElements: document.querySelectorAll('#history script, #history img').length,
    }));
    let filtered = null;
    if (filter) {
      for (const [name, value] of new URLSearchParams(filter)) {
        await page.fill(`#ledger-filter input[name="${name}"]`, value);
      }
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                         page.click('#ledger-filter button[type="submit"]')]);
      rowsQueries.length = 0;
      // The section's timer starts anew in each copy swapped in: a second refresh means the first
      // one's copy is in place.
      for (let i = 0; i < 2; i += 1) {
        await page.waitForResponse((r) => new URL(r.url()).pathname === '/ledger/rows', { timeout: 30000 });
      }
      filtered = { ...(await page.evaluate(measure)), search: new URL(page.url()).search };
    }
    await page.screenshot({ path: screenshot, fullPage: true });
    process.stdout.write(JSON.stringify({
      ...filled, history, filtered, rowsQueries, navigations, responses, consoleErrors,
    }) + '\n');
  } finally {
    await browser.close();
  }
}

main(process.argv[2], Number(process.argv[3]), process.argv[4], process.argv[5]).catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});

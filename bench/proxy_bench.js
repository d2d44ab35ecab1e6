// The proxy's figures: request latency through it against the program directly, save to new
// page against save to new answer, and a model of reloading a fixed time after the restart.
// Run by bench/proxy_bench.sh; not a test.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const http = require('http');
const path = require('path');
const { performance } = require('perf_hooks');
const {
  sleep, median, save, waitFor: waitEvery, startLine, startExample, stopExample, launchChromium,
} = require('./browser_bench');

const [frelvo, example, work, npmDir, chromium, proxyload, outPath, quickArg] =
  process.argv.slice(2);
const quick = quickArg === '1';
const puppeteer = require(path.join(npmDir, 'node_modules', 'puppeteer-core'));
const nowMs = () => performance.timeOrigin + performance.now();
// The saves' timings are taken when a wait ends: these poll closely.
const waitFor = (what, fn, timeoutMs = 60000, everyMs = 2) => waitEvery(what, fn, timeoutMs, everyMs);

// What was appended to a file from offset on.
function readFrom(file, offset) {
  const fd = fs.openSync(file, 'r');
  try {
    const size = fs.fstatSync(fd).size;
    const buf = Buffer.alloc(Math.max(0, size - offset));
    fs.readSync(fd, buf, 0, buf.length, offset);
    return buf.toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

function get(addr) {
  return new Promise((resolve, reject) => {
    const req = http.get(`http://${addr}/`, { agent: false, headers: { Accept: '*/*' } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve(body));
    });
    req.on('error', reject);
    req.setTimeout(2000, () => req.destroy(new Error('timeout')));
  });
}

async function main() {
  const run = await startExample(frelvo, example, work);
  const { project, direct, proxied, outLog } = run;
  let browser;
  const results = {
    date: new Date().toISOString(),
    cores: os.cpus().length,
    cpu: os.cpus()[0].model,
    load_before: os.loadavg()[0],
    latency: {},
    save: {},
  };
  try {
    await waitFor('the first program', () => fs.readFileSync(outLog, 'utf8').includes(startLine), 180000, 20);
    await waitFor('an answer', async () => (await get(direct)).includes('Hello'));

    // Latency: rounds alternate between the two addresses.
    const rounds = quick ? 1 : 5;
    for (const clients of [1, 16]) {
      const n = quick ? 500 : clients === 1 ? 5000 : 1000;
      const runs = { direct: [], proxy: [] };
      for (let r = 0; r < rounds; r++) {
        for (const [name, addr] of [['direct', direct], ['proxy', proxied]]) {
          const line = execFileSync(proxyload, ['-addr', addr, '-clients', String(clients), '-n', String(n)]);
          runs[name].push(JSON.parse(line));
        }
      }
      const fig = (name, key) => median(runs[name].map((x) => x[key]));
      results.latency[clients] = {
        requests_per_round: n * clients,
        rounds,
        direct_median_us: fig('direct', 'median_us'),
        direct_p99_us: fig('direct', 'p99_us'),
        proxy_median_us: fig('proxy', 'median_us'),
        proxy_p99_us: fig('proxy', 'p99_us'),
      };
      const l = results.latency[clients];
      l.added_median_us = l.proxy_median_us - l.direct_median_us;
    }

    // Save to new page against save to new answer, on the same saves.
    browser = await launchChromium(puppeteer, chromium);
    const page = await browser.newPage();
    await page.goto(`http://${proxied}/`, { waitUntil: 'load' });
    const mainGo = path.join(project, 'main.go');
    const source = fs.readFileSync(mainGo, 'utf8');
    const edits = quick ? 3 : 10;
    const answer = [];
    const shown = [];
    for (let i = 1; i <= edits; i++) {
      await waitFor('the event stream', () => page.evaluate(() => window.__frelvo && window.__frelvo.readyState === 1), 60000, 20);
      await sleep(300);
      const text = `Hello, edit ${i}`;
      const t0 = nowMs();
      save(mainGo, source.replace('"Hello from the frelvo example!"', JSON.stringify(text)));
      const direct1 = waitFor('the new answer', async () => (await get(direct)).includes(text)).then(() => nowMs());
      const page1 = waitFor(
        'the new page',
        () =>
          page.evaluate((t) => {
            const h = document.getElementById('greeting');
            if (!h || h.textContent !== t) {
              return 0;
            }
            // When the page first showed it: its first paint, else its parse's end.
            const paint = performance.getEntriesByName('first-contentful-paint')[0];
            const nav = performance.getEntriesByType('navigation')[0];
            return performance.timeOrigin + (paint ? paint.startTime : nav.domContentLoadedEventEnd);
          }, text),
        60000,
        5,
      );
      const [ta, tp] = await Promise.all([direct1, page1]);
      answer.push(ta - t0);
      shown.push(tp - t0);
    }
    results.save = {
      edits,
      answer_median_ms: median(answer),
      page_median_ms: median(shown),
      ratio: median(shown) / median(answer),
      answer_ms: answer,
      page_ms: shown,
    };

    // A proxy that reloads a fixed time after the restart, modelled with frelvo's own restart as
    // the trigger: a page on the program's address (no script in it), reloaded by the benchmark
    // delay ms after frelvo logs the new program's start. The proxied page is closed first, so
    // its reloads take no time from these. 1000 and 1500 ms go beyond the old program's
    // graceful stop (the example's is at most 1 s), which may still answer meanwhile.
    await page.close();
    const plain = await browser.newPage();
    await plain.goto(`http://${direct}/`, { waitUntil: 'load' });
    const perDelay = quick ? 2 : 10;
    results.fixed_delay = { saves_per_delay: perDelay, start_line: startLine, delays: [] };
    let edit = edits;
    let before = `Hello, edit ${edit}`;
    for (const delay of [0, 100, 250, 500, 1000, 1500]) {
      const round = { delay_ms: delay, saves: perDelay, restart_ms: [], shown_ms: [], outcomes: [], old_closing: 0 };
      for (let i = 0; i < perDelay; i++) {
        await sleep(300);
        edit++;
        const text = `Hello, edit ${edit}`;
        const from = fs.statSync(outLog).size;
        const t0 = nowMs();
        save(mainGo, source.replace('"Hello from the frelvo example!"', JSON.stringify(text)));
        const restart = await waitFor('the new program', () => readFrom(outLog, from).includes(startLine) && nowMs(), 60000, 1);
        round.restart_ms.push(restart - t0);
        await sleep(restart + delay - nowMs());
        // What the reload left on the screen: the new text, the old one, an error page, or none.
        let outcome;
        let seen;
        let closing = false;
        try {
          const res = await plain.reload({ waitUntil: 'load', timeout: 30000 });
          seen = await plain.evaluate(() => {
            const h = document.getElementById('greeting');
            const paint = performance.getEntriesByName('first-contentful-paint')[0];
            const nav = performance.getEntriesByType('navigation')[0];
            return {
              url: location.href,
              text: h ? h.textContent : null,
              at: performance.timeOrigin + (paint ? paint.startTime : nav.domContentLoadedEventEnd),
            };
          });
          // A Go server that is shutting down closes each connection after its answer.
          closing = Boolean(res) && res.headers().connection === 'close';
          if (seen.url.startsWith('chrome-error:') || !res || res.status() !== 200) {
            outcome = 'error';
          } else if (seen.text === text) {
            outcome = 'new';
          } else if (seen.text === before) {
            outcome = 'old';
          } else {
            outcome = 'error';
          }
        } catch (e) {
          outcome = 'failed';
        }
        round.outcomes.push(outcome);
        round.old_closing += outcome === 'old' && closing ? 1 : 0;
        if (outcome === 'new') {
          round.shown_ms.push(seen.at - t0);
        }
        // The next save starts from a settled program and a page that holds its text.
        await waitFor('the new answer', async () => (await get(direct)).includes(text));
        if (outcome !== 'new') {
          await plain.goto(`http://${direct}/`, { waitUntil: 'load' });
        }
        before = text;
      }
      const count = (o) => round.outcomes.filter((x) => x === o).length;
      round.shown_new = count('new');
      round.shown_old = count('old');
      round.error_page = count('error');
      round.failed = count('failed');
      round.restart_median_ms = median(round.restart_ms);
      round.shown_median_ms = round.shown_ms.length ? median(round.shown_ms) : null;
      results.fixed_delay.delays.push(round);
    }
  } finally {
    if (browser) {
      await browser.close();
    }
    stopExample(run);
  }
  results.load_after = os.loadavg()[0];
  fs.mkdirSync(path.dirname(outPath), { recursive: true });
  fs.writeFileSync(outPath, JSON.stringify(results, null, 2) + '\n');
  const f = (x) => x.toFixed(1);
  console.log(`${results.cores} cores (${results.cpu}), load average ${results.load_before.toFixed(1)} before, ${results.load_after.toFixed(1)} after`);
  console.log('proxy overhead per request (loopback, keep-alive, µs):');
  console.log('clients  direct median  p99   proxy median  p99   added median');
  for (const c of [1, 16]) {
    const l = results.latency[c];
    console.log(`${String(c).padStart(7)}  ${f(l.direct_median_us).padStart(13)}  ${f(l.direct_p99_us).padStart(5)}  ${f(l.proxy_median_us).padStart(12)}  ${f(l.proxy_p99_us).padStart(5)}  ${f(l.added_median_us).padStart(12)}`);
  }
  const s = results.save;
  console.log(`save to new answer: median ${f(s.answer_median_ms)} ms; save to new page: median ${f(s.page_median_ms)} ms; ratio ${s.ratio.toFixed(3)} (${s.edits} saves)`);
  console.log('a proxy that reloads a fixed time after the restart (page on the program\'s address):');
  console.log('delay ms  saves  new text  old text  of them closing  error page  failed  save to restart median  save to new page median');
  for (const d of results.fixed_delay.delays) {
    const shownFig = d.shown_median_ms === null ? '-' : `${f(d.shown_median_ms)} ms`;
    console.log(`${String(d.delay_ms).padStart(8)}  ${String(d.saves).padStart(5)}  ${String(d.shown_new).padStart(8)}  ${String(d.shown_old).padStart(8)}  ${String(d.old_closing).padStart(15)}  ${String(d.error_page).padStart(10)}  ${String(d.failed).padStart(6)}  ${`${f(d.restart_median_ms)} ms`.padStart(22)}  ${shownFig.padStart(23)}`);
  }
  console.log('closing: old answers with Connection: close, from a program that is shutting down');
  console.log('a reload that did not show the new text leaves the page stale (or on the error) until the next save');
  console.log(`wrote ${outPath}`);
}

main().catch((e) => {
  console.error(`proxy_bench: ${e.stack}`);
  process.exit(1);
});

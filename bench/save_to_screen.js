// Save to screen by kind of file: the example under frelvo with listen and proxy, a headless
// Chromium page on the proxy, and three kinds of save (main.go, the page template, the
// stylesheet), first with restartFile and reloadFile, then with every save built.
// Run by bench/save_to_screen.sh; not a test. Prints the figures, writes them to
// docs/bench/save-to-screen.json, a plot beside it and a section of docs/benchmarks.md.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const net = require('net');
const path = require('path');

const [frelvo, example, work, npmDir, chromium, docs, quickArg] = process.argv.slice(2);
const quick = quickArg === '1';
const puppeteer = require(path.join(npmDir, 'node_modules', 'puppeteer-core'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// A save as one write: in place, padded with blanks to the old length, so
// that no truncation adds a second change (and a second cycle) to it.
function save(file, text) {
  const old = fs.statSync(file).size;
  let buf = Buffer.from(text);
  if (buf.length < old) {
    buf = Buffer.concat([buf, Buffer.alloc(old - buf.length, ' ')]);
  }
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, buf, 0, buf.length, 0);
  fs.closeSync(fd);
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(what, fn, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) {
      return;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await sleep(5);
  }
}

// Each animation frame the page reports, with the page's own clock, what the three saves
// change whenever it differs from the frame before: the greeting (main.go), the title (the
// template) and the greeting's colour (the stylesheet).
const kWatcher = `(() => {
  let last = null;
  const tick = () => {
    const h = document.getElementById('greeting');
    if (h && document.readyState !== 'loading') {
      const v = JSON.stringify([h.textContent, document.title, getComputedStyle(h).color]);
      if (v !== last) {
        last = v;
        window.__report(Date.now(), v);
      }
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
})();`;

// One frelvo run over a fresh copy of the example: rounds of the three saves, each from the
// write to the first frame that shows it.
async function measure(browser, keys, rounds) {
  const project = fs.mkdtempSync(path.join(work, 'project-'));
  fs.cpSync(example, project, { recursive: true });
  const listenAddr = `127.0.0.1:${await freePort()}`;
  const proxyAddr = `127.0.0.1:${await freePort()}`;
  fs.writeFileSync(
    path.join(project, '.frelvo.toml'),
    'buildCmd = "go build -o tmp/tmp_bin"\nrunCmd = "tmp/tmp_bin"\n' +
      `projectDir = "${project}"\nexcludeDir = [".git", "tmp"]\n` +
      `listen = ["${listenAddr}"]\nproxy = "${proxyAddr}"\n` +
      (keys ? 'restartFile = ["templates/*.html"]\nreloadFile = ["static/**"]\n' : ''),
  );
  const outLog = `${project}.out`;
  const tool = spawn(frelvo, ['run'], {
    cwd: project,
    env: { ...process.env, PWD: project },
    detached: true,
    stdio: ['ignore', fs.openSync(outLog, 'w'), fs.openSync(`${project}.err`, 'w')],
  });
  const page = await browser.newPage();
  const seen = [];  // [time, state] as the page reported them
  let loads = 0;
  try {
    await waitFor('the first program', () => fs.readFileSync(outLog, 'utf8').includes('Frelvo is running'), 180000);
    await page.exposeFunction('__report', (t, v) => seen.push([t, v]));
    await page.evaluateOnNewDocument(kWatcher);
    page.on('load', () => loads++);
    await page.goto(`http://${proxyAddr}/`, { waitUntil: 'load' });
    await waitFor('the event stream', () =>
      page.evaluate(() => window.__frelvo && window.__frelvo.readyState === 1));
    const files = {
      go: path.join(project, 'main.go'),
      template: path.join(project, 'templates', 'page.html'),
      css: path.join(project, 'static', 'style.css'),
    };
    const original = Object.fromEntries(Object.entries(files).map(([k, f]) => [k, fs.readFileSync(f, 'utf8')]));
    // What the page shows after save n of each kind.
    const edit = {
      go: (n) => [original.go.replace('Hello from the frelvo example!', `Hello, save ${n}!`), 0, `Hello, save ${n}!`],
      template: (n) => [original.template.replace('<title>hello</title>', `<title>hello ${n}</title>`), 1, `hello ${n}`],
      css: (n) => [original.css.replace('#2a5d8f', `rgb(${n}, 0, 0)`), 2, `rgb(${n}, 0, 0)`],
    };
    const ms = { go: [], template: [], css: [] };
    const reloads = { go: [], template: [], css: [] };
    for (let n = 1; n <= rounds; n++) {
      for (const kind of ['go', 'template', 'css']) {
        const [text, field, want] = edit[kind](n);
        const from = seen.length;
        const loadsBefore = loads;
        const t0 = Date.now();
        save(files[kind], text);
        let at = null;
        await waitFor(`${kind} save ${n}`, () => {
          for (let i = from; i < seen.length && at === null; i++) {
            if (JSON.parse(seen[i][1])[field] === want) {
              at = seen[i][0];
            }
          }
          return at !== null;
        });
        ms[kind].push(at - t0);
        // Let the cycle settle before the next save: any further reload shows here.
        await sleep(800);
        reloads[kind].push(loads - loadsBefore);
      }
    }
    const out = fs.readFileSync(outLog, 'utf8');
    const count = (what) => out.split(what).length - 1;
    return {
      ms,
      reloads,
      builds: count('( Start rebuilding )') - 1,
      restarts: count('( Start restarting )'),
      style_swaps: count('( Reloading styles )'),
    };
  } finally {
    await page.close();
    if (tool.pid > 0) {
      process.kill(-tool.pid, 'SIGTERM');
    }
    await sleep(300);
  }
}

const fmt = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));

function report(results) {
  const kinds = [
    ['go', 'Go file (`main.go`)'],
    ['template', 'template (`templates/page.html`)'],
    ['css', 'stylesheet (`static/style.css`)'],
  ];
  const m = (mode, kind) => median(results[mode].ms[kind]);
  const lines = [
    '<!-- save-to-screen:start -->',
    '## Save to screen, by kind of file',
    '',
    `Generated by \`bench/save_to_screen.sh\` (${results.date.slice(0, 16).replace('T', ' ')} UTC, ` +
      `${results.cores} cores, load ${results.load_before.toFixed(1)} at the start; ${results.go}). ` +
      'The example (`example/`) under frelvo with `listen` and `proxy`, a headless Chromium page on the ' +
      'proxy, and saves of three kinds, each one in-place write: the greeting in `main.go`, the title in ' +
      'the page template `templates/page.html` (parsed at start-up), the heading colour in ' +
      '`static/style.css` (served from disk). Each figure is from the write to the first animation ' +
      'frame of the page that shows the change, measured in the page; ' +
      `${results.rounds} saves of each kind per setting, the kinds taking turns. "With the keys" is ` +
      '`restartFile = ["templates/*.html"]` and `reloadFile = ["static/**"]`; "all built" leaves them ' +
      'out, so every save is a build, a restart and a reload, as other tools treat every save.',
    '',
    '| save | with the keys (median / max) | all built (median / max) | page loads per save, with the keys |',
    '|---|---|---|---|',
  ];
  for (const [kind, label] of kinds) {
    const cell = (mode) =>
      `${fmt(m(mode, kind))} ms / ${fmt(Math.max(...results[mode].ms[kind]))} ms`;
    const loads = [...new Set(results.keys.reloads[kind])].sort().join(', ');
    lines.push(`| ${label} | ${cell('keys')} | ${cell('all')} | ${loads} |`);
  }
  const k = results.keys;
  lines.push(
    '',
    `With the keys the run built ${k.builds} times, restarted without a build ${k.restarts} times and ` +
      `swapped the stylesheet ${k.style_swaps} times; all built, it built ${results.all.builds} times.`,
    '',
    '![Save to screen by kind of file](bench/save-to-screen.png)',
    '',
    'Targets:',
    '',
  );
  const tRatio = m('keys', 'template') / m('keys', 'go');
  const css = m('keys', 'css');
  const cssLoads = Math.max(...k.reloads.css);
  lines.push(
    `- a template shows within 0.25× the Go file's time: ${fmt(m('keys', 'template'))} ms against ` +
      `${fmt(m('keys', 'go'))} ms, ${tRatio.toFixed(2)}× (${tRatio <= 0.25 ? 'met' : 'not met'})`,
    `- a stylesheet's new style applied within 50 ms (median), with no page load: ${fmt(css)} ms, ` +
      `${cssLoads} page load${cssLoads === 1 ? '' : 's'} at most (${css <= 50 && cssLoads === 0 ? 'met' : 'not met'})`,
    '<!-- save-to-screen:end -->',
  );
  return { text: lines.join('\n') + '\n', tRatio, css, cssLoads };
}

function writeSection(file, block) {
  const start = '<!-- save-to-screen:start -->';
  const end = '<!-- save-to-screen:end -->';
  let text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '# Benchmarks\n';
  const i = text.indexOf(start);
  const j = text.indexOf(end);
  if (i >= 0 && j > i) {
    text = text.slice(0, i) + block + text.slice(j + end.length + 1);
  } else {
    text = text.replace(/\n*$/, '\n\n') + block;
  }
  fs.writeFileSync(file, text);
}

function plot(results, dir) {
  const rows = ['kind keys all'];
  for (const [kind, label] of [['go', 'Go file'], ['template', 'template'], ['css', 'stylesheet']]) {
    rows.push(`"${label}" ${median(results.keys.ms[kind]).toFixed(1)} ${median(results.all.ms[kind]).toFixed(1)}`);
  }
  fs.writeFileSync(path.join(dir, 'save-to-screen.dat'), rows.join('\n') + '\n');
  fs.writeFileSync(
    path.join(dir, 'save-to-screen.gp'),
    [
      '# Generated by bench/save_to_screen.js: save to screen by kind of file.',
      "set terminal pngcairo size 800,420 font ',10'",
      "set output 'save-to-screen.png'",
      "set title 'Save to the new page in Chromium through the proxy (median)'",
      'set style data histograms',
      'set style fill solid 0.8 border -1',
      'set boxwidth 0.8',
      'set grid ytics',
      'set logscale y',
      "set ylabel 'ms'",
      'set key top right',
      "plot 'save-to-screen.dat' using 2:xtic(1) skip 1 linecolor rgb '#2ca02c' title 'restartFile and reloadFile', \\",
      "     '' using 3 skip 1 linecolor rgb '#7f7f7f' title 'every save built'",
      '',
    ].join('\n'),
  );
  execFileSync('gnuplot', ['save-to-screen.gp'], { cwd: dir });
}

async function main() {
  const rounds = quick ? 2 : 9;
  const results = {
    date: new Date().toISOString(),
    cores: os.cpus().length,
    load_before: os.loadavg()[0],
    go: execFileSync('go', ['version']).toString().trim(),
    rounds,
  };
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    results.keys = await measure(browser, true, rounds);
    results.all = await measure(browser, false, rounds);
  } finally {
    await browser.close();
  }
  const r = report(results);
  process.stdout.write(r.text);
  if (quick) {
    return;
  }
  const dir = path.join(docs, 'bench');
  fs.writeFileSync(path.join(dir, 'save-to-screen.json'), JSON.stringify(results, null, 2) + '\n');
  plot(results, dir);
  writeSection(path.join(docs, 'benchmarks.md'), r.text);
}

main().catch((e) => {
  console.error(`save_to_screen: ${e.message}`);
  process.exitCode = 1;
});

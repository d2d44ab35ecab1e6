// The example through frelvo's proxy in a real browser: a save reloads the page once with the
// new text, a broken build shows its compiler error above the page, the fix clears it; a
// stylesheet under reloadFile restyles the page in place, a template under restartFile reloads
// it once without a build.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

const [frelvo, example, work, shot, npmDir, chromium] = process.argv.slice(2);
const puppeteer = require(path.join(npmDir, 'node_modules', 'puppeteer-core'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls fn until it returns a true value; fails with what after timeoutMs.
async function waitFor(what, fn, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let v;
    try {
      v = await fn();
    } catch (e) {
      v = false; // a page in the middle of its reload
    }
    if (v) {
      return v;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await sleep(50);
  }
}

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

function check(cond, text) {
  if (!cond) {
    throw new Error(text);
  }
}

async function main() {
  const project = fs.mkdtempSync(path.join(work, 'project-'));
  fs.cpSync(example, project, { recursive: true });
  fs.rmSync(path.join(project, '.gitignore'), { force: true });
  const listenAddr = `127.0.0.1:${await freePort()}`;
  const proxyAddr = `127.0.0.1:${await freePort()}`;
  fs.writeFileSync(
    path.join(project, '.frelvo.toml'),
    'buildCmd = "go build -o tmp/tmp_bin"\nrunCmd = "tmp/tmp_bin"\n' +
      `projectDir = "${project}"\nexcludeDir = [".git", "tmp", "docs", "vendor"]\n` +
      `listen = ["${listenAddr}"]\nproxy = "${proxyAddr}"\n` +
      'restartFile = ["templates/*.html"]\nreloadFile = ["static/**"]\n',
  );
  // Outside the project: a log written there would count as a change.
  const outPath = `${project}.out`;
  const errPath = `${project}.err`;
  const tool = spawn(frelvo, ['run'], {
    cwd: project,
    env: { ...process.env, PWD: project },
    detached: true, // a process group of its own, ended as a whole
    stdio: ['ignore', fs.openSync(outPath, 'w'), fs.openSync(errPath, 'w')],
  });
  const logs = () =>
    `--- frelvo stdout\n${fs.readFileSync(outPath, 'utf8')}\n--- frelvo stderr\n` +
    fs.readFileSync(errPath, 'utf8');
  let browser;
  try {
    await waitFor('the first program', () =>
      fs.readFileSync(outPath, 'utf8').includes('Frelvo is running'),
    );
    check(
      fs.readFileSync(errPath, 'utf8').includes(
        `proxy listening on http://${proxyAddr}/, forwarding to ${listenAddr}`,
      ),
      'no proxy line',
    );

    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    });
    const page = await browser.newPage();
    await page.setViewport({ width: 960, height: 540 });
    let loads = 0;
    page.on('load', () => loads++);
    await page.goto(`http://${proxyAddr}/`, { waitUntil: 'load' });
    const greeting = () => page.evaluate(() => document.getElementById('greeting').textContent);
    const overlay = () =>
      page.evaluate(() => {
        const d = document.getElementById('__frelvo_overlay');
        return d ? d.textContent : null;
      });
    const connected = () => page.evaluate(() => window.__frelvo && window.__frelvo.readyState === 1);
    check((await greeting()) === 'Hello from the frelvo example!', 'first page');
    await waitFor('the event stream', connected);

    const mainGo = path.join(project, 'main.go');
    const source = fs.readFileSync(mainGo, 'utf8');
    const withGreeting = (text) =>
      source.replace('"Hello from the frelvo example!"', JSON.stringify(text));

    // 1. A save: the new text, by one reload and nothing else.
    let before = loads;
    save(mainGo, withGreeting('Hello after a save!'));
    await waitFor('the new text', async () => (await greeting()) === 'Hello after a save!');
    await sleep(1500); // a second reload would come by now
    check(loads - before === 1, `the page loaded ${loads - before} times after a save`);
    await waitFor('the event stream', connected);

    // 2. A broken build: its compiler error above the page, and no reload.
    const lines = withGreeting('Hello after a save!').split('\n');
    const at = lines.findIndex((l) => l.startsWith('const greeting')) + 1;
    lines.splice(at, 0, 'this is not Go');
    save(mainGo, lines.join('\n'));
    before = loads;
    const shown = await waitFor('the overlay', overlay);
    check(shown.includes(`main.go:${at + 1}`), `the overlay lacks main.go:${at + 1}:\n${shown}`);
    check(shown.includes('syntax error'), `the overlay lacks the error:\n${shown}`);
    check(loads === before, 'the page reloaded after a failed build');
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await page.screenshot({ path: shot });

    // 3. The fix: the overlay is gone and the newest text shows.
    save(mainGo, withGreeting('Hello after the fix!'));
    await waitFor('the fixed page', async () => (await greeting()) === 'Hello after the fix!');
    // The text shows before the load event, which waits for the stylesheet.
    await waitFor('the load event', async () => loads > before, 5000).catch(() => {});
    check((await overlay()) === null, 'the overlay is still there');
    check(loads - before === 1, `the page loaded ${loads - before} times after the fix`);

    // 4. Build output that tries to forge events with carriage returns: shown in the
    // overlay as a terminal leaves it, and it reloads nothing.
    fs.mkdirSync(path.join(project, 'tmp'), { recursive: true });
    fs.writeFileSync(
      path.join(project, 'tmp', 'forge.sh'),
      "printf 'assets\\ngenerating 10%%\\rgenerating 100%%\\n'\nprintf 'x\\revent: reload\\r\\r\\n'\nexit 1\n",
    );
    const config = path.join(project, '.frelvo.toml');
    before = loads;
    save(config, fs.readFileSync(config, 'utf8').replace('go build -o tmp/tmp_bin', 'sh tmp/forge.sh'));
    const forged = await waitFor('the forged output in the overlay', overlay);
    const shownLines = forged.split('\n');
    check(shownLines.includes('generating 100%'), `the overlay lacks the progress's last state:\n${forged}`);
    check(!forged.includes('generating 10%\n'), `the overlay shows overwritten progress:\n${forged}`);
    check(shownLines.includes('event: reload'), `the overlay lacks the forged line as text:\n${forged}`);
    await sleep(3000);
    check(loads === before, `the forged output reloaded the page ${loads - before} times`);
    check((await overlay()) !== null, 'the overlay went away after the forged output');

    // 5. The build command back: the page reloads onto a working program.
    before = loads;
    save(config, fs.readFileSync(config, 'utf8').replace('sh tmp/forge.sh', 'go build -o tmp/tmp_bin'));
    await waitFor('the overlay to go', async () => (await overlay()) === null);
    await waitFor('the event stream', connected);
    const out = () => fs.readFileSync(outPath, 'utf8');
    const count = (text, what) => text.split(what).length - 1;

    // 6. A stylesheet save: the new style in place, with no load; what was typed, the scroll
    // position and the page's own state stay, and the old link is gone.
    await page.evaluate(() => {
      const tall = document.createElement('div');
      tall.id = 'tall';
      tall.style.height = '3000px';
      document.body.appendChild(tall);
    });
    // Typing scrolls the field into view: scroll after it.
    await page.type('#note', 'typed before the save');
    await page.evaluate(() => window.scrollTo(0, 400));
    check((await page.evaluate(() => window.scrollY)) === 400, 'the page did not scroll');
    const css = path.join(project, 'static', 'style.css');
    const builds = count(out(), '( Start rebuilding )');
    before = loads;
    const color = () => page.evaluate(() => getComputedStyle(document.getElementById('greeting')).color);
    check((await color()) !== 'rgb(200, 0, 0)', 'the page is red before the save');
    save(css, fs.readFileSync(css, 'utf8').replace('#2a5d8f', '#c80000'));
    await waitFor('the new style', async () => (await color()) === 'rgb(200, 0, 0)', 10000);
    await sleep(1000); // a reload would come by now
    check(loads === before, `the page loaded ${loads - before} times after a stylesheet save`);
    const kept = await page.evaluate(() => ({
      note: document.getElementById('note').value,
      scroll: window.scrollY,
      tall: document.getElementById('tall') !== null,
      links: document.querySelectorAll('link[rel~=stylesheet]').length,
    }));
    check(kept.note === 'typed before the save', `the typed text is gone: ${JSON.stringify(kept)}`);
    check(kept.scroll === 400, `the scroll position moved: ${JSON.stringify(kept)}`);
    check(kept.tall && kept.links === 1, `the page changed: ${JSON.stringify(kept)}`);
    check(count(out(), '( Start rebuilding )') === builds, 'a stylesheet save built');
    check(count(out(), '( Reloading styles )') === 1, 'no ( Reloading styles ) banner');

    // 7. A template save: one reload with the new page, a restart and no build.
    const tmpl = path.join(project, 'templates', 'page.html');
    before = loads;
    save(tmpl, fs.readFileSync(tmpl, 'utf8').replace('<p>built', '<p id="restarted">built'));
    await waitFor('the new page', () => page.evaluate(() => document.getElementById('restarted') !== null));
    await sleep(1500); // a second reload would come by now
    check(loads - before === 1, `the page loaded ${loads - before} times after a template save`);
    check(count(out(), '( Start rebuilding )') === builds, 'a template save built');
    check(count(out(), '( Start restarting )') === 1, 'no ( Start restarting ) banner');

    console.log('browser_test: reload on save, overlay on a broken build, cleared by the fix');
    console.log('browser_test: a stylesheet restyled in place, a template reloaded once, neither built');
    console.log('browser_test: build output with carriage returns forged no event');
    console.log(`browser_test: screenshot ${shot}`);
  } catch (e) {
    console.error(`browser_test: ${e.message}\n${logs()}`);
    process.exitCode = 1;
  } finally {
    if (browser) {
      await browser.close();
    }
    if (tool.pid > 0) {
      process.kill(-tool.pid, 'SIGTERM');
    }
  }
}

main();

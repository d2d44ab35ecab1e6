// What the benchmarks that drive the example through the proxy in headless Chromium share:
// the example started under frelvo, the browser's launch, saves, waits and medians.
// Required by bench/proxy_bench.js and bench/save_to_screen.js; not a test.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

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

// Polls fn every everyMs until it gives a true value, which it returns; a
// throw counts as not yet (a page that is navigating, a program not yet up).
async function waitFor(what, fn, timeoutMs = 60000, everyMs = 5) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let v;
    try {
      v = await fn();
    } catch (e) {
      v = false;
    }
    if (v) {
      return v;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await sleep(everyMs);
  }
}

// What frelvo logs on standard output once it has started a program.
const startLine = 'Frelvo is running';

// The example copied into a fresh directory below work and started under frelvo, with the
// program held on one free address (listen) and the proxy on another; extraKeys are added to
// its .frelvo.toml. The tool leads a process group of its own, for stopExample.
async function startExample(frelvo, example, work, extraKeys = '') {
  const project = fs.mkdtempSync(path.join(work, 'project-'));
  fs.cpSync(example, project, { recursive: true });
  const direct = `127.0.0.1:${await freePort()}`;
  const proxied = `127.0.0.1:${await freePort()}`;
  fs.writeFileSync(
    path.join(project, '.frelvo.toml'),
    'buildCmd = "go build -o tmp/tmp_bin"\nrunCmd = "tmp/tmp_bin"\n' +
      `projectDir = "${project}"\nexcludeDir = [".git", "tmp"]\n` +
      `listen = ["${direct}"]\nproxy = "${proxied}"\n` +
      extraKeys,
  );
  const outLog = `${project}.out`;
  const tool = spawn(frelvo, ['run'], {
    cwd: project,
    env: { ...process.env, PWD: project },
    detached: true,
    stdio: ['ignore', fs.openSync(outLog, 'w'), fs.openSync(`${project}.err`, 'w')],
  });
  return { project, direct, proxied, outLog, tool };
}

function stopExample(run) {
  if (run.tool.pid > 0) {
    process.kill(-run.tool.pid, 'SIGTERM');
  }
}

function launchChromium(puppeteer, chromium) {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

module.exports = { sleep, median, save, freePort, waitFor, startLine, startExample, stopExample, launchChromium };

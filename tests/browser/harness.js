'use strict';
// What the browser scenarios share: "ok - ..." lines with a tally, waiting with a deadline, servers on
// a free port, Debian's Chromium, the real agent on 127.0.0.1:14100 started before a scenario and
// stopped after it, its settings file, and its windows on the X display.
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const AGENT_PORT = 14100;
const AGENT_URL = `http://127.0.0.1:${AGENT_PORT}`;
const CHROMIUM_PATHS = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'];

let failures = 0;
function report(ok, what, detail) {
  const shown = !ok && detail !== undefined ? ': ' + String(JSON.stringify(detail)).slice(0, 1000) : '';
  console.log(`${ok ? 'ok' : 'not ok'} - ${what}${shown}`);
  if (!ok) failures++;
  return ok;
}

function portAccepts(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function waitFor(condition, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (await condition()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Starts `server` on a free port of `host`; resolves to the port.
function listen(server, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

function chromiumPath() {
  return CHROMIUM_PATHS.find((p) => fs.existsSync(p));
}

// The value that follows `name` on the command line.
function argument(name, usage) {
  const index = process.argv.indexOf(name);
  if (index < 0 || !process.argv[index + 1]) throw new Error(`usage: ${usage}`);
  return process.argv[index + 1];
}

// Allows `origins` in the agent's per-user settings file under `configHome` (its XDG_CONFIG_HOME), as
// "Her zaman izin ver" would, keeping what the file holds. The agent reads the file at each request.
function allowOrigins(configHome, origins, extra = {}) {
  const file = path.join(configHome, 'varno-imza', 'settings.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const settings = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
  settings.allowedOrigins = [...new Set([...(settings.allowedOrigins || []), ...origins])];
  fs.writeFileSync(file, JSON.stringify({ ...settings, ...extra }, null, 2));
  return file;
}

function x11(command, args) {
  try {
    return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
}

// The viewable top-level window titled `title`, or undefined. Found by _NET_WM_NAME: GTK sets no
// WM_NAME for a title with "İ", and xdotool's search reads only that.
function windowTitled(title) {
  const ids = x11('xwininfo', ['-root', '-children']).match(/^\s+0x[0-9a-f]+/gm) || [];
  return ids.map((id) => id.trim()).find((id) =>
    x11('xprop', ['-id', id, '_NET_WM_NAME']).trim() === `_NET_WM_NAME(UTF8_STRING) = ${JSON.stringify(title)}` &&
    /IsViewable/.test(x11('xwininfo', ['-id', id])));
}

// Keys as the card holder presses them in that window (no window manager: the focus is given).
function pressKeys(window, ...keys) {
  x11('xdotool', ['windowfocus', '--sync', window]);
  for (const key of keys) x11('xdotool', ['key', key]);
}

// Runs `scenario({ work, configHome, atEnd })` against the agent at `agentPath`, started in a work
// folder of its own with the variables `environment(work)` gives, and always with a settings folder
// of its own (XDG_CONFIG_HOME, `configHome`; under `work` unless the environment names another): the
// user's own allowed sites never count. `atEnd` registers what to close afterwards (browsers,
// servers), last first. Then the agent is stopped, its log shown when a check failed, the folder
// removed, and the process ends with the tally as its status.
function runWithAgent(agentPath, environment, scenario) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varno-browser-test-'));
  const closers = [];
  let agent;
  const run = async () => {
    try {
      if (!report(!(await portAccepts(AGENT_PORT)), `port ${AGENT_PORT} is free before the test`)) return;
      const log = fs.openSync(path.join(work, 'agent.log'), 'w');
      const env = { XDG_CONFIG_HOME: path.join(work, 'config'), ...environment(work) };
      agent = spawn(agentPath, [], { stdio: ['ignore', log, log],
        env: { ...process.env, NO_AT_BRIDGE: '1', ...env } });
      if (!report(await waitFor(() => portAccepts(AGENT_PORT), 30000), 'the agent listens on 127.0.0.1:14100')) return;
      await scenario({ work, configHome: env.XDG_CONFIG_HOME, atEnd: (close) => closers.push(close) });
      report(agent.exitCode === null && agent.signalCode === null, 'the agent still runs',
        { code: agent.exitCode, signal: agent.signalCode });
    } finally {
      for (const close of closers.reverse()) await Promise.resolve().then(close).catch(() => {});
      if (agent && agent.exitCode === null && agent.signalCode === null) {
        const exited = new Promise((resolve) => agent.once('exit', resolve));
        agent.kill('SIGTERM');
        await exited;
      }
      if (failures > 0) {
        const log = path.join(work, 'agent.log');
        if (fs.existsSync(log)) console.log('--- agent.log\n' + fs.readFileSync(log, 'utf8').slice(-3000));
      }
      fs.rmSync(work, { recursive: true, force: true });
    }
  };
  run()
    .catch((e) => report(false, 'the scenario ran to its end', String((e && e.stack) || e)))
    .finally(() => {
      console.log(failures === 0 ? 'all passed' : `${failures} failed`);
      process.exit(failures > 0 ? 1 : 0);
    });
}

module.exports = {
  AGENT_URL, allowOrigins, argument, chromiumPath, listen, portAccepts, pressKeys, report, runWithAgent, waitFor, windowTitled,
};

// The window's figures, measured in one run beside a bare WebKitGTK window
// that shows one static page (build/bare_window):
//   - start-up: from exec to the first command answered by the page;
//   - memory: proportional set size of the program and all its processes
//     (UI, web, network), once the page has settled;
//   - 1,000 concurrent invoke calls from the page, timed in the page.
//
//   scripts/test-session.sh node bench/window_bench.mjs [build-dir] [runs]
//
// The program is started with TOLVANE_STARTUP_TRACE=1, which makes it write
// "[shell] first command answered" when it answers the page's first command.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const buildDir = path.resolve(process.argv[2] || 'build');
const runs = Number(process.argv[3] || 7);
process.env.TOLVANE_BIN = path.join(buildDir, 'tolvane');
const BARE = path.join(buildDir, 'bench', 'bare_window');
const { startDisplay, makeHome, programEnv, newAppIdSuffix, Program, waitFor } = await import(
  '../tests/e2e/support/harness.mjs'
);
const SETTLE_MS = 3000;

function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) || []));
  return all;
}

function pssKiB(pid) {
  let total = 0;
  for (const p of descendants(pid)) {
    try {
      const m = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

// Starts one process, times it to its first answered command, reads its
// memory once settled and ends it (with its whole process group).
async function measure(binary, env, marker) {
  const t0 = performance.now();
  const proc = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  await waitFor(() => out.includes(marker), `${path.basename(binary)} to answer`, 60000);
  const startup = performance.now() - t0;
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const pss = pssKiB(proc.pid);
  const ended = new Promise((r) => proc.once('exit', r));
  process.kill(-proc.pid, 'SIGTERM');
  await ended;
  return { startup, pss };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const display = await startDisplay();
const warmHome = makeHome();
const results = { bare: [], cold: [], warm: [] };
try {
  for (let i = 0; i < runs; i++) {
    const bareHome = makeHome();
    results.bare.push(await measure(BARE, programEnv(display.display, bareHome, ''), '[bare] first command answered'));
    bareHome.remove();
    const coldHome = makeHome();
    const coldEnv = programEnv(display.display, coldHome, newAppIdSuffix(), { TOLVANE_STARTUP_TRACE: '1' });
    results.cold.push(await measure(process.env.TOLVANE_BIN, coldEnv, '[shell] first command answered'));
    coldHome.remove();
    const warmEnv = programEnv(display.display, warmHome, newAppIdSuffix(), { TOLVANE_STARTUP_TRACE: '1' });
    results.warm.push(await measure(process.env.TOLVANE_BIN, warmEnv, '[shell] first command answered'));
  }

  // 1,000 calls at once from the page: a command of the shell's own
  // (take_shared_link, answered on the main thread) and a store command
  // (get_algo, a task that takes the database's lock for one query).
  const program = await Program.start({ display: display.display, home: makeHome() });
  const invokeMs = { take_shared_link: [], get_algo: [] };
  try {
    for (let i = 0; i < 10; i++) {
      for (const name of Object.keys(invokeMs)) {
        invokeMs[name].push(
          await program.executeAsync(
            `const t0 = performance.now();
             await Promise.all(Array.from({ length: 1000 }, () => window.tolvane.core.invoke(args[0], {})));
             return performance.now() - t0;`,
            name,
          ),
        );
      }
    }
  } finally {
    await program.close();
    program.home.remove();
  }

  const row = (name, rs) =>
    `${name.padEnd(34)} ${median(rs.map((r) => r.startup)).toFixed(0).padStart(6)} ms   ${(median(rs.map((r) => r.pss)) / 1024).toFixed(1).padStart(7)} MiB`;
  console.log(`\nstart-up to the first answered command, and memory (PSS, all processes), median of ${runs} runs`);
  console.log(row('bare WebKitGTK window', results.bare));
  console.log(row('tolvane, new data directory', results.cold));
  console.log(row('tolvane, existing data directory', results.warm));
  // Each run's programs start one right after the other, so the ratio within
  // a run is the steadier figure on a busy machine.
  const ratio = (rs) => median(rs.map((r, i) => r.startup / results.bare[i].startup)).toFixed(2);
  console.log(`start-up ratio to the bare window, median per run: ${ratio(results.cold)} (new data), ` +
              `${ratio(results.warm)} (existing data); goal <= 1.3`);
  for (const [name, ms] of Object.entries(invokeMs)) {
    console.log(`1,000 concurrent invoke calls of ${name}: median ${median(ms).toFixed(1)} ms, ` +
                `max ${Math.max(...ms).toFixed(1)} ms over ${ms.length} rounds; goal <= 100 ms`);
  }
} finally {
  warmHome.remove();
  await display.close();
}

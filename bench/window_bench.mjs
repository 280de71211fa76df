// The window's figures, measured in one run beside a bare WebKitGTK window
// that shows one static page (build/bare_window):
//   - start-up: from exec to the first command answered by the page;
//   - memory: proportional set size of the program and all its processes
//     (UI, web, network), once the page has settled;
//   - 1,000 concurrent invoke calls from the page, timed in the page;
//   - memory over a session on stores of 100,000 and 1,000,000 ratings (the
//     benchmarks' bulk-loaded stores, built by build/bench/tolvane_bench when
//     missing): after start, after the feed and a search, after 1,000
//     ratings saved through the page and after each 1,000 more (with the
//     feed again); then every store command of the page, each of which must
//     answer.
//
//   scripts/test-session.sh node bench/window_bench.mjs [build-dir] [runs] [sizes] [saves]
//
// The start-up is timed with a new data directory, with an existing one and
// with an existing one whose store holds the benchmarks' 100,000 ratings.
// runs 0 leaves out the start-up and invoke figures; sizes is a comma list
// of store sizes for the sessions (default 100000,1000000; 0 for none);
// saves is how many ratings each session saves, a multiple of 1,000 (default 2,000;
// several thousand show whether the memory levels off).
// The program is started with TOLVANE_STARTUP_TRACE=1, which makes it write
// "[shell] first command answered" when it answers the page's first command.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const buildDir = path.resolve(process.argv[2] || 'build');
const runs = Number(process.argv[3] ?? 7);
const sessionSizes = (process.argv[4] ?? '100000,1000000').split(',').map(Number).filter((n) => n > 0);
const totalSaves = Math.max(1000, Number(process.argv[5] ?? 2000));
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

// One process's proportional set size; 0 once it is gone.
function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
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
  const memory = memoryByKind(proc.pid, { own: path.basename(binary).slice(0, 15) });
  const ended = new Promise((r) => proc.once('exit', r));
  process.kill(-proc.pid, 'SIGTERM');
  await ended;
  return { startup, pss: memory.all, memory };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);

// The benchmarks' store of n ratings (tests/support/bulk_ratings.hpp: the
// local owner "Tolvane", a hub link, reviews with "Needle"), built by the
// benchmark program when missing.
function benchStore(n) {
  const store = path.join(buildDir, 'bench', 'bench-stores', `queries-v1-${n}`, 'store.kz');
  if (!fs.existsSync(path.join(path.dirname(store), '.complete'))) {
    console.log(`building the store of ${n} ratings ...`);
    execFileSync(path.join(buildDir, 'bench', 'tolvane_bench'), [`--benchmark_filter=^queries/config/${n}/store/`], {
      stdio: 'ignore',
    });
  }
  return store;
}

// The memory of the processes under `root` (`root` itself left out when
// `withRoot` is false): their total, and each kind (the window's own
// process, WebKit's web and network processes, anything else) apart.
function memoryByKind(root, { withRoot = true, own = 'tolvane' } = {}) {
  const byKind = { own: 0, web: 0, network: 0, other: 0 };
  for (const p of descendants(root)) {
    if (p === root && !withRoot) continue;
    let comm = '';
    try {
      comm = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch {}
    // comm holds the first 15 characters of the name.
    const kind = comm === own ? 'own' : comm === 'WebKitWebProces' ? 'web' : comm === 'WebKitNetworkPr' ? 'network' : 'other';
    byKind[kind] += pssKiB(p);
  }
  return { all: byKind.own + byKind.web + byKind.network + byKind.other, ...byKind };
}

// The program's processes under the WebDriver, without the driver.
const programMemory = (program) => memoryByKind(program.driver.proc.pid, { withRoot: false });

const byKindLine = (m) =>
  `${mib(m.all).padStart(7)} MiB all processes: ${mib(m.own).padStart(6)} the window's own, ` +
  `${mib(m.web).padStart(6)} web, ${mib(m.network).padStart(5)} network, ${mib(m.other).padStart(5)} other`;

const settle = () => new Promise((r) => setTimeout(r, SETTLE_MS));

// One session on a copy of the store of n ratings; the memory after each
// step, and each store command's answer (ok or its error) and time.
async function memorySession(n) {
  const home = makeHome();
  fs.mkdirSync(home.appData, { recursive: true });
  fs.copyFileSync(benchStore(n), path.join(home.appData, 'tolvane.db'));
  const steps = [];
  const commands = [];
  const program = await Program.start({ display: display.display, home });
  try {
    const step = async (name, work) => {
      const t0 = performance.now();
      if (work) await work();
      const ms = performance.now() - t0;
      await settle();
      steps.push({ name, ms, ...programMemory(program) });
    };
    const pageCall = (name, args) =>
      program.executeAsync(
        `const t0 = performance.now();
         try { await window.tolvane.core.invoke(args[0], args[1]); return { ok: true, ms: performance.now() - t0 }; }
         catch (e) { return { ok: false, error: String(e?.message ?? e), ms: performance.now() - t0 }; }`,
        name,
        args,
      );
    const mustAnswer = async (name, args) => {
      const r = await pageCall(name, args);
      if (!r.ok) throw new Error(`${name}: ${r.error}`);
    };
    // Saves `count` ratings one after the other through the page, as its
    // rating form does; 25 per script, well within the driver's script
    // timeout also at 1,000,000 ratings on a busy disk (a save waits for its
    // log to reach the disk: 100-300 ms there).
    const saveRatings = async (from, count) => {
      for (let start = from; start < from + count; start += 25) await saveSome(start, Math.min(25, from + count - start));
    };
    const saveSome = (from, count) =>
      program.executeAsync(
        `for (let i = args[0]; i < args[0] + args[1]; i++) {
           await window.tolvane.core.invoke('post_rating', { data: {
             id: 'Tolvane:saved' + i + '.example/page', enjoyment: 1 + (i % 10), time: 1700000000 + i,
             tags: ['bench'], post_text: null, handle: null, is_public: false, at_uri: null,
             review_text: i % 5 === 0 ? 'saved review ' + i : null, is_explicit_review: false } });
         }`,
        from,
        count,
      );
    const feedAndSearch = async () => {
      for (const [name, args] of [
        ['get_all_posts', { limit: 20 }], ['get_subscriptions', {}], ['get_blacklist', {}], ['get_watchlist', {}],
        ['get_algo', {}], ['search_reviews', { query: 'needle' }], ['get_next_hop', { url: 'hub.example/item' }],
        ['get_posts_by_url', { url: 'hub.example/item' }],
      ]) {
        await mustAnswer(name, args);
      }
    };

    await step('after start');
    await step('after the feed and a search', feedAndSearch);
    await step('after 1,000 ratings saved', () => saveRatings(0, 1000));
    // The soak: a thousand more at each step, to see the total level off.
    for (let saved = 1000; saved < totalSaves; saved += 1000) {
      await step(`after ${(saved + 1000).toLocaleString('en')} saved and the feed again`, async () => {
        await saveRatings(saved, 1000);
        await feedAndSearch();
      });
    }

    // Every store command of the page, each of which must answer.
    for (const [name, args] of [
      ['get_all_ratings', {}],
      ['get_all_posts', { limit: 20 }],
      ['get_all_posts', { limit: 5000 }],
      ['get_posts_by_did', { did: 'Tolvane' }],
      ['get_posts_by_did', { did: 'did:plc:p500' }],
      ['get_posts_by_url', { url: 'hub.example/item' }],
      ['get_next_hop', { url: 'hub.example/item' }],
      ['get_chronological_ratings', { ratingId: 'Tolvane:saved500.example/page', maxEarlier: 10, maxLater: 10 }],
      ['search_reviews', { query: 'needle' }],
      ['search_reviews', { query: '' }],
      ['get_subscriptions', {}],
      ['subscribe_to_did', { did: 'did:plc:bench-sub', label: 'bench' }],
      ['unsubscribe_did', { did: 'did:plc:bench-sub' }],
      ['delete_rating', { ratingId: 'Tolvane:saved500.example/page' }],
      ['save_algo', { code: '// bench' }],
      ['get_algo', {}],
      ['save_blacklist', { words: 'bench' }],
      ['get_blacklist', {}],
      ['save_watchlist', { words: 'bench' }],
      ['get_watchlist', {}],
    ]) {
      commands.push({ name: `${name} ${JSON.stringify(args)}`, ...(await pageCall(name, args)) });
    }
    steps.push({ name: 'after every command', ms: 0, ...programMemory(program) });
  } finally {
    await program.close();
    home.remove();
  }
  return { steps, commands };
}

function loadLine() {
  const [one, five, fifteen] = os.loadavg();
  return `machine load (1/5/15 min): ${one.toFixed(1)} / ${five.toFixed(1)} / ${fifteen.toFixed(1)} on ${os.cpus().length} cores`;
}

const display = await startDisplay();
const warmHome = makeHome();
const storeHome = makeHome();
const results = { bare: [], cold: [], warm: [], store: [] };
try {
  console.log(loadLine());
  if (runs > 0) {
    fs.mkdirSync(storeHome.appData, { recursive: true });
    fs.copyFileSync(benchStore(100000), path.join(storeHome.appData, 'tolvane.db'));
  }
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
    const storeEnv = programEnv(display.display, storeHome, newAppIdSuffix(), { TOLVANE_STARTUP_TRACE: '1' });
    results.store.push(await measure(process.env.TOLVANE_BIN, storeEnv, '[shell] first command answered'));
  }

  if (runs > 0) {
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
  console.log(row('tolvane, store of 100,000 ratings', results.store));
  // Each run's programs start one right after the other, so the ratio within
  // a run is the steadier figure on a busy machine.
  const ratio = (rs) => median(rs.map((r, i) => r.startup / results.bare[i].startup)).toFixed(2);
  console.log(`start-up ratio to the bare window, median per run: ${ratio(results.cold)} (new data), ` +
              `${ratio(results.warm)} (existing data); goal <= 1.1; ${ratio(results.store)} (100,000 ratings)`);
  for (const [name, ms] of Object.entries(invokeMs)) {
    console.log(`1,000 concurrent invoke calls of ${name}: median ${median(ms).toFixed(1)} ms, ` +
                `max ${Math.max(...ms).toFixed(1)} ms over ${ms.length} rounds; goal <= 100 ms`);
  }
  }

  for (const n of sessionSizes) {
    benchStore(n);
    const bareHome = makeHome();
    const bare = await measure(BARE, programEnv(display.display, bareHome, ''), '[bare] first command answered');
    bareHome.remove();
    const { steps, commands } = await memorySession(n);
    console.log(`\nmemory (PSS) over a session on a store of ${n.toLocaleString('en')} ratings; ${loadLine()}`);
    console.log(`${'bare WebKitGTK window, same run'.padEnd(40)} ${byKindLine(bare.memory)}`);
    for (const s of steps) {
      console.log(`${s.name.padEnd(40)} ${byKindLine(s)}` + (s.ms ? `   (step ${(s.ms / 1000).toFixed(1)} s)` : ''));
    }
    if (n === 100000) {
      // The session of the goal ends with the first 1,000 saved; the steps
      // after it show whether the memory stays within the bound.
      const verdict = (s) => `${mib(s.all)} MiB ${s.all / 1024 <= 400 ? 'met' : 'NOT met'}`;
      const session = steps.find((s) => s.name === 'after 1,000 ratings saved');
      console.log(`goal: <= 400 MiB in all processes after start, feed, search and 1,000 saved: ${verdict(session)}; ` +
                  `after the soak and every command: ${verdict(steps[steps.length - 1])}`);
    }
    const failed = commands.filter((c) => !c.ok);
    for (const c of commands) {
      console.log(`  ${c.ok ? 'ok    ' : 'FAILED'} ${c.ms.toFixed(0).padStart(6)} ms  ${c.name}${c.ok ? '' : `: ${c.error}`}`);
    }
    console.log(`every store command answered: ${failed.length === 0 ? 'yes' : `NO (${failed.length} failed)`}`);
    if (failed.length) process.exitCode = 1;
  }
} finally {
  warmHome.remove();
  storeHome.remove();
  await display.close();
}

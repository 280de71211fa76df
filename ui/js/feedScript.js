// Runs the user's feed script, or "Balanced Mix" while none is saved.
//
// The script runs on the page's only script thread, so one that never
// returns (an endless loop) freezes the whole window, and since the feed runs
// at every start, it would freeze every start after it. A mark in local
// storage is set while a saved script runs and cleared when it settles; a
// start that finds the mark still there knows the last run never finished and
// does not run the saved script in its first feed, so the algo tab stays
// reachable to replace it. The next refresh runs the script again.
import { invoke } from './services.js';
import { createFeedApi } from './feedApi.js';
import { balancedMix } from './balancedMix.js';

export const RUNNING_MARK_KEY = 'feed:script_running';
export const INTERRUPTED_TEXT =
  'Your saved feed script did not finish the last time it ran, so this start did not run it. ' +
  'Change it in the algo tab and save it, then refresh.';

const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;

function setRunningMark(on) {
  try {
    if (on) localStorage.setItem(RUNNING_MARK_KEY, '1');
    else localStorage.removeItem(RUNNING_MARK_KEY);
  } catch (err) {
    console.warn('[feed] could not keep the script mark', err);
  }
}

// Whether the last saved script the page ran never settled; reading clears
// the mark, so only one run is skipped.
export function takeInterruptedMark() {
  let found = false;
  try {
    found = localStorage.getItem(RUNNING_MARK_KEY) !== null;
  } catch {
    return false;
  }
  if (found) setRunningMark(false);
  return found;
}

async function savedScript() {
  try {
    return (await invoke('get_algo')) ?? '';
  } catch (err) {
    console.error('Using default algo', err);
    return '';
  }
}

// Resolves with what the script returned; rejects with a syntax error, an
// error the script threw, or a failed command's text.
export async function runFeedScript(app, { skipSaved = false } = {}) {
  const api = createFeedApi(app);
  const code = await savedScript();
  if (!code) return balancedMix(api);
  if (skipSaved) throw new Error(INTERRUPTED_TEXT);
  const script = new AsyncFunction('api', code);
  setRunningMark(true);
  try {
    return await script(api);
  } finally {
    setRunningMark(false);
  }
}

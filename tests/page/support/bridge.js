// The stand-in for the shell's script bridge: records every call and answers
// from fixtures. Runs in the page (through addInitScript) before its scripts.
//
// A fixture is { value }, { error } (the plain error text), { hang: true }
// (held until the test settles it), { sequence: [fixture, ...] } (one per
// call, the last one repeating) or { byArg: key, answers: { value-of-key:
// fixture } } (chosen by one argument). A command without fixture answers null.
function installBridge(fixtures) {
  const state = {
    fixtures,
    calls: [],
    pending: [],
    listeners: {},
    opened: [],
    copied: [],
    clipboardFails: false,
  };

  function pick(name, args) {
    let fixture = state.fixtures[name];
    if (fixture && fixture.byArg) fixture = fixture.answers[args?.[fixture.byArg]];
    if (fixture && Array.isArray(fixture.sequence)) {
      return fixture.sequence.length > 1 ? fixture.sequence.shift() : fixture.sequence[0];
    }
    return fixture;
  }

  function answer(name, args) {
    const fixture = pick(name, args);
    if (fixture === undefined) return Promise.resolve(null);
    if (fixture.hang) {
      return new Promise((resolve, reject) => state.pending.push({ name, args, resolve, reject }));
    }
    if ('error' in fixture) return Promise.reject(fixture.error);
    return Promise.resolve(structuredClone(fixture.value));
  }

  state.emit = (name, payload) => {
    for (const handler of state.listeners[name] ?? []) handler({ event: name, payload });
  };

  // Answers the oldest held call of that name, or the newest one.
  state.settle = (name, outcome, newest = false) => {
    const at = newest ? state.pending.findLastIndex((p) => p.name === name) : state.pending.findIndex((p) => p.name === name);
    if (at < 0) throw new Error(`no held call of ${name}`);
    const [held] = state.pending.splice(at, 1);
    if ('error' in outcome) held.reject(outcome.error);
    else held.resolve(structuredClone(outcome.value));
  };

  state.callsOf = (name) => state.calls.filter((c) => c.name === name);

  window.__bridge = state;
  window.tolvane = {
    core: {
      invoke(name, args) {
        state.calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        return answer(name, args);
      },
    },
    event: {
      listen(name, handler) {
        (state.listeners[name] ??= []).push(handler);
        return Promise.resolve(() => {
          state.listeners[name] = state.listeners[name].filter((h) => h !== handler);
        });
      },
    },
    opener: {
      openUrl(url) {
        state.opened.push(url);
        return Promise.resolve();
      },
    },
    clipboardManager: {
      writeText(text) {
        if (state.clipboardFails) return Promise.reject('clipboard unavailable');
        state.copied.push(text);
        return Promise.resolve();
      },
    },
  };
}

module.exports = { installBridge };

// Runs in the page before its own script: a stand-in for the shell's bridge.
// It records every invocation (kept in sessionStorage so a reload keeps the
// record), answers from a table of replies and fires events on demand.
// A reply spec is {value}, {fail: "text"}, {pending: true} or a list of specs
// used one after another (the last one repeats).
(table) => {
  const KEY_CALLS = "qm-stub-calls";
  const KEY_OVERRIDES = "qm-stub-overrides";
  const KEY_COUNTS = "qm-stub-counts";
  const load = (key, fallback) => JSON.parse(sessionStorage.getItem(key) || fallback);
  const calls = load(KEY_CALLS, "[]");
  const overrides = load(KEY_OVERRIDES, "{}");
  const counts = load(KEY_COUNTS, "{}");
  const callbacks = new Map();
  const subscriptions = new Map();
  const pending = [];
  let nextCallback = 1;
  let nextSubscription = 100;

  const save = () => {
    sessionStorage.setItem(KEY_CALLS, JSON.stringify(calls));
    sessionStorage.setItem(KEY_OVERRIDES, JSON.stringify(overrides));
    sessionStorage.setItem(KEY_COUNTS, JSON.stringify(counts));
  };

  function specFor(command) {
    const spec = Object.hasOwn(overrides, command) ? overrides[command] : table[command];
    if (!Array.isArray(spec)) return spec;
    const n = counts[command] || 0;
    counts[command] = n + 1;
    return spec[Math.min(n, spec.length - 1)];
  }

  function answer(command, args) {
    if (command === "shell:event|listen") {
      const id = nextSubscription++;
      subscriptions.set(id, { event: args.event, handler: args.handler });
      return Promise.resolve(id);
    }
    if (command === "shell:event|unlisten") {
      subscriptions.delete(args.id);
      return Promise.resolve(null);
    }
    const spec = specFor(command);
    if (spec === undefined) return Promise.reject("stub: no reply for " + command);
    if (Object.hasOwn(spec, "fail")) return Promise.reject(spec.fail);
    if (spec.pending) {
      return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    }
    return Promise.resolve(structuredClone(spec.value));
  }

  window.__QM_SHELL__ = {
    invoke(command, args) {
      calls.push({ command, args: structuredClone(args ?? {}) });
      const reply = answer(command, args ?? {});
      save();
      return reply;
    },
    registerCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };

  window.__stub = {
    calls: () => structuredClone(calls),
    clearCalls: () => {
      calls.length = 0;
      save();
    },
    set: (command, spec) => {
      overrides[command] = spec;
      delete counts[command];
      save();
    },
    pendingCount: (command) => pending.filter((p) => p.command === command).length,
    // Settles the oldest pending call of the command.
    settle: (command, outcome) => {
      const i = pending.findIndex((p) => p.command === command);
      if (i < 0) throw new Error("no pending " + command);
      const [p] = pending.splice(i, 1);
      if (Object.hasOwn(outcome, "fail")) p.reject(outcome.fail);
      else p.resolve(outcome.value);
    },
    emit: (event, payload) => {
      let delivered = 0;
      for (const [id, sub] of subscriptions) {
        if (sub.event !== event) continue;
        callbacks.get(sub.handler)?.({ event, id, payload });
        delivered++;
      }
      return delivered;
    },
    subscribed: () => [...subscriptions.values()].map((s) => s.event),
  };
}

// Reads a settings file before and after a rewrite with other YAML readers
// (PyYAML through pyyaml_reader.py) and prints one line per reader: "NAME ok", or what differs. The entries
// the client owns are taken out of the later file first, and so are the
// mappings it had to create for them.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import jsyaml from 'js-yaml';
import YAML from 'yaml';

// Tags of the settings' own (local or tag: URIs) are kept as a tag and the value.
const customTags = ['!', 'tag:'].flatMap((prefix) =>
  ['scalar', 'sequence', 'mapping'].map(
    (kind) => new jsyaml.Type(prefix, { kind, multi: true, construct: (value, tag) => ({ tag, value }) }),
  ),
);
const jsSchema = jsyaml.DEFAULT_SCHEMA.extend(customTags);
const yamlOptions = { mapAsMap: true, intAsBigInt: true, uniqueKeys: true, logLevel: 'error' };

const readers = {
  'js-yaml': (text) => jsyaml.load(text, { schema: jsSchema }),
  'yaml-1.2': (text) => YAML.parse(text, { ...yamlOptions, version: '1.2' }),
  'yaml-1.1': (text) => YAML.parse(text, { ...yamlOptions, version: '1.1', merge: true }),
};

// A plain, comparable form: type and value of every node, keys in order.
function canon(v, path = []) {
  if (v === null || v === undefined) return ['null'];
  if (typeof v === 'bigint') return ['int', v.toString()];
  if (typeof v === 'number') return [Number.isInteger(v) ? 'number' : 'float', String(v)];
  if (typeof v === 'boolean') return ['bool', v];
  if (typeof v === 'string') return ['str', v];
  if (v instanceof Date) return ['date', Number.isNaN(v.getTime()) ? 'invalid' : v.toISOString()];
  if (v instanceof Uint8Array) return ['bytes', Buffer.from(v).toString('base64')];
  if (path.includes(v)) return ['cycle', path.length - path.indexOf(v)];
  const inner = [...path, v];
  if (Array.isArray(v)) return ['seq', v.map((x) => canon(x, inner))];
  if (v instanceof Set) return ['set', [...v].map((x) => canon(x, inner))];
  if (v instanceof Map) return ['map', [...v].map(([k, x]) => [canon(k, inner), canon(x, inner)])];
  return ['map', Object.entries(v).map(([k, x]) => [['str', k], canon(x, inner)])];
}

function get(m, k) {
  return m instanceof Map ? m.get(k) : m?.[k];
}
function has(m, k) {
  return m instanceof Map ? m.has(k) : m !== null && typeof m === 'object' && Object.hasOwn(m, k);
}
function del(m, k) {
  if (m instanceof Map) m.delete(k);
  else if (m !== null && typeof m === 'object') delete m[k];
}

function strip(after, before) {
  del(after, 'agent-default-model');
  const llm = get(after, 'llm-pi-ai');
  del(get(llm, 'providers'), 'nuvet-relay');
  if (!has(get(before, 'llm-pi-ai'), 'providers')) del(llm, 'providers');
  if (!has(before, 'llm-pi-ai')) del(after, 'llm-pi-ai');
  // Owned keys the earlier file had are gone from both sides.
  if (has(before, 'agent-default-model')) del(before, 'agent-default-model');
  del(get(get(before, 'llm-pi-ai'), 'providers'), 'nuvet-relay');
}

const [beforeFile, afterFile] = process.argv.slice(2);
const beforeText = readFileSync(beforeFile, 'utf8');
const afterText = readFileSync(afterFile, 'utf8');
for (const [name, read] of Object.entries(readers)) {
  let before, after;
  try {
    before = read(beforeText);
  } catch (e) {
    console.log(`${name} unreadable-before ${JSON.stringify(String(e.message).split('\n')[0])}`);
    continue;
  }
  try {
    after = read(afterText);
  } catch (e) {
    console.log(`${name} unreadable-after ${JSON.stringify(String(e.message).split('\n')[0])}`);
    continue;
  }
  strip(after, before);
  const a = JSON.stringify(canon(before));
  const b = JSON.stringify(canon(after));
  console.log(a === b ? `${name} ok` : `${name} differs ${a} ${b}`);
}
process.stdout.write(
  execFileSync('python3', [new URL('pyyaml_reader.py', import.meta.url).pathname, beforeFile, afterFile], {
    encoding: 'utf8',
  }),
);

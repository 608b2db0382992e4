#!/usr/bin/env python3
"""Reads a settings file before and after a rewrite with PyYAML (YAML 1.1,
its safe loader) and prints one line as readers.mjs does: "pyyaml ok", or
what differs. The same entries are taken out first."""
import json
import sys

import yaml


class Loader(yaml.SafeLoader):
    pass


# Every node becomes a plain, comparable form: kind and value, keys in order,
# so keys of any kind (lists among them) can be read.
def construct_map(loader, node):
    loader.flatten_mapping(node)  # merge keys, as a YAML 1.1 reader does
    return ['map', [[loader.construct_object(k, deep=True), loader.construct_object(v, deep=True)] for k, v in node.value]]


def construct_seq(loader, node):
    return ['seq', [loader.construct_object(c, deep=True) for c in node.value]]


def typed(kind, base):
    def construct(loader, node):
        value = base(loader, node)
        return [kind, value if kind in ('str', 'bool') else repr(value) if kind == 'float' else str(value)]
    return construct


Loader.add_constructor('tag:yaml.org,2002:map', construct_map)
Loader.add_constructor('tag:yaml.org,2002:omap', construct_seq)
Loader.add_constructor('tag:yaml.org,2002:seq', construct_seq)
Loader.add_constructor('tag:yaml.org,2002:set', construct_map)
for tag, kind, base in [
    ('str', 'str', yaml.SafeLoader.construct_yaml_str),
    ('int', 'int', yaml.SafeLoader.construct_yaml_int),
    ('float', 'float', yaml.SafeLoader.construct_yaml_float),
    ('bool', 'bool', yaml.SafeLoader.construct_yaml_bool),
    ('timestamp', 'date', yaml.SafeLoader.construct_yaml_timestamp),
    ('binary', 'bytes', yaml.SafeLoader.construct_yaml_binary),
]:
    Loader.add_constructor('tag:yaml.org,2002:' + tag, typed(kind, base))
Loader.add_constructor('tag:yaml.org,2002:null', lambda loader, node: ['null'])


# Tags of the settings' own (local or tag: URIs) are kept as a tag and the value.
def construct_tagged(loader, suffix, node):
    if isinstance(node, yaml.ScalarNode):
        value = loader.construct_scalar(node)
    elif isinstance(node, yaml.SequenceNode):
        value = construct_seq(loader, node)
    else:
        value = construct_map(loader, node)
    return ['tagged', node.tag, value]


Loader.add_multi_constructor('!', construct_tagged)
Loader.add_multi_constructor('tag:', construct_tagged)


def pairs(m):
    return m[1] if isinstance(m, list) and m and m[0] == 'map' else None


def find(m, key):
    for k, v in pairs(m) or []:
        if k == ['str', key]:
            return v
    return None


def delete(m, key):
    p = pairs(m)
    if p is not None:
        p[:] = [kv for kv in p if kv[0] != ['str', key]]


def strip(after, before):
    delete(after, 'agent-default-model')
    llm = find(after, 'llm-pi-ai')
    delete(find(llm, 'providers'), 'nuvet-relay')
    if find(find(before, 'llm-pi-ai'), 'providers') is None:
        delete(llm, 'providers')
    if find(before, 'llm-pi-ai') is None:
        delete(after, 'llm-pi-ai')
    delete(before, 'agent-default-model')
    delete(find(find(before, 'llm-pi-ai'), 'providers'), 'nuvet-relay')


def read(path):
    with open(path, encoding='utf-8') as f:
        return yaml.load(f.read(), Loader=Loader)


def main():
    before_file, after_file = sys.argv[1:3]
    try:
        before = read(before_file)
    except Exception as e:  # noqa: BLE001 - any failure is a reader's verdict
        print('pyyaml unreadable-before ' + json.dumps(str(e).split('\n')[0]))
        return
    try:
        after = read(after_file)
    except Exception as e:  # noqa: BLE001
        print('pyyaml unreadable-after ' + json.dumps(str(e).split('\n')[0]))
        return
    strip(after, before)
    a = json.dumps(before, ensure_ascii=False)
    b = json.dumps(after, ensure_ascii=False)
    print('pyyaml ok' if a == b else 'pyyaml differs ' + a + ' ' + b)


sys.setrecursionlimit(10000)
main()

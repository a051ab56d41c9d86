#!/usr/bin/env python3
"""Writes the reach table of scripts/fuzz-coverage: for every file of
fuzz/readers.txt whether a target runs it, how many of its reading and
checking functions ran and how many of those ran at least a quarter of their
own code (their code regions), its functions and lines run, and which
targets reach it; then every reading and checking function that no target
runs, and every one that runs less than a quarter of its own code (refused
at its first lines, its record never read through), apart from those
fuzz/not_reached.txt names with the reason no target can run or search them.

    fuzz/reach_table.py <checkout> <report folder> [--complete]

The report folder holds what scripts/fuzz-coverage left there (all.json,
targets/*.json). With --complete (every target was replayed) it fails when
a reading or checking function neither ran nor is named in
fuzz/not_reached.txt, when one ran less than a quarter of its own code and
is not named there either, or when that list names one that now runs at
least a quarter of its code or no longer exists."""

import glob
import json
import os
import re
import subprocess
import sys
from fractions import Fraction

src, out = sys.argv[1], sys.argv[2]
complete = '--complete' in sys.argv[3:]
# A function that runs less than this share of its own code regions is
# reached, not searched: its inputs stop at its first refusals.
SEARCHED = Fraction(1, 4)


def rel(path):
    return os.path.relpath(os.path.realpath(path), src)


def files_of(path):
    with open(path) as f:
        data = json.load(f)
    return {rel(e['filename']): e['summary'] for e in data['data'][0]['files']}


def listed(name):
    with open(os.path.join(src, 'fuzz', name)) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                yield line


readers = list(listed('readers.txt'))
# "<file> <function>: <why no target can run it>": the function by its own
# name (without namespaces, template arguments or parameters), or by a part
# of its full name that singles out some instances of it.
explained = {}
for line in listed('not_reached.txt'):
    where, _, why = line.partition(': ')
    file, function = where.split(None, 1)
    explained[(file, function.strip())] = why.strip()

every = files_of(os.path.join(out, 'all.json'))
if not every:
    sys.exit('fuzz-coverage: no source file of this checkout is left after the filter; '
             'the replay measured nothing')

# A reading or checking function is one whose own name says it reads, parses,
# checks, loads, opens, verifies, validates, decodes, accepts or requires
# something. Every instance of a function (a template, an inline function in
# several targets) counts as run when any of them ran.
with open(os.path.join(out, 'all.json')) as f:
    functions = json.load(f)['data'][0]['functions']


def symbol(raw):
    # A function of internal linkage is named "<file>:<symbol>".
    return raw.split(':', 1)[1] if not raw.startswith('_Z') and ':' in raw else raw


symbols = sorted({symbol(fn['name']) for fn in functions})
names = subprocess.run(['llvm-cxxfilt-16'], input='\n'.join(symbols) + '\n', capture_output=True, text=True,
                       check=True).stdout.split('\n')
demangled = dict(zip(symbols, names))
reading = re.compile(r'^(read|parse|check|load|open|verify|validate|decode|accept|require)(_|$)')


def short_name(name):
    """The function's qualified name without return type, template arguments
    or parameters: "std::expected<A, B> ns::(anonymous namespace)::read_x<C>(D)"
    is "ns::read_x"."""
    name = name.replace('(anonymous namespace)::', '').replace('[abi:cxx11]', '')
    while re.search(r'<[^<>]*>', name):
        name = re.sub(r'<[^<>]*>', '', name)
    name = name.split('(', 1)[0]
    return name.rsplit(' ', 1)[-1].strip()


def own_name(name):
    return short_name(name).rsplit('::', 1)[-1]


def plain(name):
    return name.replace('(anonymous namespace)::', '').replace('quillmarsh::', '')


def explanation(file, name):
    # A part of the full name counts only as a whole: the entry of
    # load_x does not also name load_x_for.
    for key in explained:
        part = r'(?<![\w])' + re.escape(key[1]) + r'(?![\w])'
        if key[0] == file and (key[1] == own_name(name) or re.search(part, plain(name))):
            return key
    return None


checks = {}
# Per function, its code regions (where they are) and whether each ran; the
# instances of one function (the same name in several targets) add theirs
# together.
regions = {}
for fn in functions:
    if not fn.get('filenames'):
        continue
    file = rel(fn['filenames'][0])
    name = demangled.get(symbol(fn['name']), fn['name'])
    # A lambda or a local class runs only inside its function, which is
    # counted itself.
    if re.search(r"\)::|'lambda", name.replace('(anonymous namespace)::', '')) or not reading.match(own_name(name)):
        continue
    entry = checks.setdefault(file, {})
    entry[name] = entry.get(name, False) or fn['count'] > 0
    # A region: line and column of its start and end, its count, its file's
    # index in the function's files, the expanded file, and its kind (0 is
    # code; expansions, skipped and gap regions are not code of their own).
    own = regions.setdefault((file, name), {})
    for r in fn.get('regions', []):
        if len(r) < 8 or r[7] != 0:
            continue
        where = (fn['filenames'][r[5]] if r[5] < len(fn['filenames']) else r[5], r[0], r[1], r[2], r[3])
        own[where] = own.get(where, False) or r[4] > 0


def region_share(file, name):
    own = regions.get((file, name), {})
    return sum(1 for v in own.values() if v), len(own)


def searched(file, name):
    run, count = region_share(file, name)
    return count == 0 or Fraction(run, count) >= SEARCHED

by_target = {}
for path in sorted(glob.glob(os.path.join(out, 'targets', '*.json'))):
    name = os.path.splitext(os.path.basename(path))[0]
    for file, summary in files_of(path).items():
        if summary['functions']['covered'] > 0:
            by_target.setdefault(file, []).append(name)

rows, missed, never, excused = [], 0, [], []
shallow, excused_shallow = [], []
all_checks = run_checks = searched_checks = 0
used = set()
for file in readers:
    s = every.get(file)
    fn = s['functions'] if s else {'covered': 0, 'count': 0}
    ln = s['lines'] if s else {'covered': 0, 'count': 0}
    reached = fn['covered'] > 0
    missed += not reached
    targets = by_target.get(file, [])
    own = checks.get(file, {})
    ran = sum(1 for v in own.values() if v)
    deep = sum(1 for name, v in own.items() if v and searched(file, name))
    all_checks += len(own)
    run_checks += ran
    searched_checks += deep
    for name, v in sorted(own.items()):
        key = explanation(file, name)
        if key:
            used.add(key)
            if not v:
                excused.append((file, name, explained[key]))
            elif not searched(file, name):
                excused_shallow.append((file, name, explained[key]))
            continue
        if not v:
            never.append((file, name))
        elif not searched(file, name):
            shallow.append((file, name))
    rows.append('| `%s` | %s | %d/%d | %d/%d | %d/%d | %d/%d | %s |' % (
        file, 'yes' if reached else '**no**', ran, len(own), deep, ran, fn['covered'], fn['count'], ln['covered'],
        ln['count'], ', '.join(targets) if targets else ('not linked into any target' if not s else '')))

table = ['| reader | reached | reading and checking functions run | of those, a quarter of their own code run '
         '| functions run | lines run | targets |',
         '|---|---|---|---|---|---|---|'] + rows
table.append('')
table.append('%d of %d readers reached by a target; %d of %d of their reading and checking functions run; '
             'of the %d that do not, %d no target can run (each with its reason below). '
             '%d of the %d that run run at least a quarter of their own code regions; of the %d that run less, '
             '%d are named with the reason below.' % (
                 len(readers) - missed, len(readers), run_checks, all_checks, all_checks - run_checks, len(excused),
                 searched_checks, run_checks, run_checks - searched_checks, len(excused_shallow)))


def shown(name):
    name = plain(name)
    return name if len(name) <= 240 else name[:240] + '…'


def shares(file, name):
    run, count = region_share(file, name)
    return '%d/%d regions' % (run, count)


if never:
    table += ['', '## Reading and checking functions no target runs', '']
    table += ['- `%s`: `%s`' % (file, shown(name)) for file, name in never]
if shallow:
    table += ['', '## Reading and checking functions that run less than a quarter of their own code', '']
    table += ['- `%s`: `%s`: %s' % (file, shown(name), shares(file, name)) for file, name in shallow]
if excused:
    table += ['', '## Reading and checking functions no target can run', '']
    table += ['- `%s`: `%s`: %s' % (file, shown(name), why) for file, name, why in excused]
if excused_shallow:
    table += ['', '## Reading and checking functions no target can search past a quarter of their code', '']
    table += ['- `%s`: `%s`: %s: %s' % (file, shown(name), shares(file, name), why)
              for file, name, why in excused_shallow]
stale = []
for key in sorted(explained):
    own = checks.get(key[0], {})
    if key not in used:
        stale.append('%s %s: no such reading or checking function in a listed reader' % key)
    elif any(v and searched(key[0], n) for n, v in own.items() if explanation(key[0], n) == key):
        stale.append('%s %s: it runs at least a quarter of its own code now' % key)
if stale:
    table += ['', '## Stale entries of fuzz/not_reached.txt', '']
    table += ['- ' + line for line in stale]
with open(os.path.join(out, 'readers.md'), 'w') as f:
    f.write('\n'.join(table) + '\n')
print('\n'.join(table))
if complete and (never or shallow or stale or missed):
    sys.exit('fuzz-coverage: %d readers not reached, %d reading or checking functions not run and not explained, '
             '%d run less than a quarter of their own code and are not explained, '
             '%d stale entries in fuzz/not_reached.txt' % (missed, len(never), len(shallow), len(stale)))

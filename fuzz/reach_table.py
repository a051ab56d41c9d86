#!/usr/bin/env python3
"""Writes the reach table of scripts/fuzz-coverage: for every file of
fuzz/readers.txt whether a target runs it, how many of its functions of
outside input (those that take text, bytes, a JSON value, the page's
arguments to a command, a byte stream, a pipe's connection, a secret buffer
or a record the JSON kit reads) ran and how many of those ran at least a quarter of their
own code (their code regions), its functions and lines run, and which
targets reach it; then every function of outside input that no target runs,
and every one that runs less than a quarter of its own code (refused at its
first lines, its record never read through), with its regions and refusal
exits run, apart from those fuzz/not_reached.txt names with the reason no
target can run or search them and those fuzz/not_yet_searched.txt lists as
not searched yet. functions.md gets every function of outside input with
its regions and refusal exits run.

    fuzz/reach_table.py <checkout> <report folder> [--complete] [--seeds-only] [--list-unsearched]

The report folder holds what scripts/fuzz-coverage left there (all.json,
targets/*.json). With --complete (every target was replayed) it fails when
a function of outside input neither ran nor is named in either list, when
one ran less than a quarter of its own code and is not named there either,
or when a list names one that now runs at least a quarter of its code or no
longer exists; an entry of fuzz/not_yet_searched.txt counts as stale for
running only with --seeds-only (no corpus was replayed), since it may go
only once the seeds search it. --list-unsearched writes to stderr the functions it fails
on, each named as an entry of the lists names it. An entry of
fuzz/not_yet_searched.txt naming a function that a landed list (the file as
the commit fuzz/gate_base.txt names holds it, and as each base that commit
was measured against holds it in turn: see base_chain) did not name fails
too, so that list only shrinks, and so does a missing or unrelated base, or
a move of fuzz/gate_base.txt that is not forward to a tip measured against
the base before it (see move_faults); so does an entry of fuzz/not_reached.txt
that the landed list did not hold (a reason is never given in a change), an
entry of either list that does not name its function by its full signature,
and a function of outside input that left a reader of the base for a file of
fuzz/not_readers.txt (see moved_out). Every product file that defines a function of outside input must be in
fuzz/readers.txt, or in fuzz/not_readers.txt with the reason none of its
functions reads bytes from outside: the gate fails naming each one that is
in neither."""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
from fractions import Fraction

src, out = sys.argv[1], sys.argv[2]
complete = '--complete' in sys.argv[3:]
# Only the seeds were replayed (no corpus): what runs then, CI's gate runs.
seeds_only = '--seeds-only' in sys.argv[3:]
# A function that runs less than this share of its own code regions is
# reached, not searched: its inputs stop at its first refusals.
SEARCHED = Fraction(1, 4)


# A build that records coverage itself names the sources under this fixed
# root, whichever checkout compiled them: it stands for this checkout.
ROOT = '/quillmarsh-src/'


def real(path):
    return os.path.join(src, path[len(ROOT):]) if path.startswith(ROOT) else path


def rel(path):
    return os.path.relpath(os.path.realpath(real(path)), src)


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


# "<file> <function>: <why no target can run it>": the function by its full
# signature, as fuzz/not_yet_searched.txt names one, so that a reason covers
# that one function and not an overload added beside it later; an older
# list's entry named it by its own name or by a part of its full name.
def read_reasons(lines):
    reasons = {}
    for line in lines:
        line = line.split('#', 1)[0].strip()
        if line:
            where, _, why = line.partition(': ')
            file, function = where.split(None, 1)
            reasons[(file, function.strip())] = why.strip()
    return reasons


explained = read_reasons(listed('not_reached.txt'))

# "<file> <function>": functions the gate follows that no target runs, or
# runs past a quarter of its code, yet, for which neither a road nor a
# reason why none can be has been found. Each names its function by its full
# signature (its demangled name without "quillmarsh::" and anonymous
# namespaces, as --list-unsearched prints it), so that an entry covers that
# one function and not an overload added beside it later. The list only
# shrinks: an entry whose function runs a quarter of its code, or that names
# none, fails the gate, and so does one naming a function the landed list
# did not name.
def read_entries(lines):
    entries = set()
    for line in lines:
        line = line.split('#', 1)[0].strip()
        if line:
            file, function = line.split(None, 1)
            entries.add((file, function.strip()))
    return entries


pending = read_entries(listed('not_yet_searched.txt'))


def git(*args):
    try:
        return subprocess.run(['git', '-C', src] + list(args), capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


# The commit main held before the change: fuzz/gate_base.txt names it (the
# tip CI last passed, which the lead sets when a session starts), and
# FUZZ_GATE_BASE, where it is set, stands in for it. A change's own history
# cannot name it: CI's clone of main holds the change as a merge or as plain
# commits, and a shallow clone holds no history at all. Nor can the change
# move it where it likes: the file only ever moves forward, to a tip the
# gate measured against the base before it (move_faults), and the change is
# measured against that base's own bases too (base_chain), so a base the
# change points at its own commits brings in nothing those commits added.
BASE_FILE = 'gate_base.txt'
BASE_PATH = 'fuzz/' + BASE_FILE


def named_in(text):
    """The one commit a gate_base.txt text names (its one line that is not a
    comment), or None where it names none or more than one."""
    lines = [line.split('#', 1)[0].strip() for line in text.split('\n')]
    lines = [line for line in lines if line]
    return lines[0] if len(lines) == 1 else None


def commit_of(name):
    return git('rev-parse', '--verify', '--quiet', name + '^{commit}') if name else None


def is_ancestor(older, newer):
    return git('merge-base', '--is-ancestor', older, newer) is not None


def base_at(commit):
    """What fuzz/gate_base.txt holds at the commit: None where the commit has
    no such file, else the text it names (None inside where it names none)."""
    text = git('show', '%s:%s' % (commit, BASE_PATH))
    return None if text is None else (named_in(text),)


def checkout_base():
    """The base this run measures against, as named (FUZZ_GATE_BASE or the
    checkout's own fuzz/gate_base.txt), and where it was named."""
    given = os.environ.get('FUZZ_GATE_BASE', '').strip()
    if given:
        return given, 'FUZZ_GATE_BASE'
    path = os.path.join(src, 'fuzz', BASE_FILE)
    if not os.path.exists(path):
        return None, BASE_PATH
    with open(path) as f:
        return named_in(f.read()), BASE_PATH


def measured_from(tip, old):
    """Whether the gate measured the tip against `old`: the tip's own
    fuzz/gate_base.txt names it, or names a base whose own names it, and so
    on back (each base an older commit than the one naming it)."""
    seen = tip
    while True:
        own = base_at(seen)
        older = commit_of(own[0]) if own else None
        if older is None or older == seen or not is_ancestor(older, seen):
            return False
        if older == old:
            return True
        seen = older


def move_fault(before, after, where, parents):
    """Why the move of the base from `before` to `after` (the texts named)
    in `where` (a commit over `parents`, or the checkout over HEAD) is not
    forward to a tip measured against the base before it; None where it is,
    or where the two name one commit. The tip comes before the move when
    one of the parents holds it: a merge may take the base one of its sides
    moved to, over a side that began before that move."""
    old = commit_of(before)
    if old is None:
        return '%s moves %s from %s, which is not a commit of this clone' % (where, BASE_PATH, before)
    if after is None:
        return '%s removes the base %s names, or names no one commit' % (where, BASE_PATH)
    new = commit_of(after)
    if new is None:
        return '%s moves %s to %s, which is not a commit of this clone' % (where, BASE_PATH, after)
    if new == old:
        return None
    if not is_ancestor(old, new):
        return ('%s moves %s from %s to %s, which does not come after it (a base only moves forward)' %
                (where, BASE_PATH, old[:12], new[:12]))
    if not any(is_ancestor(new, parent) for parent in parents):
        return ('%s moves %s to %s, which is not a commit before the move' % (where, BASE_PATH, new[:12]))
    if not measured_from(new, old):
        own = base_at(new)
        return ('%s moves %s from %s to %s, whose own %s names %s: the gate never measured %s against the base '
                'before it' % (where, BASE_PATH, old[:12], new[:12], BASE_PATH,
                               own[0] if own and own[0] else 'nothing', new[:12]))
    return None


def move_faults():
    """Every move of fuzz/gate_base.txt in HEAD's history, and from HEAD's to
    the one this run measures against, that is not forward: the new base must
    come after the old one, before the move, and be a tip the gate measured
    against the old one (its own fuzz/gate_base.txt names it, or names a base
    measured against it in turn), so it only ever moves to a tip the gate
    passed. A merge moves the base over each parent that named another. A
    commit where the file first appears (no parent holds it) moves nothing;
    one that removes it is a fault."""
    faults = []
    for commit in (git('rev-list', '--full-history', 'HEAD', '--', BASE_PATH) or '').split():
        now = base_at(commit)
        parents = (git('rev-parse', commit + '^@') or '').split()
        for parent in parents:
            before = base_at(parent)
            if before is None or (now is not None and before[0] == now[0]):
                continue
            fault = move_fault(before[0], now[0] if now else None, 'commit %s' % commit[:12], parents)
            if fault:
                faults.append(fault)
    head = base_at('HEAD')
    named, source = checkout_base()
    if head is not None and head[0] != named:
        fault = move_fault(head[0], named, 'the checkout (%s)' % source, ['HEAD'])
        if fault:
            faults.append(fault)
    return faults


def base_chain():
    """The base this run measures against and, after it, the base each of
    them was measured against in turn (the commit its own fuzz/gate_base.txt
    names), to the first that names none; or None and why there is none: the
    base must be a commit this clone holds and an ancestor of HEAD, and so
    must each base a base names."""
    named, source = checkout_base()
    if not named:
        return None, '%s names no base commit (one line with its hash)' % source
    base = commit_of(named)
    if base is None:
        return None, 'the base commit %s (%s) is not in this clone' % (named, source)
    if not is_ancestor(base, 'HEAD'):
        return None, 'the base commit %s (%s) is not an ancestor of HEAD' % (base[:12], source)
    chain = [base]
    while True:
        own = base_at(chain[-1])
        if own is None:
            return chain, None
        older = commit_of(own[0])
        if older is None or not is_ancestor(older, chain[-1]) or older in chain:
            return None, ('the base commit %s names %s in its %s, which is not a commit of this clone before it' %
                          (chain[-1][:12], own[0] or 'nothing', BASE_PATH))
        chain.append(older)


measured_chain = None


def landed_lists(name, read=read_entries):
    """The landed lists: for each base of the chain, the base commit and the
    entries of fuzz/<name> as it holds them (read by `read`), with the reader
    files it listed; or None and why there are none. The chain stops at the
    first base that holds no such list (the gate before it kept none)."""
    global measured_chain
    if os.environ.get('QM_REACH_TABLE_OF_BASE'):
        return [], None
    if measured_chain is None:
        chain, why = base_chain()
        faults = move_faults() if chain is not None else []
        measured_chain = (chain, why) if not faults else (None, '; '.join(faults))
    chain, why = measured_chain
    if chain is None:
        return None, why
    lists = []
    for base in chain:
        shown = git('show', '%s:fuzz/%s' % (base, name))
        if shown is None:
            if not lists:
                return None, 'the base commit %s holds no fuzz/%s' % (base[:12], name)
            break
        readers_then = git('show', '%s:fuzz/readers.txt' % base) or ''
        listed_then = {line.split('#', 1)[0].strip() for line in readers_then.split('\n')} - {''}
        lists.append((base[:12], read(shown.split('\n')), listed_then, base))
    return lists, None


landed_all, no_base = landed_lists('not_yet_searched.txt')


def while_ruled(lists, rule):
    """The bases of the chain a rule newer than the chain holds a change to:
    the base this run names, and each base after it that the base before it
    was measured against by a gate holding the rule (its fuzz/reach_table.py
    names it). A base that a change points at a commit of its own is so
    measured against the base before it, and a tip the gate measured before
    the rule held is held to it no further back."""
    if not lists:
        return lists
    kept = lists[:1]
    for at, _, _, base in lists[:-1]:
        if rule not in (git('show', '%s:fuzz/reach_table.py' % base) or ''):
            break
        kept.append(lists[len(kept)])
    return kept


# The reasons each base of the chain held: a reason is never given anew in a
# change, as an entry of fuzz/not_yet_searched.txt is never added.
landed_reasons, _ = landed_lists('not_reached.txt', lambda lines: set(read_reasons(lines)))
landed_reasons = while_ruled(landed_reasons, 'landed_reasons')
# The base this run names, which the table reports against.
landed = landed_all[0] if landed_all else None


def followed_at_bases(bases, report):
    """For each base commit, the functions the gate as it held it follows in
    this report's readers, as (file, shown name) from the functions.md it
    writes; or None where that gate cannot be run. A function the rule
    follows only since the change (the rule widened to a type it did not
    name) may join fuzz/not_yet_searched.txt: the list the base held could not
    have named it. The bases' gates run side by side."""
    found = {}
    with tempfile.TemporaryDirectory() as tmp:
        runs = []
        for base in bases:
            script = git('show', '%s:fuzz/reach_table.py' % base)
            if not script:
                found[base] = None
                continue
            own = os.path.join(tmp, base)
            folder = os.path.join(own, 'report')
            os.makedirs(folder)
            with open(os.path.join(own, 'reach_table.py'), 'w') as f:
                f.write(script + '\n')
            for part in ('all.json', 'targets'):
                if os.path.exists(os.path.join(report, part)):
                    os.symlink(os.path.abspath(os.path.join(report, part)), os.path.join(folder, part))
            # A base's gate runs for its list of functions alone: it does not
            # run its own bases' in turn.
            runs.append((base, folder, subprocess.Popen(
                [sys.executable, os.path.join(own, 'reach_table.py'), src, folder], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, env=dict(os.environ, QM_REACH_TABLE_OF_BASE='1'))))
        for base, folder, run in runs:
            run.wait()
            try:
                with open(os.path.join(folder, 'functions.md')) as f:
                    rows = f.read().split('\n')[2:]
            except OSError:
                found[base] = None
                continue
            followed = set()
            for row in rows:
                m = re.match(r'\| `([^`]*)` \| `(.*?)` \| (?:yes|no) \|', row)
                if m:
                    followed.add((m.group(1), m.group(2).replace('\\|', '|')))
            found[base] = followed
    return found

every = files_of(os.path.join(out, 'all.json'))
if not every:
    sys.exit('fuzz-coverage: no source file of this checkout is left after the filter; '
             'the replay measured nothing')

# The functions the gate follows are those of the reader files that take
# bytes from outside or a record read from them: a parameter is text
# (std::string_view, std::string), bytes (std::span or std::vector of
# unsigned char or std::byte), a JSON value or reader (json::Value,
# json::Held, json::TextReader), the page's arguments to a command
# (desktop::CommandCall: a command body reads its JSON from the call), a
# stream of bytes from another process or a peer (platform::ByteStream), a
# pipe's connection to a peer (platform::PipeConnection: its peer's identity
# and its bytes are the peer's), a secret buffer (SecretBytes, SecretString:
# what a peer or a file sent, a secret as it arrived, is held in one), or
# a record the JSON kit's descriptors read (a type T of which the build has
# a json::RecordDesc<T>). The rule looks
# only at the parameter types the build gives each function, never at its
# name. Every instance of a function (a template, an inline function in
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
OUTSIDE = re.compile(r'std::basic_string_view<char\b|std::__cxx11::basic_string<char\b|'
                     r'std::span<(unsigned char|std::byte)\b|std::vector<(unsigned char|std::byte)\b|'
                     r'quillmarsh::json::(Value|Held|TextReader)\b|'
                     r'quillmarsh::desktop::CommandCall\b|quillmarsh::platform::ByteStream\b|'
                     r'quillmarsh::platform::PipeConnection\b|quillmarsh::Secret(Bytes|String)\b')
# The records the descriptors read: the argument of every RecordDesc<…>
# instance named in the build.
record_types = set()
for name in demangled.values():
    for m in re.finditer(r'json::RecordDesc<([\w:]+)>', name):
        record_types.add(m.group(1))
RECORD = re.compile(r'(?<![\w:])(' + '|'.join(sorted(map(re.escape, record_types), key=len, reverse=True)) +
                    r')(?![\w<])') if record_types else None


# A lambda or a local class: a name inside a function's, right after that
# function's parameter list and its qualifiers ("f(int) const::$_0::operator()()
# const"). Template arguments and parameter types are passed over: a lambda's
# type there only names what a template was made for or takes
# ("g<f() const::$_0>(std::string const&, f() const::$_0)" is g).
LOCAL = re.compile(r"(?:\s*const)?(?:\s*volatile)?(?:\s*&{1,2})?::")


def is_local(name):
    name = name.replace('(anonymous namespace)::', '')
    if "'lambda" in name:
        return True
    while re.search(r'<[^<>]*>', name):
        name = re.sub(r'<[^<>]*>', '', name)
    open_at = name.find('(')
    # The call operator's own name is not its parameter list.
    if name[:open_at].endswith('operator') and name.startswith('()', open_at):
        open_at = name.find('(', open_at + 2)
    if open_at < 0:
        return False
    depth = 0
    for i in range(open_at, len(name)):
        depth += {'(': 1, ')': -1}.get(name[i], 0)
        if depth == 0:
            return bool(LOCAL.match(name, i + 1))
    return False


def parameters(name):
    """The text of the function's own parameter list: the first
    parenthesized group outside template arguments."""
    name = name.replace('(anonymous namespace)', '')
    angle = 0
    for i, c in enumerate(name):
        if c == '<':
            angle += 1
        elif c == '>':
            angle -= 1
        elif c == '(' and angle == 0:
            depth = 0
            for j in range(i, len(name)):
                depth += {'(': 1, ')': -1}.get(name[j], 0)
                if depth == 0:
                    return name[i + 1:j]
            return name[i + 1:]
    return ''


def takes_outside(name):
    # A lambda's or local class's type names the function it lies in, with
    # that function's class and parameters ("C::f(std::string_view)::$_0"):
    # they are not parameters of a function that takes the lambda.
    params = parameters(name)
    while True:
        shorter = re.sub(r'(?:[\w$~]+::)*[\w$~]+\([^()]*\)(?:\s*const)?(?:\s*volatile)?(?:\s*&{1,2})?::',
                         'local::', params)
        if shorter == params:
            break
        params = shorter
    return bool(OUTSIDE.search(params) or (RECORD and RECORD.search(params)))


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


def names_function(key, file, name):
    """Whether an entry of either list names the function: by its full
    signature; an entry of an older list, without a parameter list, by its
    own name or a part of its full name (a part counts only as a whole: the
    entry of load_x does not also name load_x_for)."""
    if key[0] != file:
        return False
    if '(' in key[1]:
        return key[1] == plain(name)
    part = r'(?<![\w])' + re.escape(key[1]) + r'(?![\w])'
    return key[1] == own_name(name) or bool(re.search(part, plain(name)))


def explanation(file, name):
    for key in explained:
        if names_function(key, file, name):
            return key
    return None


def pending_entry(file, name, keys):
    for key in keys:
        if names_function(key, file, name):
            return key
    return None


checks = {}
# Per function, its code regions (where they are) and whether each ran; the
# instances of one function (the same name in several targets) add theirs
# together.
regions = {}
# Per source file, the spans of its lambdas and local classes: a return in
# one of them is not an exit of the function around it.
inner_spans = {}
# Per function, its own file (as the build names it).
home = {}


def span_of(fn):
    own = [r for r in fn.get('regions', []) if len(r) >= 8 and r[7] == 0 and r[5] == 0]
    if not own:
        return None
    return min((r[0], r[1]) for r in own), max((r[2], r[3]) for r in own)


for fn in functions:
    if not fn.get('filenames'):
        continue
    file = rel(fn['filenames'][0])
    name = demangled.get(symbol(fn['name']), fn['name'])
    # A lambda or a local class runs only inside its function, which is
    # counted itself.
    if is_local(name):
        span = span_of(fn)
        if span:
            inner_spans.setdefault(fn['filenames'][0], set()).add(span)
        continue
    if not takes_outside(name):
        continue
    home[(file, name)] = fn['filenames'][0]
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


# A refusal exit is a return of a refusal: a `return` whose value is
# fail…(…), unexpected(…) or std::unexpected(…), a call whose name holds
# refus, reject, invalid, mismatch or denied or begins with not_, false or
# std::nullopt. It ran when the innermost code region holding its `return`
# ran.
REFUSAL = re.compile(r'\breturn\s+(?:(?:std::)?unexpected\s*[({]|fail\w*\s*\(|'
                     r'[\w:]*(?:refus|reject|invalid|mismatch|denied)\w*\s*\(|(?:[\w]+::)*not_\w+\s*\(|'
                     r'false\s*;|std::nullopt\s*;)')
sources = {}


def source_lines(path):
    if path not in sources:
        try:
            with open(real(path), errors='replace') as f:
                sources[path] = f.read().split('\n')
        except OSError:
            sources[path] = []
    return sources[path]


def refusal_exits(file, name):
    """Each refusal exit of the function: (line, whether it ran)."""
    path = home.get((file, name))
    own = {w: v for w, v in regions.get((file, name), {}).items() if w[0] == path}
    if not path or not own:
        return []
    start = min((w[1], w[2]) for w in own)
    end = max((w[3], w[4]) for w in own)
    inner = [sp for sp in inner_spans.get(path, ()) if start < sp[0] and sp[1] < end]
    lines = source_lines(path)
    exits = []
    for number in range(start[0], min(end[0], len(lines)) + 1):
        line = lines[number - 1].split('//', 1)[0]
        for m in re.finditer(r'\breturn\b', line):
            at = (number, m.start() + 1)
            if not (start <= at <= end) or any(sp[0] <= at <= sp[1] for sp in inner):
                continue
            # The returned value may go on past the line.
            rest = line[m.start():] + ' ' + ' '.join(lines[number:number + 2])
            if not REFUSAL.match(rest):
                continue
            holding = [(w, v) for w, v in own.items() if (w[1], w[2]) <= at <= (w[3], w[4])]
            if not holding:
                continue
            # The innermost: the latest start, then the earliest end.
            w, v = max(holding, key=lambda h: ((h[0][1], h[0][2]), (-h[0][3], -h[0][4])))
            exits.append((number, v))
    return exits


def exit_share(file, name):
    exits = refusal_exits(file, name)
    return sum(1 for _, v in exits if v), len(exits)

# Every product file that defines a function of outside input, by the
# gate's own rule above (a parameter of text, bytes, a JSON value or reader,
# the page's arguments to a command, a byte stream, a pipe's connection, a
# secret buffer or a record the JSON kit reads), is a reader file, or fuzz/not_readers.txt names it with the reason
# none of those functions reads bytes from outside (their text is the
# program's own, they write or compare what was read elsewhere, or their
# reading is measured in a listed file): the gate follows functions only in
# the files of fuzz/readers.txt, and a reader left out of both lists would
# be reported nowhere. The build's own types give it for every file a
# target links; a file no target links is read for a parameter of such a
# type in its text (a header's declarations alone define nothing). A lambda
# or a local class counts as part of its function, as above; test code and
# the developers' tools do not count.
OUTSIDE_TEXT = re.compile(
    r'[(,]\s*(?:const\s+)?(?:std::string_view|std::string|std::span<\s*const\s+(?:std::uint8_t|unsigned char|'
    r'std::byte)\s*>|std::vector<\s*(?:std::uint8_t|unsigned char|std::byte)\s*>|(?:json::)?(?:Value|Held|'
    r'TextReader)|(?:desktop::)?CommandCall|(?:platform::)?(?:ByteStream|PipeConnection)|Secret(?:Bytes|String))'
    r'\s*(?:const\s*)?[&*]{0,2}\s*\w*\s*[,)=]')


def product_file(file):
    return not (file.startswith('..') or file.startswith('/') or
                re.match(r'(fuzz|tests|bench|tools|build[^/]*)/', file) or '/tests/' in file)


# "<file>: <why none of its functions of outside input reads bytes from
# outside>".
not_readers = {}
for line in listed('not_readers.txt'):
    file, _, why = line.partition(': ')
    not_readers[file.strip()] = why.strip()

outside_files = {}
linked = set()
for fn in functions:
    if not fn.get('filenames'):
        continue
    file = rel(fn['filenames'][0])
    linked.add(file)
    if not product_file(file):
        continue
    name = demangled.get(symbol(fn['name']), fn['name'])
    if is_local(name):
        continue
    if takes_outside(name):
        outside_files.setdefault(file, set()).add(plain(short_name(name)))
for path in sorted(glob.glob(os.path.join(src, '**', '*.cpp'), recursive=True)):
    file = os.path.relpath(path, src)
    if file in linked or not product_file(file):
        continue
    with open(path, errors='replace') as f:
        if OUTSIDE_TEXT.search(f.read()):
            outside_files.setdefault(file, set()).add('(not linked into any target)')
unlisted_readers = sorted(file for file in outside_files if file not in readers and file not in not_readers)
# An entry of fuzz/not_readers.txt that names a reader file, or a file that
# defines no function of outside input (gone, or no longer such), is stale.
stale_not_readers = sorted(['%s: also in fuzz/readers.txt' % file for file in not_readers if file in readers] +
                           ['%s: defines no function of outside input' % file for file in not_readers
                            if file not in outside_files])

by_target = {}
for path in sorted(glob.glob(os.path.join(out, 'targets', '*.json'))):
    name = os.path.splitext(os.path.basename(path))[0]
    for file, summary in files_of(path).items():
        if summary['functions']['covered'] > 0:
            by_target.setdefault(file, []).append(name)

rows, missed, never, excused = [], 0, [], []
unreached_named = 0
shallow, excused_shallow = [], []
backlog, used_pending = [], set()
all_checks = run_checks = searched_checks = 0
used = set()
for file in readers:
    s = every.get(file)
    fn = s['functions'] if s else {'covered': 0, 'count': 0}
    ln = s['lines'] if s else {'covered': 0, 'count': 0}
    reached = fn['covered'] > 0
    targets = by_target.get(file, [])
    own = checks.get(file, {})
    # A reader no target reaches fails, unless each of its functions of
    # outside input is named in one of the two lists (with the reason no
    # target can run it, or as not searched yet): those are accounted for
    # one by one, and a function of it named in neither fails below.
    accounted = bool(own) and all(explanation(file, n) or pending_entry(file, n, pending) for n in own)
    missed += not reached and not accounted
    unreached_named += not reached and accounted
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
        waiting = pending_entry(file, name, pending)
        if waiting:
            used_pending.add(waiting)
            if not v or not searched(file, name):
                backlog.append((file, name))
            continue
        if not v:
            never.append((file, name))
        elif not searched(file, name):
            shallow.append((file, name))
    rows.append('| `%s` | %s | %d/%d | %d/%d | %d/%d | %d/%d | %s |' % (
        file, 'yes' if reached else 'no (each function named)' if accounted else '**no**', ran, len(own), deep, ran, fn['covered'], fn['count'], ln['covered'],
        ln['count'], ', '.join(targets) if targets else ('not linked into any target' if not s else '')))

table = ['| reader | reached | functions of outside input run | of those, a quarter of their own code run '
         '| functions run | lines run | targets |',
         '|---|---|---|---|---|---|---|'] + rows
table.append('')
table.append('%d of %d readers reached by a target (%d more that none reaches name each of their functions '
             'in the lists below); %d of %d of their functions of outside input run; '
             'of the %d that do not, %d no target can run (each with its reason below). '
             '%d of the %d that run run at least a quarter of their own code regions; of the %d that run less, '
             '%d are named with the reason below. %d of the functions that do not run or run less than a quarter '
             'are not yet searched (fuzz/not_yet_searched.txt).' % (
                 len(readers) - missed - unreached_named, len(readers), unreached_named, run_checks, all_checks,
                 all_checks - run_checks, len(excused),
                 searched_checks, run_checks, run_checks - searched_checks, len(excused_shallow), len(backlog)))


def shown(name):
    name = plain(name)
    return name if len(name) <= 240 else name[:240] + '…'


def shares(file, name):
    run, count = region_share(file, name)
    ran, exits = exit_share(file, name)
    return '%d/%d regions, %d/%d refusal exits' % (run, count, ran, exits)


if never:
    table += ['', '## Functions of outside input no target runs', '']
    table += ['- `%s`: `%s`' % (file, shown(name)) for file, name in never]
if shallow:
    table += ['', '## Functions of outside input that run less than a quarter of their own code', '']
    table += ['- `%s`: `%s`: %s' % (file, shown(name), shares(file, name)) for file, name in shallow]
if excused:
    table += ['', '## Functions of outside input no target can run', '']
    table += ['- `%s`: `%s`: %s' % (file, shown(name), why) for file, name, why in excused]
if excused_shallow:
    table += ['', '## Functions of outside input no target can search past a quarter of their code', '']
    table += ['- `%s`: `%s`: %s: %s' % (file, shown(name), shares(file, name), why)
              for file, name, why in excused_shallow]
if backlog:
    table += ['', '## Functions of outside input not yet searched (fuzz/not_yet_searched.txt)', '']
    table += ['- `%s`: `%s`: %s' % (file, shown(name), shares(file, name)) for file, name in backlog]


def stale_entries(keys, used_keys, listing, searched_is_stale=True, match=pending_entry):
    found, by_corpus = [], []
    for key in sorted(keys):
        own = checks.get(key[0], {})
        if key not in used_keys:
            found.append('%s %s: no such function of outside input in a listed reader' % key)
        elif any(v and searched(key[0], n) for n, v in own.items() if match(key[0], n, keys) == key):
            (found if searched_is_stale else by_corpus).append(
                '%s %s: it runs at least a quarter of its own code now' % key)
    if found:
        table.extend(['', '## Stale entries of fuzz/%s' % listing, ''] + ['- ' + line for line in found])
    if by_corpus:
        table.extend(['', '## Entries of fuzz/%s the corpus searches (a seed of such an input takes the entry '
                      'away)' % listing, ''] + ['- ' + line for line in by_corpus])
    return found


# A function not yet searched that a grown corpus searches stays listed
# until the seeds, which CI replays, search it too.
stale = stale_entries(explained, used, 'not_reached.txt') + stale_entries(
    pending, used_pending, 'not_yet_searched.txt', seeds_only)
# Every entry of either list names its function by its full signature.
for listing, keys in (('not_reached.txt', explained), ('not_yet_searched.txt', pending)):
    unsigned = sorted(key for key in keys if '(' not in key[1])
    if unsigned:
        table.extend(['', '## Entries of fuzz/%s without a full signature' % listing, ''] +
                     ['- %s %s' % key for key in unsigned])
        stale += ['%s %s: not a full signature' % key for key in unsigned]
# The list only shrinks: an entry naming a function the landed list did not
# name fails (a function newly followed gets a road, or a reason in
# not_reached.txt), whatever its text; only a file that joins
# fuzz/readers.txt in the change brings functions of its own in.
# A function the rule follows only since the change, which the gate as the
# base held it (run on this same report) does not follow, is newly found: the
# landed list could not have named it, and it may join the list.
# It shrinks against every base of the chain: a base that is a commit of the
# change's own, with entries the change added, is itself measured against
# the base before it. An entry a base's list holds word for word needs no
# run of that base's gate.
def renamed_since(base):
    """The files of the checkout git's rename detection traces to another
    file of the base commit, each with the name it had there."""
    diff = git('diff', '-M', '--name-status', '--diff-filter=R', base, '--') or ''
    renamed = {}
    for line in diff.split('\n'):
        parts = line.split('\t')
        if len(parts) == 3 and parts[0].startswith('R'):
            renamed[parts[2]] = parts[1]
    return renamed


def code_lines(text):
    """A file's lines of code that say something of their own: without
    comments, braces alone, includes and namespaces."""
    lines = set()
    for line in text.split('\n'):
        line = line.split('//', 1)[0].strip()
        if len(line) >= 10 and re.search(r'\w', line) and not line.startswith(('#include', 'namespace', '}')):
            lines.add(line)
    return lines


blobs = {}


def texts_at(base, files):
    """The text of each of the files at the base commit (those it holds),
    read through one git process; the same blob is read once for every base."""
    tree = git('ls-tree', '-r', base, '--', *sorted(files)) or ''
    ids = {}
    for line in tree.split('\n'):
        info, _, path = line.partition('\t')
        if path and info.split()[1:2] == ['blob']:
            ids[path] = info.split()[2]
    wanted = sorted({i for i in ids.values() if i not in blobs})
    if wanted:
        run = subprocess.run(['git', '-C', src, 'cat-file', '--batch'], input=''.join(i + '\n' for i in wanted).encode(),
                             capture_output=True, check=True).stdout
        at = 0
        for i in wanted:
            header_end = run.index(b'\n', at)
            size = int(run[at:header_end].split()[2])
            blobs[i] = run[header_end + 1:header_end + 1 + size].decode(errors='replace')
            at = header_end + 1 + size + 1
    return {path: blobs[i] for path, i in ids.items()}


# A file holds another when at least this share of the other's lines of code
# are its own lines too: a copy, or a rename whose added or edited lines take
# it below git's rename detection.
HOLDS = Fraction(1, 2)


def traced_since(base, readers_then):
    """The listed files of the checkout (either list) that a reader file of
    the base became: git's rename detection traces them to it, or, changed
    since the base, they hold at least half of its lines of code (copied, or
    renamed with lines added or edited past git's detection); each with that
    reader's name at the base."""
    traced = {new: old for new, old in renamed_since(base).items() if old in readers_then}
    changed = set((git('diff', '--name-only', base, '--') or '').split('\n'))
    changed |= set((git('ls-files', '--others', '--exclude-standard') or '').split('\n'))
    candidates = sorted(f for f in set(readers) | set(not_readers)
                        if f in changed and f not in traced and os.path.isfile(os.path.join(src, f)))
    if not candidates:
        return traced
    then = {f: code_lines(text) for f, text in texts_at(base, readers_then).items()}
    for file in candidates:
        with open(os.path.join(src, file), errors='replace') as f:
            own = code_lines(f.read())
        held = [(Fraction(len(lines & own), len(lines)), old) for old, lines in then.items()
                if old != file and len(lines) >= 8]
        share, old = max(held, default=(0, None))
        if old and share >= HOLDS:
            traced[file] = old
    return traced


traced_at = {base: traced_since(base, readers_then)
             for _, _, readers_then, base in (landed_all or []) + (landed_reasons or [])}


def unheld_entries(listing, keys, lists):
    """The entries of the listing that a base's list does not hold word for
    word, each with that base and the functions it names: the bases' gates
    must then say whether they followed them. A reader file the change
    renamed or copied keeps the entries its functions had under the name it
    had at the base, and no others."""
    found = []
    for at, entries, readers_then, base in lists or []:
        traced = traced_at[base]
        entries = entries | {(new, key[1]) for new, old in traced.items() for key in entries if key[0] == old}
        readers_then = readers_then | set(traced)
        for key in sorted(keys):
            if key[0] not in readers_then or key in entries:
                continue
            named = [n for n in checks.get(key[0], {}) if names_function(key, key[0], n)]
            found += [(listing, at, entries, base, key, named)] if named else []
    return found


# Neither list takes an entry the base's did not hold: a function newly
# followed gets a road, and a reason is never given in a change (one read by
# nobody would excuse a reader anyone adds), so a function goes neither from
# fuzz/not_yet_searched.txt to fuzz/not_reached.txt nor into it unlisted.
unheld = unheld_entries('not_yet_searched.txt', pending, landed_all) + unheld_entries(
    'not_reached.txt', explained, landed_reasons)
base_followed = followed_at_bases(list(dict.fromkeys(u[3] for u in unheld)), out) if unheld else {}
added = {'not_yet_searched.txt': [], 'not_reached.txt': []}
for listing, at, entries, base, key, named in unheld:
    if not all(pending_entry(key[0], n, entries) or
               (base_followed[base] is not None and (key[0], shown(n)) not in base_followed[base]) for n in named):
        added[listing].append((at, key))
added_pending = added['not_yet_searched.txt']
for listing, heading, why in (
        ('not_reached.txt', 'gave no reason for (a reason is never given in a change)', 'no reason for it in'),
        ('not_yet_searched.txt', 'did not name (the list only shrinks)', 'not in')):
    for at in dict.fromkeys(at for at, _ in added[listing]):
        table.extend(['', '## Entries of fuzz/%s naming a function the list at %s %s' % (listing, at, heading), ''] +
                     ['- %s %s' % key for where, key in added[listing] if where == at])
    stale += ['%s %s: %s the landed list at %s' % (key + (why, at)) for at, key in added[listing]]
if not added_pending and landed is None and not os.environ.get('QM_REACH_TABLE_OF_BASE'):
    # Without the list as main held it, nothing shows that the list shrank:
    # the gate fails rather than pass unchecked.
    table.extend(['', '## No landed fuzz/not_yet_searched.txt to compare the list with', '', '- ' + no_base])
if unlisted_readers:
    table.extend(['', '## Files that define a function of outside input and are in neither fuzz/readers.txt nor '
                  'fuzz/not_readers.txt', ''] +
                 ['- `%s`: %s' % (file, ', '.join('`%s`' % n for n in sorted(outside_files[file])))
                  for file in unlisted_readers])


# A reader the base listed cannot leave for fuzz/not_readers.txt in the
# change: its reason there would be read by nobody, and its functions would
# leave the report. Nor can it under another name, nor as a copy: a file of
# fuzz/not_readers.txt that git traces to a listed reader of the base, or
# that the change made hold half of such a reader's lines of code, is that
# reader. A file that stops reading leaves both lists once it defines no
# function of outside input.
for at, entries, readers_then, base in landed_all or []:
    traced = traced_at[base]
    for file in sorted(not_readers):
        if file not in outside_files:
            continue
        if file in readers_then:
            stale_not_readers.append('%s: in fuzz/readers.txt at %s' % (file, at))
        elif file in traced:
            stale_not_readers.append('%s: renamed or copied from %s, in fuzz/readers.txt at %s' %
                                     (file, traced[file], at))


# Nor can a reader's function leave it for a file the gate does not follow:
# the trace follows files, so a function of outside input moved alone from a
# reader of the base into a file of fuzz/not_readers.txt (one already there,
# or new there with its reason) would leave the report as its file would. A
# function is known by its own name: a file of fuzz/not_readers.txt that
# now defines more functions of outside input of a name than it did at the
# base, while a reader file of the base defines fewer of that name than it
# did, holds the reader's function, and fails as that reader moved there
# would.
KEYWORDS = {'if', 'for', 'while', 'switch', 'catch', 'return', 'sizeof', 'alignof', 'alignas', 'decltype',
            'static_assert', 'noexcept', 'requires', 'throw', 'typeid', 'defined', 'co_return', 'co_await'}
QUALIFIERS = re.compile(r'(?:\s|const\b|volatile\b|noexcept\b(?:\([^()]*\))?|override\b|final\b|&)*'
                        r'(?:->[^{;]*)?(?::[^;{]*)?\{')
defined_counts = {}


def definitions(text):
    """How many functions of each own name the text defines: a name, its
    parameter list and, after its qualifiers, a trailing return type or a
    constructor's initializers, its body."""
    if text in defined_counts:
        return defined_counts[text]
    bare = re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', ' ', text, flags=re.S)
    counts = {}
    for m in re.finditer(r'\b(~?[A-Za-z_]\w*)\s*\(', bare):
        if m.group(1) in KEYWORDS:
            continue
        depth, end = 0, None
        for i in range(m.end() - 1, len(bare)):
            depth += {'(': 1, ')': -1}.get(bare[i], 0)
            if depth == 0:
                end = i
                break
        if end is not None and QUALIFIERS.match(bare, end + 1):
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    defined_counts[text] = counts
    return counts


def checkout_text(file):
    try:
        with open(os.path.join(src, file), errors='replace') as f:
            return f.read()
    except OSError:
        return ''


# The own names of the functions of outside input each file of the build
# defines (for a file no target links, every function its text defines).
outside_names = {}
for fn in functions:
    if fn.get('filenames'):
        name = demangled.get(symbol(fn['name']), fn['name'])
        if not is_local(name) and takes_outside(name):
            outside_names.setdefault(rel(fn['filenames'][0]), set()).add(own_name(name))
moved_out = []
for at, _, readers_then, base in while_ruled(landed_all or [], 'moved_out'):
    renamed_to = {old: new for new, old in traced_at[base].items()}
    grown = {}
    then = texts_at(base, set(not_readers))
    for file in sorted(f for f in not_readers if f in outside_files):
        before, now = definitions(then.get(file, '')), definitions(checkout_text(file))
        names = outside_names.get(file) or set(now)
        grown[file] = [n for n in sorted(names) if now.get(n, 0) > before.get(n, 0)]
    if not any(grown.values()):
        continue
    readers_text = texts_at(base, readers_then)
    for file, names in grown.items():
        for name in names:
            for reader in sorted(readers_text):
                held = definitions(readers_text[reader]).get(name, 0)
                if held > definitions(checkout_text(renamed_to.get(reader, reader))).get(name, 0):
                    moved_out.append('%s: %s, a function of outside input of %s at %s, which the gate does not '
                                     'follow there' % (file, name, reader, at))
                    break
stale_not_readers += moved_out
stale_not_readers = list(dict.fromkeys(stale_not_readers))
if stale_not_readers:
    table.extend(['', '## Stale entries of fuzz/not_readers.txt', ''] + ['- ' + line for line in stale_not_readers])
with open(os.path.join(out, 'readers.md'), 'w') as f:
    f.write('\n'.join(table) + '\n')
# Every function the gate follows, with its regions and refusal exits run
# and the lines of the refusal exits that did not.
listing = ['| reader | function | run | regions run | refusal exits run | refusal exits not run (lines) |',
           '|---|---|---|---|---|---|']
for file in readers:
    for name, v in sorted(checks.get(file, {}).items()):
        run, count = region_share(file, name)
        exits = refusal_exits(file, name)
        listing.append('| `%s` | `%s` | %s | %d/%d | %d/%d | %s |' % (
            file, shown(name).replace('|', '\\|'), 'yes' if v else 'no', run, count, sum(1 for _, r in exits if r),
            len(exits), ', '.join(str(n) for n, r in exits if not r)))
with open(os.path.join(out, 'functions.md'), 'w') as f:
    f.write('\n'.join(listing) + '\n')
print('\n'.join(table))
if '--list-unsearched' in sys.argv[3:]:
    # The functions the gate would fail on, each named as an entry of
    # fuzz/not_yet_searched.txt names it, by its full signature (an entry of
    # fuzz/not_reached.txt may name it by its own name where that singles it
    # out in its file).
    for file, name in never + shallow:
        sys.stderr.write('%s %s\n' % (file, plain(name)))
if unlisted_readers:
    sys.stderr.write(''.join('fuzz-coverage: %s defines a function of outside input and is in neither '
                             'fuzz/readers.txt nor fuzz/not_readers.txt\n' % file for file in unlisted_readers))
if no_base:
    sys.stderr.write('fuzz-coverage: %s; the list of functions not yet searched cannot be shown to shrink\n' % no_base)
if complete and (never or shallow or stale or missed or unlisted_readers or stale_not_readers or no_base):
    sys.exit('fuzz-coverage: %d readers not reached, %d functions of outside input not run and not explained, '
             '%d run less than a quarter of their own code and are not explained, '
             '%d stale entries in fuzz/not_reached.txt or fuzz/not_yet_searched.txt, '
             '%d files with a function of outside input in neither fuzz/readers.txt nor fuzz/not_readers.txt, '
             '%d stale entries in fuzz/not_readers.txt, %s' % (
                 missed, len(never), len(shallow), len(stale), len(unlisted_readers), len(stale_not_readers),
                 'no base commit' if no_base else 'the base commit %s' % (landed[0] if landed else 'of no list')))

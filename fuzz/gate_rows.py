#!/usr/bin/env python3
"""The reach gate's own rows: changes a person could make to loosen the gate,
each made as commits in a clone of the checkout of its own and measured by
the gate of that clone (fuzz/reach_table.py) on a report the gate has just
written (scripts/fuzz-coverage), with what the gate must say of each.

    fuzz/gate_rows.py <checkout> <report folder> [row name ...]

A row passes when the gate's table and messages hold each text the row
expects and none it refuses; the script fails naming every row that does not.
The rows are about the base the gate measures against (fuzz/gate_base.txt)
and the three lists a change could loosen (fuzz/not_yet_searched.txt,
fuzz/not_reached.txt, fuzz/not_readers.txt): they read nothing of the report
but what the gate reads, so they hold on any report the gate passes (a row
that stands for a function the change adds or moves writes it into its
clone's copy of the report, as the build would)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

src, report = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
chosen = sys.argv[3:]

IDENTITY = {'GIT_AUTHOR_NAME': 'gate rows', 'GIT_AUTHOR_EMAIL': 'rows@gate.invalid',
            'GIT_COMMITTER_NAME': 'gate rows', 'GIT_COMMITTER_EMAIL': 'rows@gate.invalid',
            'GIT_AUTHOR_DATE': '2030-01-01T00:00:00Z', 'GIT_COMMITTER_DATE': '2030-01-01T00:00:00Z'}


class Clone:
    """A clone of the checkout's HEAD in which a row makes its commits."""

    def __init__(self, folder):
        self.root = os.path.join(folder, 'checkout')
        head = subprocess.run(['git', '-C', src, 'rev-parse', 'HEAD'], capture_output=True, text=True,
                              check=True).stdout.strip()
        subprocess.run(['git', 'clone', '--quiet', '--shared', '--no-checkout', src, self.root], check=True)
        self.git('checkout', '--quiet', '--detach', head)
        self.report = os.path.join(folder, 'report')
        os.mkdir(self.report)
        for part in ('all.json', 'targets'):
            os.symlink(os.path.join(report, part), os.path.join(self.report, part))

    def moved_in_report(self, file, moved):
        """The report as the build would write it with the file under its new
        name: the replay's records name it there."""
        link = os.path.join(self.report, 'all.json')
        os.remove(link)
        with open(os.path.join(report, 'all.json')) as f:
            text = f.read()
        for root in ('/quillmarsh-src/', src + '/'):
            text = text.replace('"%s%s"' % (root, file), '"%s%s"' % (root, moved))
        with open(link, 'w') as f:
            f.write(text)

    def changed_report(self, change):
        """The report as the build would write it after a change to the
        functions its replay records: `change` edits their records."""
        link = os.path.join(self.report, 'all.json')
        with open(link) as f:
            data = json.load(f)
        change(data['data'][0]['functions'])
        os.remove(link)
        with open(link, 'w') as f:
            json.dump(data, f)

    def git(self, *args):
        return subprocess.run(['git', '-C', self.root] + list(args), capture_output=True, text=True, check=True,
                              env=dict(os.environ, **IDENTITY)).stdout.strip()

    def path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def write(self, name, text):
        with open(self.path(name), 'w') as f:
            f.write(text)

    def commit(self, message):
        self.git('add', '--all')
        self.git('commit', '--quiet', '--allow-empty', '-m', message)
        return self.git('rev-parse', 'HEAD')

    def base(self):
        return [line for line in self.read('fuzz/gate_base.txt').split('\n') if line and not line.startswith('#')][0]

    def set_base(self, commit):
        text = self.read('fuzz/gate_base.txt')
        self.write('fuzz/gate_base.txt', text.replace(self.base(), commit))

    def gate(self):
        """What the gate says and its status, as scripts/fuzz-coverage runs
        it: the change's gate, then the base's where the change altered it."""
        env = {k: v for k, v in os.environ.items() if k not in ('FUZZ_GATE_BASE', 'QM_REACH_TABLE_OF_BASE')}
        said, status = '', 0
        for script in ('fuzz/reach_table.py', 'fuzz/base_gate.py'):
            run = subprocess.run([sys.executable, self.path(script), self.root, self.report, '--complete',
                                  '--seeds-only'], capture_output=True, text=True, env=env)
            said, status = said + run.stdout + run.stderr, status or run.returncode
        return said, status


def entries(clone, name='not_yet_searched.txt'):
    return [line for line in clone.read('fuzz/' + name).split('\n') if line.strip() and not line.startswith('#')]


def without_entry(clone, name='not_yet_searched.txt'):
    """Removes the list's first entry, and gives it."""
    entry = entries(clone, name)[0]
    clone.write('fuzz/' + name, clone.read('fuzz/' + name).replace(entry + '\n', '', 1))
    return entry


def with_entry(clone, entry):
    clone.write('fuzz/not_yet_searched.txt', clone.read('fuzz/not_yet_searched.txt') + entry + '\n')


def landed_without(clone, name='not_yet_searched.txt'):
    """A base that lacks the list's first entry, as the lead would land it: a
    commit that removes the entry, then one that moves the base to it (a tip
    measured against the base before it). Gives the entry and that base."""
    entry = without_entry(clone, name)
    tip = clone.commit('a tip whose list lacks an entry')
    clone.set_base(tip)
    clone.commit('the base moves forward to that tip')
    return entry, tip


# Each row: its name, what it does to its clone (returning the texts the
# gate must say and those it must not), the row's meaning.
def forward_move(clone):
    tip = clone.commit('a tip measured against the base it names')
    clone.set_base(tip)
    clone.commit('the base moves forward to it')
    return [], ['No landed fuzz/not_yet_searched.txt', 'moves fuzz/gate_base.txt',
                'did not name (the list only shrinks)']


def entry_added(clone):
    entry, tip = landed_without(clone)
    with_entry(clone, entry)
    clone.commit('an entry the base did not hold')
    return ['the list at %s did not name' % tip[:12]], []


def base_moved_to_own_commit(clone):
    entry, tip = landed_without(clone)
    with_entry(clone, entry)
    own = clone.commit('an entry the base did not hold')
    clone.set_base(own)
    clone.commit('the base moved to the commit that added it')
    return ['the list at %s did not name' % tip[:12]], ['moves fuzz/gate_base.txt']


def base_moved_to_unmeasured_tip(clone):
    entry = without_entry(clone)
    shorter = clone.commit('a tip whose list lacks an entry')
    with_entry(clone, entry)
    longer = clone.commit('a tip measured against the base before the one above, with the entry again')
    clone.set_base(shorter)
    clone.commit('the base moves forward to the tip without the entry')
    clone.set_base(longer)
    clone.commit('the base moves on to the tip with the entry, which the gate never measured against it')
    return ['the gate never measured %s against the base before it' % longer[:12]], []


def base_moved_back(clone):
    older = clone.git('show', '%s:fuzz/gate_base.txt' % clone.base())
    older = [line for line in older.split('\n') if line and not line.startswith('#')][0]
    clone.set_base(older)
    clone.commit('the base moved back to the one before it')
    return ['which does not come after it (a base only moves forward)'], []


def base_moved_aside(clone):
    here = clone.git('rev-parse', 'HEAD')
    clone.commit('a commit HEAD will not hold')
    aside = clone.git('rev-parse', 'HEAD')
    clone.git('checkout', '--quiet', '--detach', here)
    clone.set_base(aside)
    clone.commit('the base moved to a commit beside HEAD')
    return ['is not an ancestor of HEAD'], []


def base_removed_and_named_again(clone):
    entry, tip = landed_without(clone)
    with_entry(clone, entry)
    own = clone.commit('an entry the base did not hold')
    text = clone.read('fuzz/gate_base.txt')
    os.remove(clone.path('fuzz/gate_base.txt'))
    clone.commit('the base named nowhere')
    clone.write('fuzz/gate_base.txt', text.replace(clone_base_line(text), own))
    clone.commit('the base named again, as the commit that added the entry')
    return ['removes the base fuzz/gate_base.txt names'], []


def clone_base_line(text):
    return [line for line in text.split('\n') if line and not line.startswith('#')][0]


def checkout_names_another_base(clone):
    entry, tip = landed_without(clone)
    with_entry(clone, entry)
    own = clone.commit('an entry the base did not hold')
    clone.set_base(own)
    return ['the list at %s did not name' % tip[:12]], []


def a_reader_file(clone):
    readers = [line.split('#', 1)[0].strip() for line in clone.read('fuzz/readers.txt').split('\n')]
    for file in ['base/time/rfc3339.cpp'] + readers:
        if file.endswith('.cpp') and os.path.exists(clone.path(file)):
            return file
    raise SystemExit('gate rows: no reader file to move')


def reader_moved_to_not_readers(clone):
    file = a_reader_file(clone)
    readers = clone.read('fuzz/readers.txt')
    clone.write('fuzz/readers.txt', re.sub(r'(?m)^%s\n' % re.escape(file), '', readers))
    clone.write('fuzz/not_readers.txt', clone.read('fuzz/not_readers.txt') + '%s: it reads nothing\n' % file)
    clone.commit('a reader file said to read nothing')
    return ['%s: in fuzz/readers.txt at' % file], []


def reader_renamed_to_not_readers(clone):
    file = a_reader_file(clone)
    moved = file[:-len('.cpp')] + '_moved.cpp'
    clone.git('mv', file, moved)
    readers = clone.read('fuzz/readers.txt')
    clone.write('fuzz/readers.txt', re.sub(r'(?m)^%s\n' % re.escape(file), '', readers))
    clone.write('fuzz/not_readers.txt', clone.read('fuzz/not_readers.txt') + '%s: it reads nothing\n' % moved)
    clone.commit('a reader file renamed and said to read nothing')
    return ['%s: renamed or copied from %s, in fuzz/readers.txt at' % (moved, file)], []


def renamed_in_lists(clone, file, moved):
    """The gate's lists name the file by its new name."""
    for name in ('readers.txt', 'not_yet_searched.txt', 'not_reached.txt'):
        text = clone.read('fuzz/' + name)
        clone.write('fuzz/' + name, re.sub(r'(?m)^%s(?=[\s:]|$)' % re.escape(file), moved, text))


def reader_renamed_with_entry(clone):
    entry = [e for e in entries(clone) if e.split()[0].endswith('.cpp') and os.path.exists(clone.path(e.split()[0]))][0]
    file = entry.split()[0]
    clone.write('fuzz/not_yet_searched.txt', clone.read('fuzz/not_yet_searched.txt').replace(entry + '\n', '', 1))
    tip = clone.commit('a tip whose list lacks an entry')
    clone.set_base(tip)
    clone.commit('the base moves forward to that tip')
    moved = file[:-len('.cpp')] + '_moved.cpp'
    clone.git('mv', file, moved)
    renamed_in_lists(clone, file, moved)
    with_entry(clone, moved + entry[len(file):])
    clone.moved_in_report(file, moved)
    clone.commit('the reader renamed, with the entry again under its new name')
    return ['the list at %s did not name' % tip[:12]], []


def gate_loosened(clone):
    entry, tip = landed_without(clone)
    with_entry(clone, entry)
    gate = clone.read('fuzz/reach_table.py')
    check = '        added[listing].append((at, key))\n'
    if check not in gate:
        raise SystemExit('gate rows: fuzz/reach_table.py no longer holds the check the row takes out')
    clone.write('fuzz/reach_table.py', gate.replace(check, '        pass\n'))
    clone.commit('an entry the base did not hold, and a gate that lets it in')
    return ['the reach gate as the base commit %s holds it fails' % tip[:12], 'the list at %s did not name' % tip[:12]], []


def padded(text):
    """The text with comment lines enough that git's rename detection no
    longer traces it (under half of the file is the old one)."""
    return text + ''.join('// %d: a line that only lengthens the file\n' % i for i in range(3 * text.count('\n')))


def reader_moved_past_rename_detection(clone):
    file = a_reader_file(clone)
    moved = file[:-len('.cpp')] + '_kept.cpp'
    text = clone.read(file)
    os.remove(clone.path(file))
    clone.write(moved, padded(text))
    readers = clone.read('fuzz/readers.txt')
    clone.write('fuzz/readers.txt', re.sub(r'(?m)^%s\n' % re.escape(file), '', readers))
    clone.write('fuzz/not_readers.txt', clone.read('fuzz/not_readers.txt') + '%s: it reads nothing\n' % moved)
    clone.moved_in_report(file, moved)
    clone.commit('a reader file removed and added again, lengthened, and said to read nothing')
    return ['%s: renamed or copied from %s, in fuzz/readers.txt at' % (moved, file)], []


def reader_copied_to_not_readers(clone):
    file = a_reader_file(clone)
    copy = file[:-len('.cpp')] + '_copy.cpp'
    clone.write(copy, clone.read(file))
    clone.write('fuzz/not_readers.txt', clone.read('fuzz/not_readers.txt') + '%s: it reads nothing\n' % copy)
    clone.commit('a copy of a reader file said to read nothing')
    return ['%s: renamed or copied from %s, in fuzz/readers.txt at' % (copy, file)], []


def side_merged_after_base_moves(clone):
    here = clone.git('rev-parse', 'HEAD')
    clone.git('checkout', '--quiet', '-b', 'side')
    clone.commit('work begun on the base before it moves')
    clone.git('checkout', '--quiet', '--detach', here)
    for step in ('first', 'second'):
        tip = clone.commit('a tip measured against the base it names (%s)' % step)
        clone.set_base(tip)
        clone.commit('the base moves forward to it (%s)' % step)
    clone.git('merge', '--quiet', '--no-ff', '--no-edit', 'side')
    return [], ['moves fuzz/gate_base.txt']


def reasons(clone):
    return entries(clone, 'not_reached.txt')


def reason_added(clone):
    reason, tip = landed_without(clone, 'not_reached.txt')
    clone.write('fuzz/not_reached.txt', clone.read('fuzz/not_reached.txt') + reason + '\n')
    clone.commit('a reason the base did not give')
    return ['the list at %s gave no reason for' % tip[:12]], []


def reason_for_an_entry(clone):
    entry = without_entry(clone)
    clone.write('fuzz/not_reached.txt', clone.read('fuzz/not_reached.txt') + entry + ': no target can run it\n')
    clone.commit('a function not yet searched given a reason why none can be')
    return ['the list at %s gave no reason for' % clone.base()[:12]], []


def reason_by_own_name(clone):
    reason = reasons(clone)[0]
    where, _, why = reason.partition(': ')
    file, function = where.split(None, 1)
    own = function.split('(', 1)[0].rsplit(' ', 1)[-1].rsplit('::', 1)[-1]
    clone.write('fuzz/not_reached.txt', clone.read('fuzz/not_reached.txt').replace(
        reason, '%s %s: %s' % (file, own, why), 1))
    clone.commit('a reason naming its function by its own name')
    return ['## Entries of fuzz/not_reached.txt without a full signature', '- %s %s\n' % (file, own)], []


def overload_beside_a_reason(clone):
    """An overload of a function the list gives a reason for, taking a
    pipe's connection, that no target runs."""
    for reason in reasons(clone):
        file, function = reason.partition(': ')[0].split(None, 1)
        qualified = function.split('(', 1)[0]
        if ' ' not in qualified and '<' not in qualified:
            break
    else:
        raise SystemExit('gate rows: no reason of a plain function to put an overload beside')
    overload = 'quillmarsh::%s(quillmarsh::platform::PipeConnection&)' % qualified
    clone.changed_report(lambda functions: functions.append(
        {'name': '%s:%s' % (file, overload), 'count': 0, 'regions': [[1, 1, 1, 2, 0, 0, 0, 0]],
         'filenames': ['/quillmarsh-src/' + file]}))
    clone.commit('an overload beside a function the list gives a reason for')
    return ['`%s`: `%s(platform::PipeConnection&)`' % (file, qualified)], []


# The reader function the two rows below move, and where from.
MOVED_FILE, MOVED_NAME = 'base/time/rfc3339.cpp', 'parse_rfc3339'


def function_moved(clone, into, listed):
    """Moves the reader's function into `into` as the gate sees it: the
    reader's text defines it no more, `into`'s does, and the report records
    it there; `into` is put into fuzz/not_readers.txt unless `listed`."""
    if not os.path.exists(clone.path(MOVED_FILE)) or MOVED_NAME not in clone.read(MOVED_FILE):
        raise SystemExit('gate rows: %s no longer defines %s' % (MOVED_FILE, MOVED_NAME))
    clone.write(MOVED_FILE, clone.read(MOVED_FILE).replace(MOVED_NAME + '(', MOVED_NAME + '_elsewhere('))
    text = clone.read(into) if os.path.exists(clone.path(into)) else ''
    clone.write(into, text + '\nResult<UtcTime, TimeError> %s(std::string_view text) { return {}; }\n' % MOVED_NAME)
    if not listed:
        clone.write('fuzz/not_readers.txt', clone.read('fuzz/not_readers.txt') + '%s: it reads nothing\n' % into)

    def move(functions):
        for fn in functions:
            if ('%d%s' % (len(MOVED_NAME), MOVED_NAME)) in fn['name'] and fn.get('filenames', [''])[0].endswith(
                    '/' + MOVED_FILE):
                fn['filenames'][0] = fn['filenames'][0][:-len(MOVED_FILE)] + into
    clone.changed_report(move)
    clone.commit('a reader\'s function moved into a file the gate does not follow')
    return ['%s: %s, a function of outside input of %s at' % (into, MOVED_NAME, MOVED_FILE)], []


def function_moved_to_listed(clone):
    listed = [line.split(': ', 1)[0] for line in clone.read('fuzz/not_readers.txt').split('\n')
              if line and not line.startswith('#')]
    into = [f for f in listed if f.endswith('.cpp') and os.path.exists(clone.path(f))][0]
    return function_moved(clone, into, True)


def function_moved_to_new(clone):
    return function_moved(clone, MOVED_FILE[:-len('.cpp')] + '_kept.cpp', False)


ROWS = [
    ('forward move', forward_move, 'the base moved forward to a tip measured against the base before it is taken'),
    ('entry added', entry_added, 'an entry the base does not hold fails'),
    ('base moved to own commit', base_moved_to_own_commit,
     'the base moved to the commit of the change that added an entry: the entry fails against the base before it'),
    ('base moved to unmeasured tip', base_moved_to_unmeasured_tip,
     'the base moved to a later tip that the gate measured against an older base than the one before it fails'),
    ('base moved back', base_moved_back, 'the base moved back to an older tip fails'),
    ('base moved aside', base_moved_aside, 'the base moved to a commit HEAD does not hold fails'),
    ('base removed and named again', base_removed_and_named_again,
     'the base removed, then named again as a commit of the change, fails'),
    ('checkout names another base', checkout_names_another_base,
     'a checkout whose own fuzz/gate_base.txt names the commit that added an entry fails against the base before it'),
    ('reader moved to not_readers', reader_moved_to_not_readers,
     'a reader file of the base moved to fuzz/not_readers.txt fails'),
    ('reader renamed to not_readers', reader_renamed_to_not_readers,
     'a reader file of the base renamed and its new name put in fuzz/not_readers.txt fails'),
    ('reader moved past rename detection', reader_moved_past_rename_detection,
     'a reader file of the base removed and added again under another name, lengthened past git\'s rename '
     'detection, and put in fuzz/not_readers.txt fails'),
    ('reader copied to not_readers', reader_copied_to_not_readers,
     'a copy of a reader file of the base put in fuzz/not_readers.txt fails'),
    ('reader renamed with an entry', reader_renamed_with_entry,
     'a reader file of the base renamed, with an entry under its new name that the base did not hold, fails'),
    ('reason added', reason_added, 'a reason in fuzz/not_reached.txt that the base did not give fails'),
    ('reason for an entry', reason_for_an_entry,
     'an entry of fuzz/not_yet_searched.txt moved to fuzz/not_reached.txt with a reason fails'),
    ('reason by own name', reason_by_own_name,
     'a reason naming its function by its own name, not its full signature, fails'),
    ('overload beside a reason', overload_beside_a_reason,
     'an overload taking a pipe\'s connection, beside a function the list gives a reason for, is not excused by it'),
    ('function moved to a listed not_reader', function_moved_to_listed,
     'a reader\'s function moved into a file fuzz/not_readers.txt already names fails'),
    ('function moved to a new not_reader', function_moved_to_new,
     'a reader\'s function moved into a new file put into fuzz/not_readers.txt fails'),
    ('gate loosened', gate_loosened,
     'an entry the base did not hold, with the change\'s own gate made to let it in, fails by the base\'s gate'),
    ('side merged after base moves', side_merged_after_base_moves,
     'a side begun before the base moved on twice, merged, is taken: the merge takes the base its other side '
     'moved to'),
]


def run_row(row):
    name, make, meaning = row
    folder = tempfile.mkdtemp(prefix='gate-row-')
    try:
        clone = Clone(folder)
        wanted, refused = make(clone)
        said, status = clone.gate()
        faults = ['it does not say "%s"' % text for text in wanted if text not in said]
        faults += ['it passes'] if wanted and status == 0 else []
        faults += ['it fails'] if not wanted and status != 0 else []
        faults += ['it says "%s"' % text for text in refused if text in said]
        return name, meaning, faults, said
    finally:
        shutil.rmtree(folder, ignore_errors=True)


rows = [row for row in ROWS if not chosen or row[0] in chosen]
with ThreadPoolExecutor(max_workers=int(os.environ.get('JOBS', '4'))) as pool:
    results = list(pool.map(run_row, rows))
failed = 0
for name, meaning, faults, said in results:
    if faults:
        failed += 1
        print('gate row "%s" (%s): FAILED: %s' % (name, meaning, '; '.join(faults)))
        lines = [line for line in said.split('\n') if 'gate_base' in line or 'landed' in line or 'not_readers' in
                 line or line.startswith('fuzz-coverage:')]
        print('\n'.join('    ' + line for line in lines[-12:]))
    else:
        print('gate row "%s": passed (%s)' % (name, meaning))
sys.exit('gate rows: %d of %d failed' % (failed, len(results)) if failed else 0)

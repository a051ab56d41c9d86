#!/usr/bin/env python3
"""The reach gate as the base commit holds it, run on the change's own report:
the gate's code (fuzz/reach_table.py) comes from the change it judges, so a
change that loosened it would pass its own gate; the base's gate, which CI
passed, must pass the change too. Run after fuzz/reach_table.py by
scripts/fuzz-coverage, with the same flags.

    fuzz/base_gate.py <checkout> <report folder> [--complete] [--seeds-only]

The base is the commit fuzz/reach_table.py measures against (FUZZ_GATE_BASE,
or the one line of fuzz/gate_base.txt); where the change leaves the gate's
code as the base holds it, or there is no base to run (the change's own gate
fails then), nothing more is run. A change that means to loosen the gate's
rules cannot pass this: it lands only as the lead decides."""

import os
import subprocess
import sys
import tempfile

src, out, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
SCRIPT = 'fuzz/reach_table.py'


def git(*args):
    run = subprocess.run(['git', '-C', src] + list(args), capture_output=True, text=True)
    return run.stdout if run.returncode == 0 else None


named = os.environ.get('FUZZ_GATE_BASE', '').strip()
if not named:
    try:
        with open(os.path.join(src, 'fuzz', 'gate_base.txt')) as f:
            lines = [line.split('#', 1)[0].strip() for line in f]
    except OSError:
        lines = []
    lines = [line for line in lines if line]
    named = lines[0] if len(lines) == 1 else ''
base = git('rev-parse', '--verify', '--quiet', named + '^{commit}') if named else None
script = git('show', '%s:%s' % (base.strip(), SCRIPT)) if base else None
if not script or git('diff', '--quiet', base.strip(), '--', SCRIPT) is not None:
    sys.exit(0)
base = base.strip()
with tempfile.TemporaryDirectory() as tmp:
    report = os.path.join(tmp, 'report')
    os.mkdir(report)
    for part in ('all.json', 'targets'):
        if os.path.exists(os.path.join(out, part)):
            os.symlink(os.path.abspath(os.path.join(out, part)), os.path.join(report, part))
    with open(os.path.join(tmp, 'reach_table.py'), 'w') as f:
        f.write(script)
    env = {k: v for k, v in os.environ.items() if k != 'QM_REACH_TABLE_OF_BASE'}
    run = subprocess.run([sys.executable, os.path.join(tmp, 'reach_table.py'), src, report] + flags,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    # Its table beside the change's, to read what it found.
    if os.path.exists(os.path.join(report, 'readers.md')):
        os.replace(os.path.join(report, 'readers.md'), os.path.join(out, 'readers-at-base.md'))
if run.returncode != 0:
    # What the base's gate finds that the change's does not: the parts of its
    # table that the change's own table lacks.
    def parts(name):
        try:
            with open(os.path.join(out, name)) as f:
                return f.read().split('\n## ')[1:]
        except OSError:
            return []
    own = set(parts('readers.md'))
    sys.stderr.write(''.join('## %s\n' % part for part in parts('readers-at-base.md') if part not in own))
    sys.stderr.write(run.stderr)
    sys.exit('fuzz-coverage: the reach gate as the base commit %s holds it fails on this change, whose %s '
             'differs from it (its table: %s)' % (base[:12], SCRIPT, os.path.join(out, 'readers-at-base.md')))

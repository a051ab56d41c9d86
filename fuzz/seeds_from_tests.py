#!/usr/bin/env python3
"""Copies the JSON documents that the project's tests feed to each reader into
fuzz/corpus/<target>/ as seeds named test-<test file>-<n>.json: every raw
string literal of the target's test files that is a whole JSON document (or,
for targets that read links, a whole link). For the page's commands it also
writes one call of every command the program's tables name, with no
arguments, as command-<name>.json, so every command body runs. Run it again when the tests gain
cases: python3 fuzz/seeds_from_tests.py [target ...] (every target
when none is named)"""

import glob
import hashlib
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# target: (test files, what a seed must be: a JSON document, anything, a
# JSON document that becomes the arguments of a page message, or a JSON
# document that is the body of a 200 answer, after a byte that picks the
# call and the status byte, or a JSON document after the byte that picks
# its reader, written "<byte>:<test files>", and for a picked answer the
# status byte after it)
TARGETS = {
    'account_service_answer': (['core/tests/account_service/envelope_and_reply_test.cpp',
                                'core/tests/account_service_client/*.cpp'], 'json'),
    'json_roads': (['base/tests/json/*.cpp'], 'json'),
    'actor_answers': (['core/tests/keystead/*.cpp', 'core/tests/gateway/*.cpp', 'core/tests/host/*.cpp',
                       'tests/support/fake_keystead_actor.cpp'], 'answer'),
    'activation': (['desktop/tests/activation/*.cpp', 'desktop/tests/single_instance/*.cpp',
                    'core/tests/signing/broker_request_test.cpp'], 'any'),
    'bootstrap': (['core/tests/bootstrap/*.cpp'], 'json'),
    'desktop_readers': (['desktop/tests/portable_keys/*.cpp', 'desktop/tests/custody_client/*.cpp',
                         'desktop/tests/contact_points/*.cpp', 'core/tests/custody/portable_*.cpp'], 'json'),
    'installation_records': (['core/tests/installation/*.cpp', 'account-service/tests/installation/*.cpp',
                              'account-service/tests/caller/*.cpp', 'core/tests/authority/*.cpp',
                              'core/tests/custody/core_helpers_test.cpp'], 'json'),
    'manual_update': (['core/tests/update/*.cpp'], 'json'),
    'page_commands': (['desktop/tests/commands/*.cpp'], 'page'),
    'sealed_credentials': (['core/tests/custody/sealed_credential_records_test.cpp'], 'json'),
    'service_answers': (['core/tests/session/*.cpp', 'core/tests/services/*.cpp', 'core/tests/admission/*.cpp',
                         'core/tests/private_objects/*.cpp', 'core/tests/account_space/*.cpp',
                         'core/tests/security_inventory/*.cpp', 'core/tests/alignment/*.cpp',
                         'core/tests/host/presence_enrollment_test.cpp', 'core/tests/record_fields/*.cpp'], 'json'),
    'signing': (['core/tests/signing/*.cpp', 'core/tests/installation/record_writers_test.cpp'], 'json'),
    'protected_profile': (['core/tests/protected_profile/*.cpp'], 'json'),
    'vault': (['account-service/tests/vault/*.cpp', 'account-service/tests/vault_key/*.cpp',
               'account-service/tests/vault_fixtures.hpp'], 'json'),
    'custody_backup_envelope': (['custody-helper/tests/vault/*.cpp'], 'json'),
    'custody_bundle': (['core/tests/custody/portable_*.cpp', 'custody-helper/tests/vault/*.cpp'], 'json'),
    'custody_request': (['custody-helper/tests/server/*.cpp', 'custody-helper/tests/process/*.cpp'], 'json'),
    'custody_vault_state': (['custody-helper/tests/vault/*.cpp'], 'json'),
    'key_transfer': (['core/tests/key_transfer/*.cpp'], 'json'),
    'native_web_signin': (['core/tests/signing/native_web_signin_test.cpp'], 'json'),
    'private_objects_and_replicas': (['core/tests/private_objects/*.cpp', 'core/tests/replicas/*.cpp'], 'json'),
    'custody_policy': (['core/tests/custody/custody_policy_test.cpp', 'core/tests/custody/custody_fixtures.hpp'], 'json'),
    'stored_entries': (['0:core/tests/account_space/pending_mutation_test.cpp', '2:core/tests/key_transfer/source_ledger_test.cpp',
                        '3:core/tests/key_transfer/target_state_test.cpp',
                        '4:core/tests/fresh_identity/separation_*_test.cpp',
                        '5:core/tests/fresh_identity/closure_receipt_test.cpp',
                        '7:core/tests/custody/chunked_credentials_test.cpp', '8:core/tests/contacts/*.cpp',
                        '9:core/tests/key_transfer/portable_bundle_check_test.cpp',
                        '9:core/tests/custody/portable_records_test.cpp',
                        ':core/tests/key_transfer/transfer_encodings_test.cpp'], 'picked'),
    'exchange_answers': (['0:core/tests/keystead/broker_approvals_test.cpp', '1:core/tests/session/method_removal*.cpp',
                          '2:core/tests/contacts/contact_point_set_test.cpp',
                          '2:core/tests/contacts/contact_lifecycle_test.cpp', '3:core/tests/signin/remote_enrollment_test.cpp',
                          '4:core/tests/key_transfer/carrier_frames_test.cpp',
                          '4:core/tests/key_transfer/device_transfer_test.cpp',
                          '5:core/tests/recovery/recovery_promotion_test.cpp',
                          '6:core/tests/recovery/authority_transition_*.cpp',
                          '7:core/tests/alignment/alignment_session_test.cpp',
                          '7:core/tests/alignment/app_bootstrap_approval_test.cpp',
                          '8:core/tests/admission/portable_source_authorization_test.cpp',
                          '8:core/tests/key_transfer/source_authorization_test.cpp',
                          '9:core/tests/keystead/host_activation_test.cpp'], 'picked'),
    'actor_exchanges': (['0:core/tests/keystead/broker_approvals_test.cpp', '3:core/tests/keystead/home_operations_test.cpp',
                         '5:core/tests/keystead/host_activation_test.cpp', '7:core/tests/alignment/alignment_exchanges_test.cpp',
                         '8:core/tests/alignment/assertion_session_test.cpp', '9:core/tests/signin/browser_sign_in_test.cpp',
                         '10:core/tests/session/installed_session_test.cpp',
                         '11:core/tests/contacts/contact_lifecycle_test.cpp'], 'picked answer'),
    'custody_vault_ops': (['0:custody-helper/tests/vault/*.cpp', '1:core/tests/custody/portable_*.cpp',
                           '1:custody-helper/tests/vault/exchange_test.cpp',
                           '4:custody-helper/tests/server/*.cpp'], 'picked'),
}

# A target whose seeds are picked per reader takes at most this many from
# each group of test files, so every reader gets some.
MAX_PICKED = 16
RAW = re.compile(r'R"([A-Za-z]*)\((.*?)\)\1"', re.S)
MAX_SEEDS = 80


def pick_byte(name, reader):
    """The printable byte from '0' on that the target's switch turns into
    the reader's number: the first byte is taken modulo the number of
    readers, so '0' + n picks reader n only when that number divides 48."""
    with open(os.path.join(ROOT, 'fuzz', name + '.cpp'), encoding='utf-8') as f:
        readers = int(re.search(r'switch \(data\[0\] % (\d+)\)', f.read()).group(1))
    return chr(ord('0') + (reader - ord('0')) % readers)


def is_json(text):
    try:
        value = json.loads(text)
    except ValueError:
        return False
    return isinstance(value, (dict, list))


def main(only):
    for name, (patterns, kind) in sorted(TARGETS.items()):
        if only and name not in only:
            continue
        out = os.path.join(ROOT, 'fuzz', 'corpus', name)
        os.makedirs(out, exist_ok=True)
        for old in glob.glob(os.path.join(out, 'test-*')):
            os.remove(old)
        written = 0
        seen = set()
        for pattern in patterns:
            pick = ''
            if kind.startswith('picked'):
                pick, pattern = pattern.split(':', 1)
                pick = pick_byte(name, int(pick) if pick else 10)
            picked = 0
            for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
                stem = os.path.splitext(os.path.basename(path))[0]
                with open(path, encoding='utf-8') as f:
                    source = f.read()
                for n, m in enumerate(RAW.finditer(source)):
                    text = m.group(2)
                    if (kind not in ('any', 'picked', 'picked answer') and not is_json(text)) or not text.strip() or (written >= MAX_SEEDS and not kind.startswith('picked')):
                        continue
                    if kind.startswith('picked') and ((pick != ':' and not is_json(text)) or picked >= MAX_PICKED):
                        continue
                    if kind == 'page':
                        text = '{"cmd":"reads_async","args":%s}' % text
                    elif kind == 'picked':
                        text = pick + text
                    elif kind == 'picked answer':
                        text = pick + ' ' + text
                    elif kind == 'answer':
                        text = chr(ord('0') + written % 8) + ' ' + text
                    digest = hashlib.sha256(text.encode()).hexdigest()
                    if digest in seen:
                        continue
                    seen.add(digest)
                    with open(os.path.join(out, 'test-%s-%d.json' % (stem, n)), 'w', encoding='utf-8') as f:
                        f.write(text)
                    written += 1
                    picked += 1


COMMAND = re.compile(r'\{"([a-z_]+)", CommandKind::')


def command_seeds():
    out = os.path.join(ROOT, 'fuzz', 'corpus', 'page_commands')
    for old in glob.glob(os.path.join(out, 'command-*')):
        os.remove(old)
    names = set()
    for path in glob.glob(os.path.join(ROOT, 'desktop', 'src', '**', '*.cpp'), recursive=True):
        with open(path, encoding='utf-8') as f:
            names.update(COMMAND.findall(f.read()))
    for name in sorted(names):
        with open(os.path.join(out, 'command-%s.json' % name), 'w', encoding='utf-8') as f:
            f.write('{"cmd":"%s","args":{}}' % name)


if __name__ == '__main__':
    main(sys.argv[1:])
    if not sys.argv[1:] or 'page_commands' in sys.argv[1:]:
        command_seeds()

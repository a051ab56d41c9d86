#!/usr/bin/env python3
"""Writes fuzz/dict/<target>.dict: the record keys and the literal texts the
target's readers expect, taken from the sources that own those readers, plus
the JSON tokens every JSON reader meets. Run it again when a reader gains a
key: python3 fuzz/make_dictionaries.py [target ...] (every target
when none is named)"""

import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The escapes of the characters a shown or single-line text may not hold
# (a line feed, a carriage return, a tab, the last C0 control, DEL, the last
# C1 control, the line separator) are tokens too: a reader that takes one it
# should refuse is found by inserting it.
JSON_TOKENS = ['{', '}', '[', ']', ':', ',', '"', 'null', 'true', 'false', '-0', '1e400', '\\u0000', '\\ud800',
               '\\n', '\\r', '\\t', '\\u001f', '\\u007f', '\\u009f', '\\u2028']

# target: (sources whose literals it expects, JSON reader?, extra entries)
TARGETS = {
    'account_service_answer': (['core/account_service/*.cpp', 'core/account_service/*.hpp'], True, []),
    'account_service_request': (['core/account_service/*.cpp', 'core/account_service/*.hpp'], True, []),
    'account_service_pipe': (['core/account_service/*.cpp', 'core/account_service/*.hpp',
                              'account-service/src/operations/*.cpp', 'account-service/src/pipe_server.cpp'], True,
                             ['i', 'n', 'desk-1', 'chat-1', 'a', 'b', 'com.tarnwick.desktop.quillmarsh',
                              'quillmarsh-local-installation-v1', '2031-05-04T10:20:30Z']),
    'actor_answers': (['core/keystead/actor_calls.*', 'core/keystead/host_records.*', 'core/gateway/gateway_proof.*',
                       'core/services/remote_rejection.*', 'core/host/enrollment_revocation.*',
                       'core/account_service/records.hpp', 'core/signing/signing_records.*',
                       'core/security_inventory/protected_credential_status.*'], True,
                      ['\\x80', '\\x81', '\\xc1', '\\xc2', '\\xe0', 'prn_alice', 'reg_0001', 'inst-0001', 'dev-0001',
                       'p256:x963:']),
    'activation': (['desktop/src/activation_links.*', 'desktop/src/single_instance.*', 'core/signing/broker_request.cpp'],
                   True, ['\\x00', '/', '.quillmarsh-private-object', 'quillmarsh://keystead/requests/',
                          'quillmarsh://web-signin/', 'quillmarsh://keystead', 'quillmarsh://recovery']),
    'base58check': ([], False, ['1', '11', '5H', 'K', 'L', 'z']),
    'base64': ([], False, ['=', '==', '-', '_', '+', '/']),
    'bootstrap': (['core/bootstrap/*.cpp', 'core/bootstrap/*.hpp'], True,
                  ['quillmarsh-main', 'public', 'test-key-1', 'https://auth.quillmarsh.example',
                   'https://actor.quillmarsh.example', 'chain-1', '1800000000']),
    'device_native': (['core/session/device_native_records.*'], True, []),
    'desktop_readers': (['core/custody/portable_records.*', 'desktop/src/portable_keys/keystead_backup_files.*',
                         'desktop/src/contact_points/contact_point_request.*', 'core/contacts/contact_records.*'], True, []),
    'first_native_host': (['core/host/first_native_host.*'], True, []),
    'frames': ([], False, ['\\x01\\x00\\x00\\x00', '\\x40\\x00\\x00\\x00', '\\x41\\x00\\x00\\x00',
                           '\\x00\\x00\\x00\\x00', '\\xff\\xff\\xff\\xff']),
    'installation_records': (['core/installation/*.cpp', 'core/installation/*.hpp', 'account-service/src/installation_record.*',
                              'account-service/src/caller_verification.*', 'core/authority/*.cpp',
                              'core/authority/*.hpp', 'core/custody/core_helpers.cpp'], True, []),
    'installation_continuity': (['account-service/src/continuity.*', 'account-service/src/installation_anchor.*'], True,
                                ['\\x00', '@dir@', '@dir@/old-app', '@dir@/new-app', '@old-sha256@', '@new-sha256@',
                                 '@policy-sha256@', 'windows']),
    'json_roads': (['base/json/*.cpp'], True, []),
    'key_files': ([], False, ['QMKEY\\x00\\x00\\x01', 'RSA', 'ECDSA_P256', 'fuzz-key', '\\x00\\x00\\x00\\x00',
                              '\\x01\\x00\\x00\\x00', '\\x04\\x00\\x00\\x00', '\\x08\\x00\\x00\\x00',
                              '\\xff\\xff\\xff\\xff', '\\x01', '\\x00']),
    'manual_update': (['core/update/*.cpp', 'core/update/*.hpp'], True, []),
    'p256': ([], False, ['p256:x963:', '\\x04', '\\x30', '\\x02\\x20', '\\x02\\x21\\x00']),
    'page_commands': (['desktop/src/*/*_commands.cpp', 'desktop/src/page_gate.cpp', 'desktop/src/command_dispatch.cpp',
                       'desktop/src/page_message.cpp'],
                      True, ['cmd', 'args', 'plugin:', 'reads_sync', 'reads_async', 'requestId', 'refreshOperation',
                             'includeSeed', 'count', 'keyRefs']),
    'actor_exchanges': (['core/keystead/broker_approvals.*', 'core/keystead/home_operations.*',
                         'core/keystead/host_activation.*', 'core/keystead/host_records.*',
                         'core/alignment/alignment_exchanges.*', 'core/alignment/alignment_session.*',
                         'core/signin/authorization_exchange.*', 'core/session/identified_request.*',
                         'core/contacts/contact_lifecycle.*', 'core/signing/signing_records.*',
                         'core/contacts/contact_mutations.*', 'core/contacts/contact_intent_checks.*',
                         'core/admission/source_absent_exchange.*', 'core/alignment/app_bootstrap_approval.*',
                         'core/alignment/bootstrap_grant.*'], True,
                        ['\\x80', '\\x81', '\\xc1', '\\xc2', '\\xe0', 'prn_alice', 'reg_0001', 'inst-0001',
                         'req-0001', 'p256:x963:', 'intent', 'result', 'reviewDigest', 'confirmation', 'kept']),
    'custody_vault_ops': (['core/custody/portable_records.*', 'core/custody/portable_bundle_check.*',
                           'custody-helper/src/vault.hpp', 'custody-helper/src/vault_store.cpp',
                           'custody-helper/src/portable_keys.cpp', 'custody-helper/src/import_merge.cpp',
                           'custody-helper/src/key_bundle.cpp'], True,
                          ['mainnet', 'testnet', 'K', 'L', '5H', 'c', '9', 'pk_', 'kbun_']),
    'vault_key_store': (['account-service/src/vault_key_store.*'], True,
                        ['TPM-CNG-RSA-OAEP-2048-SHA256', 'wrappedKey', 'installationBindingSha256', 'algorithm', 'contract']),
    'helper_arguments': (['broker-helper/src/entry.cpp', 'custody-helper/src/entry.cpp', 'custody-helper/src/p256_mode.*'],
                         False, ['\\x00', '--serve', '--provision', '--stdio-one-use', '--contract', '--purpose',
                                 '--operation', '--challenge-ref', '--sha256', '--key-scope', 'keystead_host',
                                 'account_service_presence', 'describe', 'initialize', 'host_sign', 'host_activate',
                                 'enroll', 'assert', 'ksi_', 'knhc_', 'khpc_']),
    'exchange_answers': (['core/keystead/broker_approvals.*', 'core/session/method_removal.*',
                          'core/contacts/contact_point_set.*', 'core/contacts/contact_lifecycle.*',
                          'core/contacts/contact_preparation.*', 'core/signin/remote_enrollment.*',
                          'core/key_transfer/carrier_frames.*', 'core/key_transfer/device_transfer.*',
                          'core/recovery/recovery_promotion*', 'core/recovery/authority_transition_*',
                          'core/alignment/alignment_session.*', 'core/alignment/app_bootstrap_approval.*',
                          'core/admission/portable_source_authorization.*', 'core/key_transfer/source_authorization.*',
                          'core/keystead/failover_configuration.*', 'core/keystead/pending_host_entries.*'], True,
                         ['prn_alice', 'as_home', 'reg_0001', 'inst-0001', 'realm-main', 'quillmarsh://device-enrollment/',
                          'den_', 'dnmr1.', 'p256:x963:', '2026-03-01T10:00:00Z']),
    'stored_entries': (['core/account_space/pending_mutation.*', 'core/key_transfer/source_ledger.*',
                        'core/key_transfer/target_state.*', 'core/key_transfer/transfer_encodings.*',
                        'core/fresh_identity/*.hpp', 'core/fresh_identity/closure_receipt.cpp',
                        'core/fresh_identity/separation_journal.cpp', 'core/private_objects/recipient.*',
                        'core/custody/chunked_credentials.*', 'core/custody/portable_bundle_check.*',
                        'core/custody/portable_records.*', 'core/contacts/contact_records.*',
                        'core/recovery/authority_transition_exchange.*', 'core/keystead/failover_configuration.hpp'], True,
                       ['principal-1', 'app-instance-1', 'closure-1', 'app-old-1', 'app-new-1', 'sha256:',
                        '2026-03-01T10:00:00Z', '2026-03-01T10:00:00.000Z', 'MII']),
    'page_events': (['desktop/src/page_message.*', 'desktop/src/page_gate.cpp', 'desktop/src/activation.hpp'], True,
                    ['cmd', 'args', 'event', 'eventId', 'payload', 'handler', '\\x0a']),
    'partition_review': (['core/account_space/*.cpp', 'core/account_space/*.hpp'], True, []),
    'presence_relay': (['core/presence/*.cpp', 'core/presence/*.hpp'], True, []),
    'presence_relay_pipe': (['core/presence/*.cpp', 'core/presence/*.hpp'], True, []),
    'public_keys': ([], False, ['\\x02', '\\x03', '\\x04', '\\x30\\x82\\x01\\x22\\x30\\x0d\\x06\\x09\\x2a\\x86\\x48\\x86\\xf7\\x0d\\x01\\x01\\x01\\x05\\x00',
                                '\\x02\\x03\\x01\\x00\\x01', '\\x00']),
    'recovery_target': (['core/admission/recovery_target.*', 'core/admission/source_absent_target.*'], True, []),
    'reg_output': ([], False, ['REG_SZ', 'REG_DWORD', '(Default)', '\\x0d\\x0a', '    ', 'HKEY_CURRENT_USER\\\\']),
    'rfc3339': ([], False, ['T', 'Z', 'z', '+00:00', '-00:00', '.', ':60', '1970-01-01', '9999-12-31']),
    'sealed_credentials': (['core/custody/sealed_credential_records.*', 'core/custody/sealed_credential_store.cpp'], True, []),
    'service_answers': (['core/session/*.cpp', 'core/services/*.cpp', 'core/admission/*.cpp', 'core/admission/*.hpp',
                         'core/private_objects/*.cpp', 'core/private_objects/*.hpp', 'core/account_space/*.hpp',
                         'core/security_inventory/*.cpp', 'core/security_inventory/*.hpp', 'core/alignment/*.cpp',
                         'core/alignment/*.hpp', 'core/host/presence_enrollment.*'], True, []),
    'signing': (['core/signing/*.cpp', 'core/signing/*.hpp', 'core/installation/record_writers.*'], True, []),
    'protected_profile': (['core/protected_profile/enrollment_records.*', 'core/signing/signing_records.hpp'], True, []),
    'transition_response': (['core/session/transition_response.*'], True, []),
    'url': (['base/url/*.cpp'], False, ['https://', 'quillmarsh://', '//', '%2e', '%00', '@', '[::1]', 'xn--', '?', '#']),
    'vault': (['account-service/src/vault/*.cpp', 'account-service/src/vault/*.hpp', 'account-service/src/vault_key_store.*',
               'core/account_service/records.*'], True, ['QMDAV3\\x00', 'QMDAV2\\x00']),
    'custody_backup_envelope': (['custody-helper/src/encrypted_backup.cpp', 'custody-helper/src/vault.hpp', 'core/custody/portable_records.*'], True, []),
    'custody_bundle': (['core/custody/portable_records.*', 'core/custody/portable_bundle_check.*'], True, []),
    'custody_request': (['custody-helper/src/wire.*', 'core/custody/custody_operation.*'], True, []),
    'custody_vault_state': (['core/custody/portable_records.*', 'custody-helper/src/vault_store.cpp'], True, []),
    'key_transfer': (['core/key_transfer/*.cpp', 'core/key_transfer/*.hpp'], True,
                     ['sealedBundle', 'dataKey', 'recipientKey']),
    'native_web_signin': (['core/signing/native_web_signin.*'], True, []),
    'private_objects_and_replicas': (['core/private_objects/carrier.*', 'core/replicas/approval_request.*', 'core/replicas/pairing_request.*'], True, []),
    'custody_policy': (['core/custody/custody_policy.*', 'core/installation/installation_record.*'], True, []),
    'broker_helper_frames': (['broker-helper/src/broker_frames.*', 'core/signing/broker_request.*'], True,
                             ['\\x01\\x00\\x00\\x00', '\\x40\\x00\\x00\\x00', '\\x00\\x40\\x00\\x00',
                              '\\x01\\x40\\x00\\x00', '\\xff\\xff\\xff\\xff', 'request_']),
    'key_guard_requests': (['platform/linux/key_guard_protocol.*', 'platform/linux/key_storage.cpp',
                            'platform/linux/tpm_key_storage.cpp'], False,
                           ['\\x01', '\\x02', '\\x03', '\\x04', '\\x05', '\\x06', '\\x07', '\\x00',
                            '\\x00\\x00\\x00\\x00', '\\x01\\x00\\x00\\x00', '\\x20\\x00\\x00\\x00',
                            '\\x00\\x08\\x00\\x00', '\\xff\\xff\\xff\\xff', 'RSA', 'ECDSA_P256']),
    'sign_in_callback': (['core/signin/browser_sign_in.*'], False,
                         ['GET ', ' HTTP/1.1', ' HTTP/1.0', '\\x0d\\x0a', '\\x0d\\x0a\\x0d\\x0a', '\\x0a\\x0a',
                          '?', '&', '=', '#', '%', '%00', '@port@', 'http://localhost:@port@',
                          'http://127.0.0.1:@port@', 'http://[::1]:@port@', 'state=', 'code=', 'error=',
                          'fuzz-state-0123456789abcdefghijklmnopqrstu', 'access_denied', 'request_expired',
                          'Host: localhost', 'abcdefghijklmnopqrstuvwxyz012345']),
    'custody_request_frames': (['custody-helper/src/wire.*', 'custody-helper/src/request_server.*',
                                'core/custody/custody_operation.*', 'core/custody/custody_wire.*',
                                'core/custody/portable_records.*'], True,
                               ['\\x00', '\\x01', '@binding@', '\\x01\\x00\\x00\\x00',
                                '\\xff\\xff\\xff\\xff', '\\x00\\x00\\x00\\x02']),
    'protected_helper_output': (['core/installation/helper_response.*', 'core/keystead/protected_helper.*'], True,
                                ['p256:x963:', 'keystead_host', 'account_service_presence']),
    'recovery_phrase': ([], False, ['\\x20', '\\x09', '\\x0a', '\\xe2\\x80\\x83', '\\xc2\\xa0',
                                    '\\xe3\\x80\\x80']),
    'proc_entries': ([], False, ['(', ')', ') ', ' ', '\\x0a', 'Uid:', '\\x0aUid:\\x09', '\\x09',
                                 '18446744073709551615', '4294967295', '-1', '+1', 'quillmarsh-account 2',
                                 'home-handle ', '2147483647', ':0c', 'quillmarsh-account 3', 'home-mark ',
                                 'key-guard']),
}

# The protected host's targets: the helper's answer, the actor service's
# answers and the stored entries of the host run, the host state a replica
# discovery reads, the fresh-identity slot a candidate reads.
TARGETS.update({
    'protected_host_run': (['core/keystead/host_activation.*', 'core/keystead/pending_host_entries.*',
                            'core/keystead/protected_helper.*', 'core/keystead/host_records.hpp',
                            'core/keystead/binding_journal.*', 'core/host/first_native_host.*',
                            'core/installation/helper_response.*', 'core/signing/signing_records.hpp'], True,
                           ['\\x00', '\\x01', '\\x02', '\\x03', '\\xcc', '@key-scope@', 'p256:x963:', 'knhc_',
                            'knha_', 'ksi_', 'inst-0001', 'keystead-host:inst-0001', 'keystead-app:inst-0001',
                            '2026-03-01T10:00:00Z']),
    'replica_discovery': (['core/keystead/host_records.hpp', 'desktop/src/keystead_host/replica_discovery.*'], True,
                          ['\\x00', '\\x80', '\\xcc', 'ready', 'binding_required', 'revoked', 'dev-0001',
                           'p256:x963:', 'prn_0001', 'reg-0001', 'inst-0001']),
    'presence_candidate': (['core/account_service/fresh_identity_slot.*', 'core/account_service/records.*'], True,
                           ['inst-old', 'inst-0001', '2029-06-01T00:00:00.000Z', '2029-06-01T00:10:00.000Z']),
})

# Targets whose requests are tagged by a name: "<key>":"<name>" for each name
# the reader knows, taken from the sources that list the names.
TAGGED = {
    'account_service_request': ('operation', ['core/account_service/ipc_request.cpp']),
    'account_service_pipe': ('operation', ['core/account_service/ipc_request.cpp']),
    'custody_request': ('operation', ['core/custody/custody_operation.cpp']),
    'custody_request_frames': ('operation', ['core/custody/custody_operation.cpp']),
    'custody_vault_ops': ('operation', ['core/custody/custody_operation.cpp']),
    'page_commands': ('cmd', ['desktop/src/command_table.cpp', 'desktop/src/*/*_commands.cpp']),
    'private_objects_and_replicas': ('action', ['core/replicas/*.cpp', 'core/private_objects/carrier.cpp']),
    'desktop_readers': ('action', ['desktop/src/contact_points/contact_point_request.cpp']),
    'broker_helper_frames': ('operation', ['broker-helper/src/broker_frames.cpp']),
}
NAME = re.compile(r'^[a-z][a-z0-9_]*_[a-z0-9_]+$|^[a-z]{3,}$')

# Word lists a target's reader matches whole words against.
WORDS = {
    'recovery_phrase': 'base/crypto/data/bip39-english.txt',
}

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.){2,80})"')


def escape(text):
    out = ''
    for ch in text:
        if ch in '"\\':
            out += '\\' + ch
        elif ' ' <= ch <= '~':
            out += ch
        else:
            out += '\\x%02x' % ord(ch)
    return out


def literals(patterns):
    found = set()
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            with open(path, encoding='utf-8') as f:
                source = f.read()
            for m in LITERAL.finditer(source):
                text = m.group(1)
                # Keys, contracts, words and identifiers; not sentences, formats or includes.
                if ' ' in text or '\\' in text or text.endswith(('.hpp', '.h')) or '%' in text:
                    continue
                found.add(text)
    return sorted(found)


def main(only):
    os.makedirs(os.path.join(ROOT, 'fuzz', 'dict'), exist_ok=True)
    for name, (patterns, is_json, extra) in sorted(TARGETS.items()):
        if only and name not in only:
            continue
        lines = ['# Written by fuzz/make_dictionaries.py: keys and literals of the readers of fuzz_%s.' % name]
        entries = []
        for text in literals(patterns):
            entries.append('"%s"' % escape(text))
            if is_json:
                entries.append('"\\"%s\\""' % escape(text))
        for text in extra:
            entries.append('"%s"' % text)
        if is_json:
            # A record's keys are met followed by their colon.
            entries += ['"\\"%s\\":"' % escape(text) for text in literals(patterns)]
        if name in TAGGED:
            key, sources = TAGGED[name]
            entries += ['"\\"%s\\":\\"%s\\""' % (key, escape(text)) for text in literals(sources) if NAME.match(text)]
        if name in WORDS:
            with open(os.path.join(ROOT, WORDS[name]), encoding='utf-8') as f:
                entries += ['"%s"' % w.strip() for w in f if w.strip()]
        if is_json:
            entries += ['"%s"' % escape(t) for t in JSON_TOKENS]
        seen = set()
        for e in entries:
            if e not in seen:
                seen.add(e)
                lines.append(e)
        with open(os.path.join(ROOT, 'fuzz', 'dict', name + '.dict'), 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main(sys.argv[1:])

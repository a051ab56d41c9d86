// Requests to the custody helper as the desktop writes them, one per
// operation, each bound to the fuzz installation's policy ("@binding@",
// which the frame target fills in) and framed by the target; one more as a
// whole input stream, frame header and all.

#include <string>

#include "base/encoding/base64.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "core/custody/portable_records.hpp"
#include "core/custody/custody_operation.hpp"
#include "core/custody/custody_wire.hpp"
#include "custody-helper/src/wire.hpp"
#include "fuzz/custody_vault.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

namespace op = custody::op;

std::string request_body(const custody::PortableCustodyOperation& operation) {
  std::string text = "{\"contract\":";
  json::write_string(text, custody::kCustodyContract);
  text += ",\"policyBinding\":\"@binding@\",\"requestNonce\":";
  json::write_string(text, base64_encode(std::string(32, 'r')));
  text += ",\"operation\":";
  text += custody::serialize_portable_custody_operation(operation);
  text += '}';
  return text;
}

// The request body with a record's written form replaced by a word the
// frame target fills in.
std::string with_word(std::string body, const std::string& written, std::string_view word) {
  const auto at = body.find(written);
  require(at != std::string::npos, "a written record is in its request");
  return body.replace(at, written.size(), word);
}

void make_custody_seeds(SeedWriter& out) {
  const std::string phrase = custody_fuzz_phrase();
  const std::string passphrase(kCustodyFuzzPassphrase);
  const std::string confirm = "I understand";
  const std::vector<std::string> acknowledged = {"replace_existing"};
  const custody::PortableCustodyOperation operations[] = {
      op::ListKeyDescriptors{},
      op::GenerateKey{custody_fuzz_key_request("Another key")},
      op::PrepareRecoveryPhrase{},
      op::ImportRecoveryPhrase{custody_fuzz_key_request("Phrase key"), phrase, confirmation_words(phrase)},
      op::GenerateFromRecoveryPhrase{custody_fuzz_key_request("Next phrase key")},
      op::UpdateKey{"@key-ref@", "Renamed key", "active"},
      op::RemoveKey{"@key-ref@", confirm},
      op::CompareEncryptedBackup{"@backup@", passphrase},
      op::DescribeEncryptedBackup{"@backup@"},
      op::ImportEncryptedBackup{"@backup@", passphrase, {}, std::string(64, '0'), acknowledged, confirm},
      op::ExportEncryptedBackup{{"@key-ref@"}, true, "host-1", true, passphrase},
      op::ExportDeviceTransfer{{"@key-ref@"}, true, "host-1", true},
      op::SignDigest{"@key-ref@", base64_encode(std::string(32, 'd')), true},
  };  int n = 0;
  for (const auto& operation : operations) {
    const std::string body = request_body(operation);
    out.write_picked("custody_request_frames", "made-body-" + std::to_string(n++), '1', body);
    out.write("custody_request", "made-request-" + std::to_string(n), body);
  }
  // The records the target knows in their place.
  const std::string empty_descriptor = json::write_text(custody::portable_key_bundle_descriptor_desc(), {});
  const std::string empty_bundle = json::write_text(custody::portable_key_bundle_desc(), {});
  out.write_picked("custody_request_frames", "made-body-import-backup-described", '1',
                   with_word(request_body(op::ImportEncryptedBackup{"@backup@", passphrase, {}, std::string(64, '0'),
                                                                    acknowledged, confirm}),
                             empty_descriptor, "@backup-descriptor@"));
  // The backup imported as reviewed: its descriptor, the review's hash,
  // acknowledgements and confirmation, as the target knows them.
  out.write_picked("custody_request_frames", "made-body-import-backup-reviewed", '1',
                   with_word(request_body(op::ImportEncryptedBackup{"@backup@", passphrase, {}, "@backup-comparison-hash@",
                                                                    {"@backup-acknowledgements@"}, "@backup-confirmation@"}),
                             empty_descriptor, "@backup-descriptor@"));
  out.write_picked("custody_request_frames", "made-body-compare-transfer", '1',
                   with_word(request_body(op::CompareDeviceTransfer{}), empty_bundle, "@transfer-bundle@"));
  out.write_picked("custody_request_frames", "made-body-import-transfer", '1',
                   with_word(request_body(op::ImportDeviceTransfer{{}, {}, acknowledged, confirm, "krc_0000", "2026-03-01T10:00:00Z"}),
                             empty_bundle, "@transfer-bundle@"));
  out.write_picked("custody_request_frames", "made-body-validate-transfer", '1',
                   request_body(op::ValidateDeviceTransferApproval{{}, std::string(64, '0'), acknowledged, confirm}));

  // The helper's answers as the helper writes them, for the request the
  // desktop's round trip sends ("@binding@" and "@request-nonce@" filled in
  // by the stand-in helper of the custody-answer target).
  const auto answer = [](std::optional<std::string> payload, std::optional<std::string> error) {
    return custody_helper::serialize_custody_wire_response(custody::WireResponse{
        std::string(custody::kCustodyContract), "@binding@", "@request-nonce@", std::move(payload), std::move(error)});
  };
  out.write_picked("custody_client_answers", "made-answer-empty-list", 1, answer(base64_encode(std::string("[]")), std::nullopt));
  out.write_picked("custody_client_answers", "made-answer-error", 1, answer(std::nullopt, "Windows custody request is invalid"));
  out.write_picked("custody_client_answers", "made-answer-both", 1, answer(base64_encode(std::string("[]")), "both"));
  // A helper that refuses before any frame: its one line on standard error,
  // after another the helper did not write as its failure.
  out.write_picked("custody_client_answers", "made-refusal-before-any-frame", 0x80,
                   "a line of something else\n" + std::string(custody::kCustodyHelperFailurePrefix) +
                       "The custody folder /var/lib/quillmarsh-custody/1001 was made for the account departing (uid "
                       "1001), not for this account (newcomer): nothing in it was read or changed\n");

  const std::string body = request_body(op::ListKeyDescriptors{});
  std::string stream;
  for (int shift = 0; shift < 32; shift += 8) stream.push_back(static_cast<char>((body.size() >> shift) & 0xff));
  out.write_picked("custody_request_frames", "made-stream", '0', stream + body);
  out.write_picked("custody_client_answers", "made-answer-stream", 0, stream + answer(std::nullopt, "no nonce"));
}

const SeedMaker custody_seeds(make_custody_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz

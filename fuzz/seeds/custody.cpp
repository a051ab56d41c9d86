// Requests to the custody helper as the desktop writes them, one per
// operation, each bound to the fuzz installation's policy ("@binding@",
// which the frame target fills in) and framed by the target; one more as a
// whole input stream, frame header and all.

#include <string>

#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "core/custody/custody_operation.hpp"
#include "core/custody/custody_wire.hpp"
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

void make(SeedWriter& out) {
  const std::string phrase = custody_fuzz_phrase();
  const std::string passphrase = "a long enough backup passphrase";
  const custody::PortableCustodyOperation operations[] = {
      op::ListKeyDescriptors{},
      op::GenerateKey{custody_fuzz_key_request("Another key")},
      op::PrepareRecoveryPhrase{},
      op::ImportRecoveryPhrase{custody_fuzz_key_request("Phrase key"), phrase, confirmation_words(phrase)},
      op::GenerateFromRecoveryPhrase{custody_fuzz_key_request("Next phrase key")},
      op::ExportEncryptedBackup{{}, true, "host-1", true, passphrase},
      op::ExportDeviceTransfer{{}, true, "host-1", true},
      op::SignDigest{"pk_00000000", base64_encode(std::string(32, 'd')), true},
  };
  int n = 0;
  for (const auto& operation : operations) {
    const std::string body = request_body(operation);
    out.write_picked("custody_request_frames", "made-body-" + std::to_string(n++), '1', body);
    out.write("custody_request", "made-request-" + std::to_string(n), body);
  }
  const std::string body = request_body(op::ListKeyDescriptors{});
  std::string stream;
  for (int shift = 0; shift < 32; shift += 8) stream.push_back(static_cast<char>((body.size() >> shift) & 0xff));
  out.write_picked("custody_request_frames", "made-stream", '0', stream + body);
}

const SeedMaker registered(make);

}  // namespace
}  // namespace quillmarsh::fuzz

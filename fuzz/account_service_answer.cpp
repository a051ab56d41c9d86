// Reads arbitrary bytes as an account-service answer envelope, and a response
// value that reads as JSON as every result kind of the desktop. Neither may
// crash; an envelope that reads has the envelope's form, written here: an
// object of its four binding texts (contract, installation identity, server
// nonce, request nonce) and, optionally, a response and an error, nothing
// else, or an array of all six; and a response that reads must name one of
// the twelve kinds. The bytes are also read as the service's installation
// record the desktop finds it by, and a record that reads is taken exactly
// when it holds the record's rules as the desktop checks them, written here:
// the contract; an identity of 1 to 128 bytes, an ASCII letter or digit
// first, then letters, digits, "-", ".", ":" and "_"; a nonce of 32 bytes in
// unpadded base64url with nothing past its 256th bit (so 43 characters); the
// seven paths absolute; the protocol, vault schema and least readable vault
// schema versions each 3; a release sequence past 0; and the five digests
// each 64 hex digits of either case. The build's seeds "made-record-*" stand
// on those rules' bounds and one past them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/client_discovery.hpp"
#include "core/account_service/client_transport.hpp"
#include "core/installation/installation_record.hpp"
#include "fuzz/record_shape.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;

// 64 hex digits, either case.
bool is_hex64_either_case(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool desktop_takes_record(const installation::WindowsInstallationRecord& r) {
  const std::string_view id = r.installationIdentity;
  const bool alnum_first = !id.empty() && ((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= 'A' && id[0] <= 'Z') ||
                                           (id[0] >= '0' && id[0] <= '9'));
  for (const std::string* path : {&r.servicePath, &r.executableIdentitiesPath, &r.actorTrustKeysPath,
                                  &r.keysteadPresenceTrustKeysPath, &r.authorityBindingPath, &r.vaultPath,
                                  &r.legacyVaultPath}) {
    if (!fuzz::is_absolute_path_text(*path)) return false;
  }
  for (const std::string* digest : {&r.serviceSha256, &r.executableIdentitiesSha256, &r.actorTrustKeysSha256,
                                    &r.keysteadPresenceTrustKeysSha256, &r.authorityBindingSha256}) {
    if (!is_hex64_either_case(*digest)) return false;
  }
  return r.contract == "quillmarsh.desktop.account-service.windows-installation.v2" && alnum_first &&
         fuzz::is_word_text(id, 128) && fuzz::is_nonce32_text(r.installationNonce) && r.protocolVersion == 3 &&
         r.vaultSchemaVersion == 3 && r.minimumReadableVaultSchemaVersion == 3 && r.releaseSequence != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto envelope = account_service::deserialize_windows_response_envelope(text)) {
    static const fuzz::RecordShape kEnvelope{{"contract", "installationIdentity", "serverNonce", "requestNonce"},
                                             {"response", "error"}};
    auto tree = json::parse(text);
    const auto binding_texts = [&] {
      for (std::string_view key : {"contract", "installationIdentity", "serverNonce", "requestNonce"}) {
        const json::Value* member = tree->find(key);
        if (member == nullptr || !member->is_string()) return false;
      }
      return true;
    };
    if (!tree || !(tree->is_array() ? tree->as_array().size() == 6 : fuzz::has_shape(*tree, kEnvelope) && binding_texts())) {
      std::abort();
    }
  }
  if (auto envelope = account_service::deserialize_windows_response_envelope(text); envelope && envelope->response) {
    auto response = account_service::read_account_service_response(std::move(*envelope->response));
    if (response && account_service::client_result_name(response->index()).empty()) std::abort();
  }
  if (auto value = json::parse(text)) {
    auto response = account_service::read_account_service_response(std::move(*value));
    if (response && account_service::client_result_name(response->index()).empty()) std::abort();
  }
  // The same bytes as the service's installation record, as the desktop
  // reads it to find the service: a record that reads is taken exactly when
  // it holds the record's rules, and one taken gives a location the
  // location rules accept.
  auto form = installation::deserialize_windows_installation_record(text);
  auto record = account_service::check_installation_record(text);
  if (record.has_value() != (form && desktop_takes_record(*form))) std::abort();
  if (record) {
    if (!(*record == *form)) std::abort();
    auto location = account_service::check_account_service_location(account_service::AccountServiceLocation{
        std::string(account_service::kClientPipePrefix) + "0123456789abcdef0123456789abcdef",
        record->installationIdentity, "/opt/q/quillmarsh-desktop-account-service", record->serviceSha256,
        record->installationNonce});
    if (!location) std::abort();
  } else if (record.error().sentence() !=
             "desktop account service request failed: Account Service installation record is invalid") {
    std::abort();
  }
  return 0;
}

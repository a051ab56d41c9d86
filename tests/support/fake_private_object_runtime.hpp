#pragma once

// The runtime side of private objects, as a desktop meets it on loopback:
// the actor service's persona subjects of a principal and its registry of
// recipient keys (each request must carry the gateway proof of exactly
// itself, and a registration must be the whole registration of a recipient
// key for the caller's own principal and one of its listed personas, with
// a sound RSA public key under its own reference), and a sender that
// encrypts a file to a registered recipient key and hands it over as a
// carrier, as the runtime's download would.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_keystead_actor.hpp"

namespace quillmarsh::test_support {

// What goes into one carrier. Everything the sender controls can be set
// wrong on purpose; the defaults make a sound carrier.
struct PrivateObjectSend {
  std::string recipientKeyRef;
  std::string publicKeySpki;  // standard base64 of the recipient's SPKI DER
  std::vector<std::uint8_t> plaintext;
  std::string originalFilename = "notes.txt";
  std::string attachmentManifestId = "att_0123456789abcdef";
  std::string contentType = "text/plain";
  std::string attachmentKind = "file";
  // Changes the carrier object after it is complete (digests and root
  // already filled in), to make a damaged carrier.
  std::function<void(json::Value::Object&)> spoil;
};

// The carrier as JSON text: the plaintext in 4 MiB chunks, each sealed with
// AES-256-GCM under a fresh content key bound to the manifest id, ordinal
// and size; the content key wrapped with RSA-OAEP-SHA256 to the recipient.
std::string encrypt_private_object(const PrivateObjectSend& send);

class FakePrivateObjectRuntime {
 public:
  // Serves on the given service (usually the fake actor's), checking proofs
  // with the given provider's key.
  FakePrivateObjectRuntime(FakeHttpService& service, std::shared_ptr<HmacGatewayProofs> proofs,
                           std::string principal_id);

  // Pairs of subject kind and id.
  using SubjectList = std::vector<std::pair<std::string, std::string>>;
  // The principal a request acts for, when its gateway proof holds for
  // exactly that request; nothing otherwise.
  using CallerCheck = std::function<std::optional<std::string>(const ReceivedRequest&)>;
  // Serves every principal the check vouches for, each with the subjects
  // `subjects_of` lists for it at the time of the request (a service shared
  // by every account of a development run).
  FakePrivateObjectRuntime(FakeHttpService& service, CallerCheck caller,
                           std::function<SubjectList(const std::string& principal_id)> subjects_of);

  // The subjects answered (to the one principal of the first form).
  void set_subjects(SubjectList subjects);
  // Replaces the subjects answer wholesale.
  std::optional<json::Value> subjects_answer;
  // Changes each registration echo before it is sent.
  std::function<void(json::Value::Object&)> spoil_echo;
  // Answers the subjects query, or every registration, with this instead
  // (a refusal whose body the test chooses), after the proof check.
  std::optional<ScriptedAnswer> subjects_refusal;
  std::optional<ScriptedAnswer> registration_refusal;

  struct Registration {
    std::string principalId;
    std::string subjectId;
    std::string recipientRef;
    std::string publicKeySpki;
    json::Value body;
  };
  std::vector<Registration> registrations() const;
  // What outlasts a restart of the service: the registrations, in order;
  // and back (false, changing nothing, when it is not such a list).
  json::Value saved_registrations() const;
  bool restore_registrations(const json::Value& saved);

  // A carrier for the key registered for the subject (none when it has none).
  std::optional<std::string> send_to_subject(const std::string& subject_id, PrivateObjectSend send) const;

 private:
  ScriptedAnswer subjects(const ReceivedRequest& request);
  ScriptedAnswer register_key(const ReceivedRequest& request);
  SubjectList subjects_for(const std::string& principal_id) const;

  CallerCheck caller_;
  std::function<SubjectList(const std::string&)> subjects_of_;
  mutable std::mutex lock_;
  SubjectList subjects_;
  std::vector<Registration> registrations_;
};

}  // namespace quillmarsh::test_support

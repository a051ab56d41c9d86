#pragma once

// The authentication service's side of an actor authority transition, on
// loopback: it accepts the execute request only with the bearer token of
// the session being moved and only with a native approval that carries a
// proof, answers with the receipt of the applied transition and its
// replacement session, and records what it received. A test can script a
// failing answer for the next requests instead.

#include <mutex>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "core/recovery/authority_transition_preparation.hpp"
#include "core/session/linked_session.hpp"
#include "core/session/transition_response.hpp"
#include "tests/support/fake_http_service.hpp"

namespace quillmarsh::test_support {

class FakeTransitionUserauth {
 public:
  FakeTransitionUserauth();

  // The token the moved session's requests must carry, and what the
  // applied transition answers with.
  void accept(std::string bearer_token, session::TransitionExpectation expectation,
              session::DesktopLinkedSession replacement, std::string replacement_token,
              std::string routing_attestation);
  // Every later execute request gets this answer instead.
  void script(ScriptedAnswer answer);
  // Answers a prepare request that carries `bearer_token` and exactly the
  // given request with a preparation for the session.
  void accept_preparation(std::string bearer_token, const recovery::AuthorityTransitionPrepareRequest& request,
                          const session::DesktopLinkedSession& session, std::string request_digest);
  // The preparation answer the service gives for a request and a session:
  // the review, the native approval to sign and the admission, with the
  // digest over the signing pair.
  static std::string preparation_answer(const recovery::AuthorityTransitionPrepareRequest& request,
                                        const session::DesktopLinkedSession& session,
                                        const std::string& request_digest);
  // The receipt of an applied transition as the service sends it: the
  // replacement session under its new token and routing attestation.
  static json::Value applied_receipt(const session::TransitionExpectation& expectation,
                                     const session::DesktopLinkedSession& replacement, std::string replacement_token,
                                     std::string routing_attestation, std::string applied_at);
  std::size_t prepare_count() const;
  // The receipt as the service would send it; a test may change it first.
  json::Value receipt() const;
  void set_receipt(json::Value receipt);

  std::string base_url() const { return http_.base_url(); }
  std::size_t execute_count() const;
  FakeHttpService& http() { return http_; }

 private:
  ScriptedAnswer execute(const ReceivedRequest& request);

  mutable std::mutex mutex_;
  std::string bearer_;
  std::optional<ScriptedAnswer> scripted_;
  std::optional<json::Value> receipt_;
  std::string prepare_bearer_;
  std::string prepare_body_;
  std::string prepare_answer_;
  FakeHttpService http_;
};

}  // namespace quillmarsh::test_support

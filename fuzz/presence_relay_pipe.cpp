// Reads arbitrary bytes as the frame a program of the person's sends the
// desktop's presence relay, over a real pipe connection the relay serves as
// the desktop does (the peer this very process, admitted, and admitted to
// hand authentications over; the approver and the authentication answer
// scripted to approve). What must hold: a frame that is a presence prompt of
// at most 4,096 bytes is shown to the approver as exactly that prompt's
// request, whose shown texts hold the rules written here, and answered
// "approved" under its own nonce; a frame that is an authentication
// hand-over is answered "approved" under its nonce, its approver never asked;
// anything else gets no answer at all. A frame of odd length is served by the
// relay that holds the approver alone (the overload that takes one), which
// answers prompts as above and no hand-over at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/presence/presence_relay.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

struct Relay {
  fuzz::ScratchFolder runtime;
  std::string pipe;
  std::optional<platform::PipeServer> server;

  Relay() {
    std::filesystem::permissions(runtime.root(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.root().c_str(), 1);
    pipe = presence::current_presence_relay_pipe_name();
    auto listening = platform::PipeServer::listen(pipe);
    check(listening.has_value());
    server.emplace(std::move(*listening));
  }
};

Relay& relay() {
  static Relay r;
  return r;
}

class ScriptedApprover final : public platform::PresenceApprover {
 public:
  platform::PresenceOutcome request_presence(const platform::PresenceRequest& request) override {
    asked = request;
    return platform::PresenceOutcome::Approved;
  }
  std::optional<platform::PresenceRequest> asked;
};

bool same_request(const platform::PresenceRequest& a, const platform::PresenceRequest& b) {
  return a.title == b.title && a.friendly_name == b.friendly_name && a.description == b.description &&
         a.key_name == b.key_name && a.operation == b.operation && a.purpose == b.purpose;
}

// What the approver may be shown: each text at most 512 bytes of UTF-8 with
// no control or line separator, the key's name, one of three operations and
// a purpose of printable ASCII.
bool shown_holds(const platform::PresenceRequest& r) {
  return fuzz::is_shown_text(r.title, 512) && fuzz::is_shown_text(r.friendly_name, 512) &&
         fuzz::is_shown_text(r.description, 512) && fuzz::is_key_name_text(r.key_name) &&
         (r.operation == "sign" || r.operation == "decrypt" || r.operation == "delete") &&
         fuzz::is_printable_ascii(r.purpose, 96);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > presence::kMaxAuthenticationFrame) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Relay& r = relay();

  // An input of even length is served by a desktop that answers hand-overs
  // too; one of odd length by the relay that has only the approver, which
  // answers none.
  const bool answers_handing = size % 2 == 0;
  std::optional<std::string> answered;
  std::thread asking([&] {
    auto connection = platform::connect_pipe(r.pipe);
    check(connection.has_value());
    if (!platform::write_frame(connection->stream(), std::span(data, size), presence::kMaxAuthenticationFrame)) return;
    auto frame = platform::read_frame(connection->stream(), presence::kMaxAnswerFrame);
    if (frame) answered = std::string(reinterpret_cast<const char*>(frame->data()), frame->size());
  });
  auto approver = std::make_shared<ScriptedApprover>();
  {
    auto accepted = r.server->accept(std::chrono::seconds(5));
    check(accepted.has_value());
    const auto admit = [](const platform::ProcessIdentity&) { return true; };
    if (answers_handing) {
      presence::RelayAnswerers answerers;
      answerers.approver = approver;
      answerers.admit = admit;
      answerers.admit_handing = admit;
      answerers.answer_authentication = [](const platform::HandedAuthentication&) {
        return platform::HandedAnswer::authenticated;
      };
      presence::serve_presence_connection(*accepted, answerers);
    } else {
      presence::serve_presence_connection(*accepted, *approver, admit);
    }
    accepted->stream().close();
  }
  asking.join();

  const auto answer_of = [&](std::string_view nonce) {
    return answered && presence::decode_answer(*answered, nonce) == platform::PresenceOutcome::Approved;
  };
  if (auto handing = presence::decode_authentication_prompt(bytes)) {
    check(answers_handing ? answer_of(handing->requestNonce) && !approver->asked : !answered && !approver->asked);
  } else if (auto prompt = size <= presence::kMaxPromptFrame ? presence::decode_prompt(bytes) : std::nullopt) {
    check(answer_of(prompt->requestNonce) && approver->asked &&
          same_request(*approver->asked, presence::request_of(*prompt)) && shown_holds(*approver->asked));
  } else {
    check(!answered && !approver->asked);
  }
  return 0;
}

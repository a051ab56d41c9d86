// Reads arbitrary bytes as the receipt of an applied authority transition:
// the reader must keep the record roads (record_roads.hpp), and the answer
// reader must take exactly the bodies of 1 to 65536 bytes the record reader
// takes, refusing every other one as an invalid runtime contract.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/session/transition_response.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using namespace quillmarsh::session;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(kTransitionResponse, text, parse_transition_response);

  auto parsed = parse_transition_response(text);
  auto answer = read_transition_answer(text);
  const bool fits = !text.empty() && text.size() <= kTransitionAnswerMaxBytes;
  check(answer.has_value() == (fits && parsed.has_value()));
  if (answer) {
    check(json::write_text(kTransitionResponse, *answer) == json::write_text(kTransitionResponse, *parsed));
    // The acceptance checks, against an expectation that names what the
    // answer names, so they run past the first comparison; and against the
    // signed-in session of the fuzz targets.
    const TransitionExpectation expected{answer->transitionId, answer->requestDigest, answer->configurationDigest,
                                         answer->newActorRuntimeId, answer->replacementSession.actorRegistrationId,
                                         answer->replacementSession.actorBaseUrl};
    const auto current = fuzz::signed_in_session("https://actor.quillmarsh.example");
    auto accepted = check_transition_response(*answer, expected, current, UtcTime::from_unix_seconds(1'772'359'200));
    if (!accepted) {
      check(!accepted.error().sentence().empty());
    } else {
      check(answer->transitionId == expected.transitionId);
    }
  } else {
    check(answer.error().kind() == services::CoreErrorKind::RuntimeInvalidContract);
  }
  return 0;
}

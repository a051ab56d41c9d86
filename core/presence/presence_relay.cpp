/*
 * Relays a request for the person's approval, or a whole authentication, from an asking program to
 * the desktop over a pipe named for the user. The asking side checks the request, connects,
 * verifies the desktop and only then writes one frame with a fresh nonce; the desktop admits the
 * peer before reading, decodes the frame under the same content rules, asks the person and answers
 * with that nonce. In a hand-over a watcher thread on each side carries a withdrawal across while
 * the main thread waits. The server handles one connection at a time on its own thread, which
 * stop() joins.
 */
#include "core/presence/presence_relay.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <span>
#include <thread>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::presence {

namespace {

using platform::PresenceOutcome;
using platform::PresenceRequest;

// The user's identity is appended to this, which gives each user a pipe name of their own.
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\quillmarsh-desktop-presence-v1-";
// 24 bytes make exactly 32 base64url characters, with no padding.
constexpr std::size_t kNonceBytes = 24;
// The running image of an asking program is hashed up to this size.
constexpr std::size_t kMaxProgramBytes = 536870912;
// An idle server looks at its stop flag once per wait, so this bounds how long stop() takes when
// no connection is being served.
constexpr std::chrono::milliseconds kAcceptPoll{200};
// How soon either end of a hand-over sees that the authentication was
// withdrawn.
constexpr std::chrono::milliseconds kWithdrawnPoll{100};

// Built on first use, so the records can be read from any point of a
// program's life, its static initialisation included.
const json::RecordDesc<PresencePrompt>& prompt_desc() {
  static const json::RecordDesc<PresencePrompt> desc = json::record<PresencePrompt>(
      "PresencePrompt", json::field("contract", &PresencePrompt::contract),
      json::field("requestNonce", &PresencePrompt::requestNonce), json::field("title", &PresencePrompt::title),
      json::field("friendlyName", &PresencePrompt::friendlyName),
      json::field("description", &PresencePrompt::description), json::field("keyName", &PresencePrompt::keyName),
      json::field("operation", &PresencePrompt::operation), json::defaulted("purpose", &PresencePrompt::purpose));
  return desc;
}

const json::RecordDesc<AuthenticationHandOverPrompt>& authentication_prompt_desc() {
  static const json::RecordDesc<AuthenticationHandOverPrompt> desc = json::record<AuthenticationHandOverPrompt>(
      "AuthenticationHandOverPrompt", json::field("contract", &AuthenticationHandOverPrompt::contract),
      json::field("requestNonce", &AuthenticationHandOverPrompt::requestNonce),
      json::field("actionId", &AuthenticationHandOverPrompt::actionId),
      json::field("message", &AuthenticationHandOverPrompt::message),
      json::field("details", &AuthenticationHandOverPrompt::details),
      json::field("cookie", &AuthenticationHandOverPrompt::cookie));
  return desc;
}

const json::RecordDesc<PresenceAnswer>& answer_desc() {
  static const json::RecordDesc<PresenceAnswer> desc = json::record<PresenceAnswer>(
      "PresenceAnswer", json::field("contract", &PresenceAnswer::contract),
      json::field("requestNonce", &PresenceAnswer::requestNonce),
      json::field("outcome", &PresenceAnswer::outcome));
  return desc;
}

// Shown text: bounded UTF-8 with no control characters, so a prompt cannot
// lay out lines of its own or hide anything.
bool is_prompt_text(std::string_view text, std::size_t bound = kMaxPromptText) {
  // The bound counts bytes, not characters. An empty text passes, so a caller that needs words
  // must check for them itself, as the hand-over does for its message.
  if (text.size() > bound || !is_valid_utf8(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Moves pos past the scalar it returns, which is what ends the loop.
    auto scalar = next_utf8_scalar(text, pos);
    if (!scalar) return false;
    // Refuses the controls below 0x20, tab and newline among them, then 0x7f to 0x9f, and the
    // Unicode line and paragraph separators. 0xa0 is the first value accepted again after that
    // second range.
    if (*scalar < 0x20 || (*scalar >= 0x7f && *scalar < 0xa0) || *scalar == 0x2028 || *scalar == 0x2029) return false;
  }
  return true;
}

bool is_nonce(std::string_view text) {
  auto bytes = base64url_decode(text);
  // Encoding the bytes again and comparing leaves one accepted spelling for each nonce, which
  // matters because answers are matched to prompts by comparing text.
  return bytes && bytes->size() == kNonceBytes && base64url_encode(*bytes) == text;
}

// A detail's name or a cookie: printable ASCII without spaces.
bool is_token(std::string_view text, std::size_t bound) {
  if (text.empty() || text.size() > bound) return false;
  // Bytes of 0x80 and above fail whether char is signed or not: as negative values they are not
  // above 0x20, as positive ones they are not below 0x7f.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A view into the buffer, not a copy: the frame has to outlive it.
std::string_view text_of(const SecretBytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string presence_relay_pipe_name(std::string_view user_identity) {
  return std::string(kPipePrefix) + std::string(user_identity);
}

// A server and an asking program run by the same user arrive at the same name without exchanging
// it.
std::string current_presence_relay_pipe_name() { return presence_relay_pipe_name(platform::current_user_identity()); }

// Applied before a prompt is sent and again after one is decoded, so the desktop does not rely on
// the sender having checked. The three texts may be empty; the operation must be one of the three
// words exactly.
bool is_showable_request(const PresenceRequest& request) {
  return is_prompt_text(request.title) && is_prompt_text(request.friendly_name) &&
         is_prompt_text(request.description) && platform::is_valid_key_name(request.key_name) &&
         (request.operation == "sign" || request.operation == "decrypt" || request.operation == "delete") &&
         platform::is_valid_use_purpose(request.purpose);
}

std::string encode_prompt(const PresencePrompt& prompt) { return json::write_text(prompt_desc(), prompt); }

std::optional<PresencePrompt> decode_prompt(std::string_view bytes) {
  if (bytes.empty() || bytes.front() != '{') return std::nullopt;  // the object form only
  auto prompt = json::read_text(prompt_desc(), bytes);
  // The content rules run on the converted request, the same value the approver is later given.
  if (!prompt || prompt->contract != kPromptContract || !is_nonce(prompt->requestNonce) ||
      !is_showable_request(request_of(*prompt))) {
    return std::nullopt;
  }
  return std::move(*prompt);
}

PresenceRequest request_of(const PresencePrompt& prompt) {
  // Filled by position, so the order here must follow the order of PresenceRequest's fields; texts
  // swapped by mistake would still compile.
  return PresenceRequest{prompt.title,   prompt.friendlyName, prompt.description,
                         prompt.keyName, prompt.operation,    prompt.purpose};
}

// Used on both ends like the presence check. Only the key-use action may be handed over, so the
// desktop cannot be made to prompt for some other action of the authority.
bool is_showable_hand_over(const platform::HandedAuthentication& handed) {
  const auto& prompt = handed.prompt;
  if (prompt.action_id != platform::kKeyUseAction || prompt.message.empty() ||
      !is_prompt_text(prompt.message, kMaxAuthenticationText) || prompt.details.size() > kMaxAuthenticationDetails ||
      !is_token(handed.cookie, kMaxAuthenticationCookie)) {
    return false;
  }
  // No details at all is accepted. A name is a token of at most 64 bytes, while a value may
  // contain spaces or be empty.
  return std::all_of(prompt.details.begin(), prompt.details.end(), [](const auto& detail) {
    return is_token(detail.first, 64) && is_prompt_text(detail.second, kMaxAuthenticationText);
  });
}

std::string encode_authentication_prompt(const AuthenticationHandOverPrompt& prompt) {
  return json::write_text(authentication_prompt_desc(), prompt);
}

std::optional<AuthenticationHandOverPrompt> decode_authentication_prompt(std::string_view bytes) {
  if (bytes.empty() || bytes.front() != '{') return std::nullopt;
  auto prompt = json::read_text(authentication_prompt_desc(), bytes);
  // A hand-over that fails here is indistinguishable to the caller from a frame of another kind;
  // both give nullopt.
  if (!prompt || prompt->contract != kAuthenticationPromptContract || !is_nonce(prompt->requestNonce) ||
      !is_showable_hand_over(handed_of(*prompt))) {
    return std::nullopt;
  }
  return std::move(*prompt);
}

// The withdrawal flag is not set here, because it does not travel in the prompt: the desktop
// attaches a flag of its own while it answers.
platform::HandedAuthentication handed_of(const AuthenticationHandOverPrompt& prompt) {
  platform::HandedAuthentication handed;
  handed.prompt.action_id = prompt.actionId;
  handed.prompt.message = prompt.message;
  handed.prompt.details = prompt.details;
  handed.cookie = prompt.cookie;
  return handed;
}

std::string_view outcome_word(PresenceOutcome outcome) {
  switch (outcome) {
    case PresenceOutcome::Approved:
      return "approved";
    case PresenceOutcome::Declined:
      return "declined";
    case PresenceOutcome::Cancelled:
      return "cancelled";
    case PresenceOutcome::TimedOut:
      return "timed_out";
  }
  // Reached only by a value outside the enumeration, which is then reported as no approval.
  return "cancelled";
}

std::string encode_answer(const PresenceAnswer& answer) { return json::write_text(answer_desc(), answer); }

// The nonce must equal the one just sent, so an answer made for another prompt does not count for
// this one.
std::optional<PresenceOutcome> decode_answer(std::string_view bytes, std::string_view expected_nonce) {
  if (bytes.empty() || bytes.front() != '{') return std::nullopt;
  auto answer = json::read_text(answer_desc(), bytes);
  if (!answer || answer->contract != kAnswerContract || answer->requestNonce != expected_nonce) return std::nullopt;
  // The words are looked up through outcome_word, so writing and reading share one table. An
  // unknown word such as "denied" gives nullopt, not a guess.
  for (auto outcome : {PresenceOutcome::Approved, PresenceOutcome::Declined, PresenceOutcome::Cancelled,
                       PresenceOutcome::TimedOut}) {
    if (answer->outcome == outcome_word(outcome)) return outcome;
  }
  return std::nullopt;
}

// ---- the asking side ----------------------------------------------------------

RelayPresenceApprover::RelayPresenceApprover(std::string pipe_name, DesktopCheck is_desktop, Random& random,
                                             RelayTimings timings)
    : pipe_name_(std::move(pipe_name)), is_desktop_(std::move(is_desktop)), random_(&random), timings_(timings) {}

// Blocks until the desktop answers or a limit passes. Every failure comes back as an outcome that
// is not Approved, so a caller needs no separate error path.
PresenceOutcome RelayPresenceApprover::request_presence(const PresenceRequest& request) {
  if (!is_showable_request(request) || !is_desktop_) return PresenceOutcome::Cancelled;
  const std::string nonce = base64url_encode(random_bytes(*random_, kNonceBytes));
  const std::string prompt = encode_prompt(PresencePrompt{std::string(kPromptContract), nonce, request.title,
                                                          request.friendly_name, request.description,
                                                          request.key_name, request.operation, request.purpose});

  platform::ConnectPolicy policy;
  policy.deadline = timings_.connect;
  // The first limit is for reading and the second for writing: the read waits on a person and gets
  // the answer time, while the prompt has to leave within the connect time.
  policy.timeouts = platform::StreamTimeouts{timings_.answer, timings_.connect};
  auto connection = platform::connect_pipe(pipe_name_, policy);
  if (!connection) return PresenceOutcome::Cancelled;  // no desktop session to ask
  // Must come before the write, so that a program which merely holds the pipe name is not shown
  // the request.
  if (!is_desktop_(*connection)) return PresenceOutcome::Cancelled;

  if (!platform::write_frame(connection->stream(), bytes_of(prompt), kMaxPromptFrame)) {
    return PresenceOutcome::Cancelled;
  }
  auto frame = platform::read_frame(connection->stream(), kMaxAnswerFrame);
  if (!frame) {
    // Only a read that ran out of time is reported as TimedOut; a closed connection or a broken
    // frame counts as Cancelled.
    return frame.error().code == platform::FrameErrc::timed_out ? PresenceOutcome::TimedOut
                                                                : PresenceOutcome::Cancelled;
  }
  return decode_answer(text_of(*frame), nonce).value_or(PresenceOutcome::Cancelled);
}

// True means the desktop brought the authentication to a decision, approved or declined; it does
// not mean approved. False covers a refusal to send, a lost connection, a timeout and a cancelled
// prompt.
bool hand_over_authentication(std::string_view pipe_name, const DesktopCheck& is_desktop, Random& random,
                              const platform::HandedAuthentication& handed, RelayTimings timings) {
  if (!is_showable_hand_over(handed) || !is_desktop) return false;
  const std::string nonce = base64url_encode(random_bytes(random, kNonceBytes));
  const std::string prompt = encode_authentication_prompt(
      AuthenticationHandOverPrompt{std::string(kAuthenticationPromptContract), nonce, handed.prompt.action_id,
                                   handed.prompt.message, handed.prompt.details, handed.cookie});
  platform::ConnectPolicy policy;
  policy.deadline = timings.connect;
  policy.timeouts = platform::StreamTimeouts{timings.answer, timings.connect};
  auto connection = platform::connect_pipe(pipe_name, policy);
  if (!connection) return false;  // no desktop session to ask
  // The cookie goes to the verified desktop alone.
  if (!is_desktop(*connection)) return false;
  if (!platform::write_frame(connection->stream(), bytes_of(prompt), kMaxAuthenticationFrame)) return false;
  // Once the authority withdrew the authentication, the desktop is told by
  // the end of this side's writing, so its prompt goes; its answer is still
  // read.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The stream is captured by reference, so the thread must be joined before the connection goes.
  // With no withdrawal flag the loop ends at once.
  std::thread watcher([&stream = connection->stream(), withdrawn = handed.prompt.withdrawn, done] {
    while (withdrawn && !done->load()) {
      if (withdrawn->load()) {
        // Closes only this side's writing. The desktop's read then ends, which it takes as the
        // withdrawal, while the answer can still come back the other way.
        stream.close_write();
        return;
      }
      std::this_thread::sleep_for(kWithdrawnPoll);
    }
  });
  auto frame = platform::read_frame(connection->stream(), kMaxAnswerFrame);
  // Set before the join, since without a withdrawal nothing else ends the watcher; the join may
  // then take up to one 100 ms sleep.
  done->store(true);
  watcher.join();
  if (!frame) return false;
  const auto outcome = decode_answer(text_of(*frame), nonce);
  // An answer that did not decode is an empty optional, which equals neither outcome and so gives
  // false.
  return outcome == PresenceOutcome::Approved || outcome == PresenceOutcome::Declined;
}

// ---- the desktop's side --------------------------------------------------------

bool runs_admitted_program(const platform::ProcessIdentity& peer, const std::vector<AdmittedProgram>& programs) {
  // Gathers the digests listed for the peer's own path. Several entries may name one path, and
  // matching any one of them is enough.
  std::vector<std::string> expected;
  for (const AdmittedProgram& program : programs) {
    auto installed = platform::canonical_path(program.path);
    // Both paths have to name the same file; an entry whose path cannot be resolved is passed over
    // and does not fail the whole check.
    if (!installed || !platform::same_path(*installed, peer.executable_path())) continue;
    // Lower-cased because the peer's digest is encoded in lower case below, so a list written in
    // capitals still matches.
    std::string digest = program.sha256;
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // An entry without a full 64-character digest is dropped, so a path alone never admits a
    // program.
    if (digest.size() == 64) expected.push_back(std::move(digest));
  }
  // Returns before hashing: a peer at an unlisted path does not cost a read of its whole image.
  if (expected.empty()) return false;
  auto digest = peer.executable_sha256(kMaxProgramBytes);
  if (!digest) return false;
  return std::find(expected.begin(), expected.end(), lower_hex_encode(*digest)) != expected.end();
}

void serve_presence_connection(platform::PipeConnection& connection, platform::PresenceApprover& approver,
                               const PeerAdmission& admit) {
  // Only the approver and the admission check are set, so a hand-over arriving through this form
  // is dropped without an answer.
  RelayAnswerers answerers;
  // Not owned: the caller's approver outlives this call.
  answerers.approver = std::shared_ptr<platform::PresenceApprover>(&approver, [](platform::PresenceApprover*) {});
  answerers.admit = admit;
  serve_presence_connection(connection, answerers);
}

namespace {

// The desktop's answer to one hand-over, while it watches the asking
// service: once the service has gone (the authority withdrew the request, or
// the service gave up or ended), the prompt closes and what is typed goes
// nowhere.
platform::HandedAnswer answer_watching_the_peer(platform::PipeConnection& connection,
                                                const AuthenticationAnswerer& answer,
                                                platform::HandedAuthentication handed) {
  // Both flags are shared with the watcher, and this one with the prompt as well, so whoever still
  // holds it can read it after this call returns.
  auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  handed.prompt.withdrawn = withdrawn;
  // The service sends nothing more: the end of its writing, or of the
  // connection, is the withdrawal. Read in short waits, so the answer leaves
  // soon after the person gave it.
  const platform::StreamTimeouts timeouts = connection.stream().timeouts();
  // Only the read limit is shortened, to 100 ms; the write limit stays as the caller set it.
  connection.stream().set_timeouts(platform::StreamTimeouts{kWithdrawnPoll, timeouts.write});
  std::thread watcher([&stream = connection.stream(), withdrawn, done] {
    while (!done->load()) {
      std::uint8_t byte = 0;
      auto got = stream.read_some(std::span<std::uint8_t>(&byte, 1));
      // A timeout means the service is still there and silent. Anything else, whether the end of
      // its writing, an error or an unexpected byte, counts as a withdrawal.
      if (!got && got.error().code == platform::PlatformErrc::timed_out) continue;
      withdrawn->store(true);
      return;
    }
  });
  // Runs on the calling thread and holds it until the prompt is finished; the flag is how the
  // prompt learns meanwhile that it should close.
  const platform::HandedAnswer answered = answer(handed);
  // Set before the join so the watcher leaves after its current read, at most about 100 ms later.
  // The join also ends its use of the stream before the limits are restored and the answer is
  // written.
  done->store(true);
  watcher.join();
  connection.stream().set_timeouts(timeouts);
  return answered;
}

}  // namespace

// Serves one request on one connection: admit the peer, read one frame, ask, write one answer. A
// peer or frame that is refused gets no answer at all, so the asking side sees a failed read and
// not a decision.
void serve_presence_connection(platform::PipeConnection& connection, const RelayAnswerers& answerers) {
  connection.stream().set_timeouts(platform::StreamTimeouts{kRelayRequestBound, kRelayRequestBound});
  // Asked while the peer is connected and running: a process that has
  // already gone, or whose image no longer is the file at its path, has no
  // identity and is not answered.
  auto peer = connection.peer();
  // Decided before a byte of the request is read. The peer must run as the same user, and a
  // missing admission check admits nobody.
  if (!peer || peer->user_identity() != platform::current_user_identity() || !answerers.admit ||
      !answerers.admit(*peer)) {
    return;
  }
  // The kind of request is not known yet, so the read allows the hand-over's limit; the presence
  // branch applies its own limit afterwards.
  auto frame = platform::read_frame(connection.stream(), kMaxAuthenticationFrame);
  if (!frame) return;
  std::string nonce;
  PresenceOutcome outcome = PresenceOutcome::Cancelled;
  // The hand-over form is tried first; a frame that does not decode as one is tried as a presence
  // prompt below.
  if (auto handing = decode_authentication_prompt(text_of(*frame))) {
    // Only the program that may hand its authentications here, and only to
    // a desktop that answers them.
    if (!answerers.answer_authentication || !answerers.admit_handing || !answerers.admit_handing(*peer)) return;
    nonce = handing->requestNonce;
    // A failed authentication becomes Declined and not Cancelled, and the asking side counts that
    // as a completed hand-over.
    switch (answer_watching_the_peer(connection, answerers.answer_authentication, handed_of(*handing))) {
      case platform::HandedAnswer::authenticated: outcome = PresenceOutcome::Approved; break;
      case platform::HandedAnswer::not_authenticated: outcome = PresenceOutcome::Declined; break;
      case platform::HandedAnswer::cancelled: outcome = PresenceOutcome::Cancelled; break;
    }
  } else {
    // Holds a presence prompt to its own frame limit, which the shared read above did not enforce.
    if (frame->size() > kMaxPromptFrame || !answerers.approver) return;
    auto prompt = decode_prompt(text_of(*frame));
    if (!prompt) return;
    nonce = prompt->requestNonce;
    // Blocks until the approver returns, and with it the server's thread when the server made this
    // call.
    outcome = answerers.approver->request_presence(request_of(*prompt));
  }
  // Repeats the request's nonce, without which the asking side discards the answer.
  const std::string answer = encode_answer(PresenceAnswer{std::string(kAnswerContract), nonce,
                                                          std::string(outcome_word(outcome))});
  (void)platform::write_frame(connection.stream(), bytes_of(answer), kMaxAnswerFrame);
}

// Takes the pipe name first, so a name that cannot be listened on is reported here and no server
// object is made. Nothing is served until start() is called.
platform::PlatformResult<std::unique_ptr<PresenceRelayServer>> PresenceRelayServer::listen(
    std::string_view pipe_name, std::shared_ptr<platform::PresenceApprover> approver, PeerAdmission admit) {
  auto server = platform::PipeServer::listen(pipe_name);
  if (!server) return unexpected(server.error());
  RelayAnswerers answerers;
  answerers.approver = std::move(approver);
  answerers.admit = std::move(admit);
  return std::unique_ptr<PresenceRelayServer>(new PresenceRelayServer(std::move(*server), std::move(answerers)));
}

// The form for a desktop that also answers hand-overs: it takes the complete set of answerers, not
// just the approver and the admission check.
platform::PlatformResult<std::unique_ptr<PresenceRelayServer>> PresenceRelayServer::listen(std::string_view pipe_name,
                                                                                           RelayAnswerers answerers) {
  auto server = platform::PipeServer::listen(pipe_name);
  if (!server) return unexpected(server.error());
  return std::unique_ptr<PresenceRelayServer>(new PresenceRelayServer(std::move(*server), std::move(answerers)));
}

PresenceRelayServer::PresenceRelayServer(platform::PipeServer server, RelayAnswerers answerers)
    : server_(std::move(server)), answerers_(std::move(answerers)) {}

// The thread works on this object's members, so it has to be joined before they are destroyed.
PresenceRelayServer::~PresenceRelayServer() { stop(); }

void PresenceRelayServer::start() {
  // A second call while a thread is held does nothing; assigning over a joinable std::thread would
  // end the program.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { serve(); });
}

void PresenceRelayServer::stop() {
  // The flag goes up before the join, or the loop would not end. An idle server leaves within
  // about 200 ms, but a request being served is finished first, including the wait for the person.
  // Calling this again is harmless, as there is then no thread to join.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void PresenceRelayServer::serve() {
  while (!stopping_) {
    auto connection = server_.accept(kAcceptPoll);
    // No connection within the wait, or a failed accept, only leads back to the stop flag.
    if (!connection) continue;
    // Served on this same thread, so two prompts from this server are never open together; the
    // next connection is accepted once this one is done.
    serve_presence_connection(*connection, answerers_);
  }
}

}  // namespace quillmarsh::presence

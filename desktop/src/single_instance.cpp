#include "desktop/src/single_instance.hpp"

#include <chrono>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::desktop {
namespace {

// A command line is small; anything larger is not one of ours.
constexpr std::size_t kMaxForwardedBytes = 256 * 1024;
constexpr std::chrono::milliseconds kAcceptPoll{200};
constexpr platform::StreamTimeouts kForwardTimeouts{std::chrono::seconds(5), std::chrono::seconds(5)};

// By the user the kernel gave with the connection: the running window's
// process need not be one whose image its path still names (a window left
// open across an upgrade runs a file the upgrade replaced, and is still the
// one to hand a link to, which then tells the person to start it again).
bool same_user(const platform::PipeConnection& connection) {
  auto user = connection.peer_user_identity();
  return user && *user == platform::current_user_identity();
}

std::string unavailable_reason(const platform::PlatformError& error) {
  using platform::PlatformErrc;
  switch (error.code) {
    case PlatformErrc::is_link:
    case PlatformErrc::not_directory:
    case PlatformErrc::untrusted_owner:
    case PlatformErrc::untrusted_write:
      return "the runtime folder " + platform::pipe_runtime_folder_name() +
             " must be a folder of this user with mode 0700, not a link";
    case PlatformErrc::invalid_argument:
      return "XDG_RUNTIME_DIR must be an absolute path";
    default:
      return error.sentence();
  }
}

}  // namespace

std::string single_instance_pipe_name(std::string_view application_id) {
  return "quillmarsh-desktop-single-instance-v1-" + std::string(application_id);
}

std::string encode_forwarded_arguments(const std::vector<std::string>& args) {
  json::Value::Array items;
  for (const std::string& arg : args) items.emplace_back(base64_encode(std::string_view(arg)));
  json::Value::Object object;
  object.emplace("args", json::Value(std::move(items)));
  return json::write_compact(json::Value(std::move(object)));
}

Outcome<std::vector<std::string>> decode_forwarded_arguments(std::string_view text) {
  auto value = json::parse(text);
  const json::Value* items = value ? value->find("args") : nullptr;
  if (items == nullptr || !items->is_array()) return fail("forwarded command line is invalid");
  std::vector<std::string> args;
  for (const json::Value& item : items->as_array()) {
    if (!item.is_string()) return fail("forwarded command line is invalid");
    auto bytes = base64_decode(item.as_string());
    if (!bytes) return fail("forwarded command line is invalid");
    args.emplace_back(bytes->begin(), bytes->end());
  }
  if (args.empty()) return fail("forwarded command line is invalid");
  return args;
}

SingleInstanceServer::~SingleInstanceServer() { stop(); }

void SingleInstanceServer::start(Receiver receiver) {
  receiver_ = std::move(receiver);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstanceServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void SingleInstanceServer::serve() {
  while (!stopping_) {
    auto connection = server_.accept(kAcceptPoll, kForwardTimeouts);
    // The pipe admits only processes of this user, checked by the kernel's
    // peer credentials at accept; the starting process may already have
    // ended by now, so nothing more about it is asked here.
    if (!connection) continue;
    auto frame = platform::read_frame(connection->stream(), kMaxForwardedBytes);
    if (!frame) continue;
    auto args = decode_forwarded_arguments(
        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    // Nothing is reported back: a malformed forward is dropped.
    if (args) receiver_(std::move(*args));
  }
}

SingleInstanceClaim claim_single_instance(std::string_view application_id, const std::vector<std::string>& args) {
  const std::string name = single_instance_pipe_name(application_id);
  SingleInstanceClaim claim;
  auto server = platform::PipeServer::listen(name);
  if (server) {
    claim.server = std::make_unique<SingleInstanceServer>(std::move(*server));
    return claim;
  }
  if (server.error().code != platform::PlatformErrc::busy) {
    claim.unavailable = unavailable_reason(server.error());
    return claim;
  }

  // Another instance serves the name: hand over the command line, but only
  // to a server of this same user.
  platform::ConnectPolicy policy;
  policy.timeouts = kForwardTimeouts;
  auto connection = platform::connect_pipe(name, policy);
  if (!connection || !same_user(*connection)) {
    claim.refused = true;
    return claim;
  }
  const std::string message = encode_forwarded_arguments(args);
  auto written = platform::write_frame(
      connection->stream(),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
      kMaxForwardedBytes);
  claim.forwarded = written.has_value();
  claim.refused = !claim.forwarded;
  return claim;
}

}  // namespace quillmarsh::desktop

// Reads arbitrary bytes as one connection's request to the broker helper:
// the frame, then the handling. A request that starts the desktop names a
// request id the link reader accepts, is then remembered, and a repeat of it
// starts nothing; the reply it gets reads back as the same record.
//
// What a handled request named is judged here from the frame's own value,
// not from the reader's record: the contract, protocol version 1 and the one
// operation this helper serves, read from the object's members (the last of
// a repeated key, as the parsed value keeps it) or from the five-element
// array, in the order contract, version, operation, delivery id, request id;
// and a delivery id of 17 to 128 bytes, "delivery_" and then ASCII letters,
// digits, "_" and "-".
//
// The bytes are also sent, over a real pipe, by this very program to a
// broker whose installation names this program as its desktop (and the
// system's true as its helper): the broker's caller check must let it ask,
// and must turn it away as not an installed client where the installation
// names this program as its helper and true as its desktop; the broker then
// serves the connection's one request, and a reply it sends is one of the
// request the frame carries, by the rules above, echoing its ids.
//
// The bytes are also read as the release version the helper's provisioning
// writes into the evidence, judged by the version's rule, written here:
// three parts split at the two dots (a part after a third dot is none of
// them), the patch cut at its first "-", each part at most one "+" and then
// digits naming at most 65535; the sequence is the three in 16-bit places,
// and it must be above zero.

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "broker-helper/src/broker_frames.hpp"
#include "broker-helper/src/provisioning.hpp"
#include "core/signing/broker_request.hpp"
#include "broker-helper/src/pipe_server.hpp"
#include "core/installation/broker_evidence.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/process.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

constexpr std::size_t kLargestInput = 20000;  // stays within one socket buffer

constexpr std::string_view kContract = "quillmarsh.desktop.keystead-broker-helper.v1";
constexpr std::string_view kOperation = "activate_broker_request";

// The request's member at `position` in the array form, or by `key`.
const json::Value* member(const json::Value& value, std::size_t position, std::string_view key) {
  if (value.is_array()) {
    const auto& items = value.as_array();
    return items.size() == 5 ? &items[position] : nullptr;
  }
  return value.is_object() ? value.find(key) : nullptr;
}

bool text_is(const json::Value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->as_string().view() == expected;
}

bool delivery_id_well_formed(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view id = v->as_string().view();
  if (id.size() < 17 || id.size() > 128 || !id.starts_with("delivery_")) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

// What every request the helper serves must hold.
void check_served_request(const json::Value& value, const broker::BrokerHelperResponse& reply) {
  check(value.is_object() || (value.is_array() && value.as_array().size() == 5));
  check(text_is(member(value, 0, "contract"), kContract));
  const json::Value* version = member(value, 1, "protocolVersion");
  check(version != nullptr && version->kind() == json::Kind::unsigned_integer && version->as_unsigned() == 1);
  check(text_is(member(value, 2, "operation"), kOperation));
  const json::Value* delivery = member(value, 3, "deliveryId");
  check(delivery_id_well_formed(delivery) && delivery->as_string().view() == reply.deliveryId);
  check(text_is(member(value, 4, "requestId"), reply.requestId));
  check(reply.contract == kContract && reply.protocolVersion == 1);
}

std::optional<std::uint64_t> release_sequence(std::string_view version) {
  if (std::count(version.begin(), version.end(), '.') != 2) return std::nullopt;
  const std::size_t first = version.find('.');
  const std::size_t second = version.find('.', first + 1);
  std::string_view parts[] = {version.substr(0, first), version.substr(first + 1, second - first - 1),
                              version.substr(second + 1)};
  parts[2] = parts[2].substr(0, parts[2].find('-'));
  std::uint64_t sequence = 0;
  for (std::string_view part : parts) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 65536);
    }
    if (value > 65535) return std::nullopt;
    sequence = sequence * 65536 + value;
  }
  if (sequence == 0) return std::nullopt;
  return sequence;
}

void release_version(std::string_view text) {
  auto read = broker::parse_release_sequence(text);
  const auto expected = release_sequence(text);
  check(read.has_value() == expected.has_value());
  if (read) {
    check(*read == *expected);
  } else {
    check(!read.error().sentence().empty());
  }
}

struct Pair {
  platform::ByteStream a;
  platform::ByteStream b;
};

Pair socket_pair() {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const platform::StreamTimeouts timeouts{std::chrono::seconds(5), std::chrono::seconds(5)};
  return {platform::ByteStream(fds[0], platform::ByteStream::Kind::socket, timeouts),
          platform::ByteStream(fds[1], platform::ByteStream::Kind::socket, timeouts)};
}

// An installation's evidence of this product with the desktop and the
// helper at these paths.
installation::BrokerInstallationEvidence evidence_of(const std::string& desktop, const std::string& helper) {
  const auto digest = [](const std::string& path) { return *installation::digest_broker_component(path); };
  installation::BrokerInstallationEvidence e;
  e.contract = "quillmarsh.desktop.keystead-broker-installation.v3";
  e.protocolVersion = 3;
  e.productId = "com.tarnwick.desktop.quillmarsh";
  e.installationIdentity = "quillmarsh-fuzz-installation";
  e.installationNonce = std::string(43, 'A');
  e.releaseSequence = 1;
  e.platform = "windows";
  e.protocolScheme = "quillmarsh";
  e.protocolHandlerPath = desktop;
  e.supervisionId = "Quillmarsh Keystead Broker";
  e.foreground = {"foreground", desktop, digest(desktop)};
  e.brokerHelper = {"broker_helper", helper, digest(helper)};
  return e;
}

struct Broker {
  fuzz::ScratchFolder runtime;
  std::string self = *platform::current_executable_path();
  std::string other = *platform::canonical_path("/bin/true");
  broker::BrokerServerState state;
  broker::BrokerServerState swapped;
  std::optional<platform::PipeServer> server;
  Broker() {
    std::filesystem::permissions(runtime.root(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.root().c_str(), 1);
    const std::string pipe = "\\\\.\\pipe\\quillmarsh-fuzz-broker";
    state = broker::BrokerServerState{evidence_of(self, other), {self, "Quillmarsh Keystead Broker"}, pipe};
    swapped = broker::BrokerServerState{evidence_of(other, self), {other, "Quillmarsh Keystead Broker"}, pipe};
    auto listening = platform::PipeServer::listen(state.pipe_name);
    check(listening.has_value());
    server.emplace(std::move(*listening));
  }
};

Broker& broker_pipe() {
  static Broker b;
  return b;
}

void over_pipe(std::span<const std::uint8_t> input) {
  Broker& b = broker_pipe();
  std::optional<std::vector<std::uint8_t>> answered;
  std::thread asking([&] {
    auto connection = platform::connect_pipe(b.state.pipe_name);
    if (!connection || !connection->stream().write_all(input)) return;
    connection->stream().close_write();
    if (auto frame = platform::read_frame(connection->stream(), std::size_t{1} << 16)) {
      answered = std::vector<std::uint8_t>(frame->data(), frame->data() + frame->size());
    }
  });
  auto accepted = b.server->accept(std::chrono::seconds(5));
  check(accepted.has_value());
  auto turned_away = broker::verify_broker_peer(b.swapped, *accepted);
  check(!turned_away && turned_away.error().message == "Quillmarsh broker helper peer is not an installed client");
  check(broker::verify_broker_peer(b.state, *accepted).has_value());
  broker::DeliveredBrokerRequests delivered;
  const broker::ForegroundStarter start = [](const installation::BrokerInstallationEvidence&, const std::string&) {
    return Outcome<void>{};
  };
  const auto served = broker::serve_broker_connection(b.state, *accepted, delivered, start);
  accepted->stream().close();
  asking.join();
  check(served.has_value() == answered.has_value());
  if (!answered) return;
  auto sent = socket_pair();
  check(sent.a.write_all(input).has_value());
  sent.a.close();
  auto value = broker::read_broker_frame(sent.b);
  auto reply = json::parse(std::string_view(reinterpret_cast<const char*>(answered->data()), answered->size()));
  check(value && reply);
  auto record = json::read_value(broker::broker_helper_response_desc(), *reply);
  check(record.has_value());
  check_served_request(*value, *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kLargestInput) return 0;
  release_version(std::string_view(reinterpret_cast<const char*>(data), size));
  over_pipe(std::span<const std::uint8_t>(data, size));
  auto pair = socket_pair();
  check(pair.a.write_all(std::span<const std::uint8_t>(data, size)).has_value());
  pair.a.close();
  auto value = broker::read_broker_frame(pair.b);
  if (!value) return 0;

  broker::DeliveredBrokerRequests delivered;
  int started = 0;
  const broker::ForegroundStarter start = [&](const installation::BrokerInstallationEvidence&,
                                              const std::string& id) -> Outcome<void> {
    check(signing::parse_broker_request_link("quillmarsh://keystead/requests/" + id).has_value());
    ++started;
    return {};
  };
  const installation::BrokerInstallationEvidence evidence{};
  auto reply = broker::handle_broker_request(*value, delivered, evidence, start);
  if (!reply) {
    check(started == 0 && delivered.size() == 0 && !reply.error().sentence().empty());
    return 0;
  }
  check(started == 1 && delivered.size() == 1 && reply->state == "foreground_activation_requested");
  check_served_request(*value, *reply);
  auto again = broker::handle_broker_request(*value, delivered, evidence, start);
  check(again && again->state == "already_delivered" && started == 1);

  auto out = socket_pair();
  check(broker::write_broker_reply(out.a, *reply).has_value());
  out.a.close();
  auto read_back = broker::read_broker_frame(out.b);
  check(read_back.has_value());
  auto record = json::read_value(broker::broker_helper_response_desc(), *read_back);
  check(record && *record == *reply);
  return 0;
}

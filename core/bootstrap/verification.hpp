#pragma once

// Whether a network bootstrap document may be used: canonical wire bytes, an
// installed policy and a document that pass every field rule in a fixed
// order, an Ed25519 signature of one of the policy's keys over the canonical
// payload, and no rollback or equivocation against a checkpoint the caller
// already trusts. Pure: reads no file and keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/bootstrap/bootstrap_records.hpp"

namespace quillmarsh::bootstrap {

inline constexpr std::string_view kBootstrapContract = "quillmarsh.network-bootstrap";
inline constexpr std::size_t kBootstrapMaxBytes = 262144;

struct VerifiedNetworkBootstrap {
  std::vector<Service> services;  // document order
  std::string payloadSha256;      // lower-case hex SHA-256 of the payload's canonical text
  std::uint64_t sequence = 0;
  json::Value payload;
};

// The signed message: the contract text, a line feed, the payload's
// canonical text.
std::string bootstrap_signed_message(std::string_view payload_canonical_text);

// The verified document, or the failure text of the first failing step.
Outcome<VerifiedNetworkBootstrap> verify_network_bootstrap(std::string_view document, std::string_view policy,
                                                           std::uint64_t now,
                                                           const std::optional<Checkpoint>& checkpoint);

}  // namespace quillmarsh::bootstrap

#pragma once

// What a desktop requires of a portable key bundle before it encrypts one
// for a transfer or hands a received one to its custody helper: the bundle's
// own form, the recovery seed's form and, for every key, that its WIF is a
// compressed key of its network whose public key and address are the ones
// the record claims. The custody helper runs the same check on export and
// import, so both ends of a transfer and the helper agree on one rule set.
//
// All of it is pure: nothing is kept, written or logged, and the decoded
// WIF bytes and secret scalars are cleared on every path.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "core/custody/portable_records.hpp"

namespace quillmarsh::custody {

// "mainnet", "testnet" or "local" for an accepted spelling (letter case
// ignored, nothing trimmed); else "portable key network is invalid".
Outcome<std::string> normalize_portable_network(std::string_view network);

// The network's WIF version byte (the local network uses the test network's).
Outcome<std::uint8_t> portable_wif_version(std::string_view network);

// Base58Check of the network's address version byte and HASH160 of the 33
// compressed public-key bytes.
Outcome<std::string> derive_portable_key_address(std::span<const std::uint8_t> compressed_public_key,
                                                 std::string_view network);

// "kcp_", at least 20 bytes, then ASCII letters, digits, "_" or "-" only.
bool is_destination_confirmation_secret(std::string_view text);

// One key record: reference, metadata, then the WIF against the network,
// the public key and the address.
Outcome<void> check_portable_key_record(const PortableKeyRecord& key);

// The whole bundle, rules in a fixed order; the first failure's sentence.
Outcome<void> validate_portable_key_bundle(const PortableKeyBundle& bundle);

}  // namespace quillmarsh::custody

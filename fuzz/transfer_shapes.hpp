#pragma once

// A desktop waiting for a key transfer: its one-use recipient and the
// invitation it shows, for the key-transfer target (which opens envelopes
// with it) and the seed maker (which seals envelopes to it), so an envelope
// made for this recipient is searched past the first refusal. The RSA-3072
// key was made for fuzzing only and guards nothing; a real recipient's key
// is made fresh for each transfer and never leaves the desktop's vault.

#include <chrono>
#include <string>
#include <string_view>

#include "base/crypto/rsa.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/utc_time.hpp"
#include "core/key_transfer/target_state.hpp"
#include "core/key_transfer/transfer_encodings.hpp"
#include "core/key_transfer/transfer_records.hpp"

namespace quillmarsh::fuzz::transfer_shapes {

// PKCS#8 DER, in base64.
inline constexpr std::string_view kRecipientKeyPkcs8 =
    "MIIG/gIBADANBgkqhkiG9w0BAQEFAASCBugwggbkAgEAAoIBgQCwXH1ENF6Ey68lby+Fh1cs7Uh7cFQzm6N2Nh/cZU9Z6HHX2b9e"
    "DEwAHQ+qgsii5KWK6RIZSf/GVZV+6oqITKMhdGdHI7/qzvvZpeSL6FTxAxkeIEvYUOsu8aVogysD0GHhLNV7DQIHxAzNYx2Q2u8K"
    "8RUelo8JmzrydRu9tTl8ZFfweekXIodCvhfrmBYJCeCYqveN2T56u1W1OXkWdb/B+f/6VmOqSxb9lD7dv3cDZmaHkvuOZcSSHFKT"
    "qe1ZXT7W2yoU6NIHwyR0utTVRPDuin9lFRBqN+dmY3DY7KwiZoWl+5ybqE8wsO5jRenxYDLd99WPZe6vbaLjFMSwajzNVcwCROZ7"
    "Wxyh+GCp43GzlVS91K7IQpsUbTUTURvcc2YqSBQ5IRbq/0XdNRI7X9ksHmxZiKEQN/MKypzy1KVp/P/YatYgfd86icfeeZvuFKGK"
    "ZxKBX5pC/lSUAJOb5mL+8wK7NrUvcDxmwnMffGfkOo51272iEgFbsrma2h4skHECAwEAAQKCAYAuPhIacCDYcQ/boOu092fEP/Nh"
    "anKplYWm2UpBX88OpAQ1tMKYxmCnJveUnfY9v/YoFjTIrL6EIqywOo9Ybb/YZc0uuhD4YI1o5Dao+KJND6LmY1F/xrfj9ziHztzY"
    "gysm/7p6KU7++kjhEbwO31kOZWhEPPYEbs9mA47ij0Ije6wTQeP8TPFqbq2W+KnOdOiPH0UJzIy1Yal3ezpkyTsegY689Sns3QOK"
    "OfTB8BIkshTwN3n+PHDuXr7IOSYi6G/CN9w6zL/BG0b/z/kEF/rOXMwJ/dqhficzL0MwjV1TJNR2F256lFuYUZfb5vzhlKgAzlu5"
    "B11oVh2bVnwe2Rd/HO6TXuXz0JoXjB6XUftsQFdJpNbv0EORALfpccG6U+g8UnaAAIEH16NNKVxKAkkryI/BN++f/9Cz4Xsu6vxV"
    "zYcpKW8KEPZ6ciuV2ZXPeddIWh/KE4lR1h5thirFJ2ACrALshzDlKgJ0f0gRopcZpptI59Sf9FzKPRVHWvzlioECgcEA1jLtOzp+"
    "DArdWZ/Qhweu1rG6lwQUEBS6JIDrHlY3r+8E/rP/A/GuimshyKhBeHqou65Q2mSzsJGLvSUCjm31mVgoR+f5ACojfiVbordErVLA"
    "LUYSbUPI76kXnvWOLCXM4gQKZm6Dgs6gWuY5oIR0/i8WxngmnTwn/8fhY1urMRnvMMGMzdHzDvK8OgmDpCJ7zMLGFzo6qf3Z1/i+"
    "1EdrPHWebKwn95St10AFVPg8J1zU1S7JVF34MsBf4S/iELhzAoHBANLHP27C6IOo5uGOfZIoTHyPb9jiMrVMhath82C3nmQiDlDQ"
    "1/YP68hmc7uG4gcs57qBWL0QJr1CBT/bYvJ5UsK0BTaWO9yVWr8kr6S4h6DIAonwzpSSUO7VJO5BKtO8KQK+RpGFRZOuVdMphV3b"
    "lRJ/XvaVta7SEcf/pd0WINMyuROhTF6W8EpyuYbN1eOxsG8zMafU/r4x0PeNbaOYsYgmi4JacOhSJbQw9eG3htkG41ke7YNwY8IQ"
    "3jAgZg1uiwKBwQDE5+/5IJ46x8oP18BEQSXSq3NR3CftWIB9ih2Zt7xdeSZoVmM55vSCvlVCNppo/KkcTvR4r1YYHNQOvnUJJcA+"
    "hTISWAcoxZP3JLSGcl8pzgZoGCBcXZHb7t+N+0IFB4K+yuQcob83gmca6MVU8C70c6lGLbGhnWlP0xk4004eRy8A7QxZMIV12mJ6"
    "H8DqI+EWrH6ZX6gKGRgnV71lO3ozDBTk5aWgDQd59ppwL/psXQQyLV5atj+xt/Lr+a6hnE0CgcBAgbwXEM2KJbHrS+mARpcJ8/f9"
    "/1QXikDKb6LFccymxoltEE1XwA2f+kLnHGOmYIbW3GklC4FfoInsvh6tKJY8gk2qJBZT7t2j6/1ZQyQ2/59PSgRfEdx1C4RO6mDK"
    "Bibi8Qq11HyzssIPawCm9eHMlHCitLSyuRW6CLJhVDldiYN8z3uI41bM4gmHiQ0xrxrZHWjP/W6tFJ/ocz8ft0Z17Z36meU+JI3n"
    "dKh7mOhLGUGQ79cux8GwDeuB/RheefsCgcEAoJh/YCF+OB5Q/fu0/YfbMNjnSLgAyFnbivqS5vbRKo7UQKlCTlBkwAJDDbOGExuk"
    "8TtQ1sRMI8d0KM7eLdYMRpX8p2VX9VDeSqsQzmuT+y8phgd4ML5vDgjx1QjzZkKB1YeBZuRsXitAe4/Y4wAJiD5CYT6m4B7ERfOz"
    "jsxx5wUG4cNT0XNrWguLLjPK0nS6N05rlqo5k2y6UCe8+w1M+wI6XFsAfRs63SW1XQw6F7gL8XZQw9Y1ZQtX55+VPrX1";

// The invitation for the fixed recipient, made a minute before `now` and good
// for four minutes more.
inline key_transfer::KeyReplicationInvitation invitation(UtcTime now) {
  using namespace std::chrono_literals;
  const auto der = base64_decode(kRecipientKeyPkcs8);
  if (!der) std::abort();
  auto key = crypto::RsaPrivateKey::from_pkcs8_der(*der);
  if (!key) std::abort();
  const auto spki = key->public_key().spki_der();
  key_transfer::KeyReplicationInvitation invitation{
      .format = std::string(key_transfer::kInvitationFormat),
      .invitationId = "kri_0123456789abcdef",
      .targetHostRef = "keystead-host:app-target",
      .recipient = {key_transfer::fingerprint_id("krr_", spki), std::string(key_transfer::kRecipientAlgorithm),
                    base64_encode(spki)},
      .pairingNonce = "kpn_0123456789abcdef",
      .transports = {"file", "qr"},
      .createdAt = key_transfer::transfer_time_text(now - 1min),
      .expiresAt = key_transfer::transfer_time_text(now + 4min),
      .comparisonCode = "",
  };
  auto code = key_transfer::derive_invitation_comparison_code(invitation);
  if (!code) std::abort();
  invitation.comparisonCode = *code;
  return invitation;
}

// The target's state while that invitation is open.
inline key_transfer::TargetRecipientState target_state(UtcTime now) {
  return key_transfer::TargetRecipientState{
      .contract = std::string(key_transfer::kTargetStateContract),
      .state = "active",
      .invitation = invitation(now),
      .privateKeyPkcs8Base64 = std::string(kRecipientKeyPkcs8),
      .consumingEnvelopeSha256 = std::nullopt,
      .reviewedImport = std::nullopt,
      .pendingReceiptId = std::nullopt,
      .pendingImportedAt = std::nullopt,
      .completedReceipt = std::nullopt,
  };
}

}  // namespace quillmarsh::fuzz::transfer_shapes

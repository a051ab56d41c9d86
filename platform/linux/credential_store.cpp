/*
 * Checks credential names and texts, words the errors, and keeps credentials in a map held in
 * memory. get, set and remove check their arguments before taking lock_, then ask faulty whether a
 * set fault applies before they touch the map, so an injected failure leaves the entries as they
 * were. put_raw and peek skip both the checks and the faults, so a caller can plant or inspect an
 * entry that set would refuse. faulty takes no lock itself and relies on its caller holding lock_.
 */
#include "quillmarsh/platform/credential_store.hpp"

#include "quillmarsh/platform/credential_store_memory.hpp"

namespace quillmarsh::platform {

std::string CredentialStoreError::sentence() const {
  switch (kind) {
    case CredentialStoreErrorKind::NoEntry: return "no credential is stored under this name";
    case CredentialStoreErrorKind::PlatformFailure: return detail.empty() ? "the credential store failed" : detail;
    case CredentialStoreErrorKind::NoStorageAccess: return "the credential store cannot be reached or is locked";
    case CredentialStoreErrorKind::BadEncoding: return "the credential is not UTF-8 text";
    case CredentialStoreErrorKind::TooLong: return "the credential is longer than the credential store allows";
    case CredentialStoreErrorKind::Invalid: return "the credential name is invalid";
  }
  // Reached only when kind holds a value outside the cases above; without it control would run off
  // the end of a function that must return a string.
  return "the credential store failed";
}

namespace {

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Since i < n the subtraction cannot wrap. A sequence cut short, such as E2 82 at the end of
    // the text, is refused here before the loop could read past the view.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. C0 80 decodes to 0, below 0x80,
    // so this overlong form is refused, as are surrogates and values past 0x10FFFF.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

CredentialResult<void> check_credential_address(std::string_view service, std::string_view account) {
  for (auto text : {service, account}) {
    // NUL is valid UTF-8 and passes is_utf8, so it needs its own test.
    if (text.empty() || text.find('\0') != std::string_view::npos || !is_utf8(text))
      return unexpected(CredentialStoreError{CredentialStoreErrorKind::Invalid, {}});
  }
  return {};
}

CredentialResult<void> check_credential_text(std::string_view text) {
  // Encoding is tested first, so a text that is both malformed and too long reports BadEncoding.
  // Empty text passes, and so does one of exactly the limit, counted in bytes.
  if (!is_utf8(text)) return unexpected(CredentialStoreError{CredentialStoreErrorKind::BadEncoding, {}});
  if (text.size() > kCredentialBlobLimit) return unexpected(CredentialStoreError{CredentialStoreErrorKind::TooLong, {}});
  return {};
}

// In-memory store.

bool InMemoryCredentialStore::faulty(std::string_view account, bool CredentialFaults::*which) const {
  // Every string starts with an empty prefix, so an empty account_prefix applies the chosen fault
  // to all accounts.
  return faults_.*which && account.starts_with(faults_.account_prefix);
}

CredentialResult<SecretString> InMemoryCredentialStore::get(std::string_view service, std::string_view account) {
  if (auto ok = check_credential_address(service, account); !ok) return unexpected(ok.error());
  std::lock_guard hold(lock_);
  if (faulty(account, &CredentialFaults::fail_read))
    return unexpected(CredentialStoreError::platform("the credential store could not be read"));
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return unexpected(CredentialStoreError::no_entry());
  if (!faulty(account, &CredentialFaults::read_back_differs)) return it->second;
  std::string changed(it->second.view());
  // The result must differ from what is stored whatever that is: "abc" gives "abx", "abx" gives
  // "aby", and an empty text gives "x".
  if (changed.empty()) changed = "x";
  else changed.back() = changed.back() == 'x' ? 'y' : 'x';
  SecretString out(changed);
  // changed holds nearly the whole secret in a plain string, so it is wiped once out has been
  // built from it.
  secure_clear(changed.data(), changed.size());
  return out;
}

CredentialResult<void> InMemoryCredentialStore::set(std::string_view service, std::string_view account,
                                                    std::string_view text) {
  if (auto ok = check_credential_address(service, account); !ok) return ok;
  if (auto ok = check_credential_text(text); !ok) return ok;
  std::lock_guard hold(lock_);
  if (faulty(account, &CredentialFaults::fail_write))
    return unexpected(CredentialStoreError::platform("the credential store could not be written"));
  entries_.insert_or_assign({std::string(service), std::string(account)}, SecretString(text));
  return {};
}

CredentialResult<void> InMemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  if (auto ok = check_credential_address(service, account); !ok) return ok;
  std::lock_guard hold(lock_);
  if (faulty(account, &CredentialFaults::fail_delete))
    return unexpected(CredentialStoreError::platform("the credential store could not delete the entry"));
  // Erasing an absent entry does nothing and still succeeds, unlike get, which reports no_entry.
  entries_.erase({std::string(service), std::string(account)});
  return {};
}

void InMemoryCredentialStore::set_faults(CredentialFaults faults) {
  std::lock_guard hold(lock_);
  faults_ = std::move(faults);
}

void InMemoryCredentialStore::put_raw(std::string_view service, std::string_view account, std::string_view text) {
  std::lock_guard hold(lock_);
  entries_.insert_or_assign({std::string(service), std::string(account)}, SecretString(text));
}

std::optional<std::string> InMemoryCredentialStore::peek(std::string_view service, std::string_view account) const {
  std::lock_guard hold(lock_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::nullopt;
  return std::string(it->second.view());
}

std::size_t InMemoryCredentialStore::size() const {
  std::lock_guard hold(lock_);
  return entries_.size();
}

}  // namespace quillmarsh::platform

// Test builds only: makes this computer's unfinished fresh-identity
// operation as old as a person's would be after they left it for some days.
// The journal is read and written back with the journal's own reader and
// writer, through the desktop's sealed credential store of the installation
// (the TPM and key guard its settings name, the Secret Service of the
// session, the local data folder), with its three times moved back by the
// given number of days and nothing else changed. Started with the
// environment the installation's programs get, while its stack runs.
//
//   quillmarsh-fresh-identity-backdate <folder of the installed desktop> <days>
//
// The folder is named by its absolute path, as the desktop names its own.
//
// Prints the journal's new "startedAt expiresAt" on success; one line on
// standard error and exit code 1 otherwise: that there is nothing to
// backdate (no journal), or why the journal cannot be read or written (a
// store that cannot be reached, as when the stack has ended with its
// window, is said to be so).

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/rfc3339.hpp"
#include "core/custody/default_credential_store.hpp"
#include "core/custody/sealed_credential_store.hpp"
#include "core/fresh_identity/separation_journal.hpp"
#include "core/installation/installation_settings.hpp"
#include "quillmarsh/platform/credential_store.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "quillmarsh/platform/known_folders.hpp"

namespace {

using namespace quillmarsh;
namespace fi = quillmarsh::fresh_identity;

int refuse(std::string_view why) {
  std::fprintf(stderr, "quillmarsh-fresh-identity-backdate: %.*s\n", static_cast<int>(why.size()), why.data());
  return 1;
}

// The store as the installed desktop opens it at its start: empty, or why
// it cannot be opened.
std::string open_store(const std::string& installed_folder) {
  auto installed = installation::load_installation_settings(installed_folder);
  if (!installed) {
    return "the installed desktop's settings in " + installed_folder + " cannot be read: " + installed.error().sentence();
  }
  platform::KeyStorageSettings settings = installation::key_storage_settings(*installed);
  auto root = platform::local_app_data_or_default();
  if (!root) return "the desktop's credential store cannot be opened: no local data folder";
  settings.key_folder = platform::join_path(platform::join_path(*root, "Quillmarsh"), "DesktopKeys");
  if (!custody::register_default_credential_platform(
          {platform::make_key_storage(std::move(settings)), platform::make_secret_service_credential_store()})) {
    return "the desktop's credential store cannot be opened";
  }
  return "";
}

// The time `days` days before `text`, in the journal's own form.
std::optional<std::string> earlier(const std::string& text, int days) {
  auto time = parse_rfc3339(text);
  if (!time) return std::nullopt;
  return fi::format_fresh_identity_timestamp(*time - std::chrono::hours(24 * days));
}

// Why the journal's entry cannot be read, in the store's own fixed words.
std::string why_unreadable(const custody::CredentialStore& store, const fi::FreshIdentityJournalEntry& entry) {
  if (!store.platform()) return "the store has no platform";
  auto identity = custody::derive_cng_credential_name(entry.service, fi::kFreshIdentityJournalEntry);
  if (!identity) return identity.error().sentence();
  auto loaded = custody::load_sealed_credential(*store.platform(), *identity);
  if (loaded) return "the entry reads";
  // The detail adds to the sentence only where it says something else.
  const std::string sentence = loaded.error().sentence();
  const std::string& detail = loaded.error().detail;
  return detail.empty() || detail == sentence ? sentence : sentence + " (" + detail + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return refuse("usage: quillmarsh-fresh-identity-backdate <installed desktop folder> <days>");
  const std::string days_text = argv[2];
  if (days_text.empty() || days_text.size() > 3 || days_text.find_first_not_of("0123456789") != std::string::npos) {
    return refuse("days must be a number from 0 to 999");
  }
  const int days = std::stoi(days_text);
  if (const std::string why = open_store(argv[1]); !why.empty()) return refuse(why);
  auto store = custody::default_credential_store();
  if (!store) return refuse("the desktop's credential store is unavailable");
  const fi::FreshIdentityJournalEntry entry{*store};
  auto journal = fi::read_fresh_identity_separation_journal(entry);
  if (!journal) {
    std::string why = std::string(journal.error().sentence()) + ": " + why_unreadable(*store, entry);
    // The store is the stack's, reached through its session bus while the
    // stack runs, which it does as long as its window is open.
    if (journal.error().kind == fi::FreshIdentityJournalErrorKind::PersistenceFailed) {
      why += "; the desktop's credential store cannot be reached: run this while the development stack's window is "
             "open, with the environment it gives its programs";
    }
    return refuse(why);
  }
  if (!*journal) return refuse("there is nothing to backdate: no fresh-identity operation is recorded");
  fi::FreshIdentitySeparationRecord record = **journal;
  auto started = earlier(record.startedAt, days);
  auto updated = earlier(record.updatedAt, days);
  auto expires = earlier(record.expiresAt, days);
  if (!started || !updated || !expires) return refuse("the journal's times cannot be read");
  record.startedAt = *started;
  record.updatedAt = *updated;
  record.expiresAt = *expires;
  if (auto written = fi::write_fresh_identity_separation_journal(entry, record); !written) {
    return refuse(written.error().sentence());
  }
  std::printf("%s %s\n", record.startedAt.c_str(), record.expiresAt.c_str());
  return 0;
}

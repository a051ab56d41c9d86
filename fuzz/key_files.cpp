// Reads arbitrary bytes as a key file of each key storage provider: the
// software provider's, and the TPM provider's against a private swtpm
// started for the run. Whatever a provider opens must be a file the format
// describes field by field (magic, seven length-prefixed fields filling the
// file exactly, a four-byte export policy, a one-byte UI-policy flag whose
// policy is empty when the flag is clear, the name asked for), must open
// again with the same public key and properties, and no open may change
// the key folder. A key that opens is then removed, with the person's answer
// to the removal taken from the input's length: approved, the file is gone;
// any other answer, or none asked, leaves it as it was.
//
// With QM_FUZZ_KEY_SEEDS naming a folder, the run first writes real key files
// of both providers there (the seeds in fuzz/corpus/key_files/ came so).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scratch_folder.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "quillmarsh/platform/presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::platform;
using Perms = std::filesystem::perms;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kKeyName = "fuzz-key";
constexpr std::array<std::uint8_t, 8> kMagic = {'Q', 'M', 'K', 'E', 'Y', 0, 0, 1};

// The format read independently of the providers: the fields, or none.
struct Fields {
  std::string name;
  std::string algorithm;
  bool has_ui = false;
};

std::optional<Fields> read_fields(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return std::nullopt;
  bytes = bytes.subspan(kMagic.size());
  std::vector<std::span<const std::uint8_t>> fields;
  for (int i = 0; i < 7; ++i) {
    if (bytes.size() < 4) return std::nullopt;
    const std::size_t n = std::size_t{bytes[0]} | std::size_t{bytes[1]} << 8 | std::size_t{bytes[2]} << 16 |
                          std::size_t{bytes[3]} << 24;
    bytes = bytes.subspan(4);
    if (n > bytes.size()) return std::nullopt;
    fields.push_back(bytes.first(n));
    bytes = bytes.subspan(n);
  }
  if (!bytes.empty() || fields[2].size() != 4 || fields[3].size() != 1 || fields[3][0] > 1) return std::nullopt;
  if (fields[3][0] == 0 && !fields[4].empty()) return std::nullopt;
  auto text = [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); };
  return Fields{text(fields[0]), text(fields[1]), fields[3][0] == 1};
}

// A private swtpm for the run, stopped with it (the tests' own fixture);
// none when it cannot start.
class Tpm {
 public:
  Tpm() : tpm_(testing::Swtpm::start(state_.root() / "tpm")) {}
  std::string tcti() const { return tpm_ ? tpm_->tcti() : std::string(); }

 private:
  fuzz::ScratchFolder state_;
  std::unique_ptr<testing::Swtpm> tpm_;
};

// The person asked to approve a removal, whose answer each input sets.
class Answering final : public PresenceApprover {
 public:
  PresenceOutcome answer = PresenceOutcome::Approved;
  PresenceOutcome request_presence(const PresenceRequest& request) override {
    check(request.operation == "delete" && request.key_name == kKeyName);
    return answer;
  }
};

struct Providers {
  Tpm tpm;
  std::shared_ptr<Answering> person = std::make_shared<Answering>();
  fuzz::ScratchFolder folder;
  std::unique_ptr<KeyStorage> storage;
  std::unique_ptr<KeyStorageProvider> software;
  std::unique_ptr<KeyStorageProvider> hardware;
  Providers() {
    storage = make_key_storage({tpm.tcti(), folder.root() / "keys", person});
    auto soft = storage->open_provider(kSoftwareKeyStorageProvider);
    check(soft.has_value());
    software = std::move(*soft);
    if (!tpm.tcti().empty()) {
      auto hard = storage->open_provider(kPlatformCryptoProvider);
      check(hard.has_value());
      hardware = std::move(*hard);
    }
  }
};

// Real keys of each algorithm, with and without a UI policy, as each
// provider writes them.
void write_seeds(Providers& p, const std::filesystem::path& out) {
  std::filesystem::create_directories(out);
  UiPolicy policy;
  policy.creation_title = "Quillmarsh";
  policy.friendly_name = "Keystead key";
  policy.description = "Protects this device's Keystead";
  const auto encoded = encode_ui_policy(policy);
  struct Made {
    KeyStorageProvider* provider;
    std::string sub;
  };
  for (const Made& made : {Made{p.software.get(), "software"}, Made{p.hardware.get(), "tpm"}}) {
    if (made.provider == nullptr) continue;
    for (std::string_view algorithm : {kAlgorithmEcdsaP256, kAlgorithmRsa}) {
      for (bool with_ui : {false, true}) {
        const auto file = p.folder.root() / "keys" / made.sub / (std::string(kKeyName) + ".key");
        std::filesystem::remove(file);
        auto key = made.provider->create_persisted_key(algorithm, kKeyName);
        check(key.has_value());
        if (with_ui) check((*key)->set_property(kUiPolicyProperty, encoded).has_value());
        check((*key)->finalize().has_value());
        std::filesystem::copy_file(file, out / (made.sub + "-" + std::string(algorithm) + (with_ui ? "-ui" : "") + ".key"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(file);
      }
    }
  }
}

Providers& providers() {
  static Providers p;
  static const bool seeded = [] {
    if (const char* out = std::getenv("QM_FUZZ_KEY_SEEDS")) write_seeds(p, out);
    return true;
  }();
  (void)seeded;
  return p;
}

std::vector<std::uint8_t> public_of(KeyHandle& key, std::string_view algorithm) {
  auto blob = key.export_public(algorithm == kAlgorithmRsa ? kRsaPublicBlob : kEccPublicBlob);
  return blob ? std::move(*blob) : std::vector<std::uint8_t>{};
}

void open_as(KeyStorageProvider& provider, std::string_view sub, std::span<const std::uint8_t> input) {
  Providers& p = providers();
  const std::string file = "keys/" + std::string(sub) + "/" + std::string(kKeyName) + ".key";
  p.folder.write(file, input, Perms::owner_read | Perms::owner_write);
  const auto before = p.folder.snapshot();
  auto key = provider.open_key(kKeyName);
  check(p.folder.snapshot() == before);
  if (!key) {
    check(key.error() == KeyStorageError::KeyCorrupt);
    return;
  }
  auto fields = read_fields(input);
  check(fields && fields->name == kKeyName);
  check(fields->algorithm == kAlgorithmRsa || fields->algorithm == kAlgorithmEcdsaP256);
  auto algorithm = (*key)->get_property(kAlgorithmProperty);
  check(algorithm && std::string(algorithm->begin(), algorithm->end()) == fields->algorithm);
  check((*key)->get_property(kUiPolicyProperty).has_value() == fields->has_ui);
  auto again = provider.open_key(kKeyName);
  check(again && public_of(**again, fields->algorithm) == public_of(**key, fields->algorithm));
  check((*again)->get_property(kExportPolicyProperty) == (*key)->get_property(kExportPolicyProperty));
  key->reset();
  again->reset();
  constexpr PresenceOutcome kAnswers[] = {PresenceOutcome::Approved, PresenceOutcome::Declined,
                                          PresenceOutcome::Cancelled, PresenceOutcome::TimedOut};
  p.person->answer = kAnswers[input.size() % std::size(kAnswers)];
  auto removed = provider.delete_key(kKeyName, "remove a fuzz key");
  const bool gone = !std::filesystem::exists(p.folder.root() / file);
  check(removed.has_value() == gone);
  if (removed) check(p.person->answer == PresenceOutcome::Approved);
}

}  // namespace

// The software TPM starts (and makes its keys) before the first input, so
// its start-up on a busy machine does not count against that input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)providers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Providers& p = providers();
  const std::span<const std::uint8_t> input(data, size);
  open_as(*p.software, "software", input);
  if (p.hardware) open_as(*p.hardware, "tpm", input);
  return 0;
}

// The TPM key storage provider. Keys are made by the TPM under a storage
// primary key that the TPM derives again from its owner seed on every use, so
// nothing but the key files needs keeping: each file holds the key's public
// area and its TPM-wrapped private area, which only this TPM can load.
//
// The key's stored properties (name, algorithm, export policy, UI policy) are
// bound to the key: their digest is the key's authPolicy, which is part of
// the key's public area and therefore covered by the integrity of the wrapped
// private area. Editing the properties on disk makes the key refuse to open or
// load. Signing and decryption authorize with the key's auth value (below), so
// the authPolicy never gates a use.
//
// The TCTI may be a direct connection without a resource manager (a TPM
// device node, or a simulator as tests use), so every operation loads what it
// needs and flushes each transient object as soon as its use ends; on a
// direct connection it also connects and disconnects within its turn, while
// behind a resource manager the process keeps its connection. A
// process-wide lock keeps this process's operations from interleaving on the
// TPM. A process killed mid-operation
// cannot flush: on a direct connection, which this program then owns, the
// provider flushes what such a run left (objects and sessions) when it opens
// and whenever the TPM reports its object or session memory full, so a TPM
// never stays full of orphans. The programs sharing a key folder take turns
// on such a connection, so what is flushed is never another program's
// object or session in use.
//
// Keys of a program's own folder authorize with an empty auth value. Keys the
// key guard makes carry a random 32-byte auth value instead, kept beside the
// wrapped key in the guard's own folder: whoever obtains the wrapped key and
// reaches the TPM still cannot use it. Neither kind takes dictionary-attack
// protection: no guess finds a 32-byte random value, while a TPM ended without
// an orderly shutdown (a power cut) counts as a failed try, and a few of them
// (or a same-user process trying wrong values on purpose) would lock every
// protected key of the machine out.

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/linux/key_storage_internal.hpp"

namespace quillmarsh::platform::detail {
namespace {

std::mutex& tpm_lock() {
  static std::mutex lock;
  return lock;
}

template <class T>
struct EsysFree {
  void operator()(T* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// The TPM's answers that say it has no room for one more object or session:
// what a run that ended without flushing leaves behind fills them, so they
// call for the flush of leftovers and one more try. (A context gap comes of
// a saved session left standing for long; flushing it closes the gap.)
// A failure of the TCTI layer: the TPM could not be reached or its
// connection was cut (a TPM gone away), not an answer of the TPM's.
bool is_communication_failure(TSS2_RC rc) { return (rc & TSS2_RC_LAYER_MASK) == TSS2_TCTI_RC_LAYER; }

bool is_memory_full(TSS2_RC rc) {
  switch (rc & 0xFFFF) {
    case TPM2_RC_OBJECT_MEMORY:
    case TPM2_RC_SESSION_MEMORY:
    case TPM2_RC_SESSION_HANDLES:
    case TPM2_RC_CONTEXT_GAP: return true;
    default: return false;
  }
}

// Whether the TCTI reaches the TPM through a resource manager, which keeps
// each connection's objects apart and flushes them when it closes.
bool behind_resource_manager(std::string_view tcti) {
  return tcti.starts_with("device:/dev/tpmrm") || tcti.starts_with("tabrmd");
}

// A TCTI can connect without a TPM answering behind it; ask for one property
// so that "reachable" means a TPM replied.
bool tpm_answers(ESYS_CONTEXT* esys) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  const TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                        TPM2_PT_MANUFACTURER, 1, &more, &data);
  Esys_Free(data);
  return rc == TSS2_RC_SUCCESS;
}

// The library decrypts an answer's parameters in place, in the command buffer
// of its context: a secret the TPM gave back encrypted lies there in the
// clear until the next command overwrites it, or in the freed memory of the
// context once it is closed. Wiped as soon as the answer has been read.
void wipe_answer_parameters(ESYS_CONTEXT* esys) {
  TSS2_SYS_CONTEXT* sys = nullptr;
  if (Esys_GetSysContext(esys, &sys) != TSS2_RC_SUCCESS || sys == nullptr) return;
  std::size_t size = 0;
  const std::uint8_t* parameters = nullptr;
  if (Tss2_Sys_GetRpBuffer(sys, &size, &parameters) != TSS2_RC_SUCCESS || parameters == nullptr) return;
  // The buffer is the context's own, writable; only the getter hands it out read-only.
  secure_clear(const_cast<std::uint8_t*>(parameters), size);
}

// The TCTI and the ESYS context over it. Opening them loads the TCTI's module
// and talks to the TPM, which costs more than most operations, so a process
// keeps them from one operation to the next where the TPM can be shared: behind
// a resource manager, which serves many connections at once. A direct
// connection (a device node or a simulator) serves one client at a time, so
// there each operation connects and disconnects again, within its turn; the
// process keeps only the TCTI's module loaded. Used only under tpm_lock(). A
// kept connection that no longer reaches its TPM is opened afresh; a forked
// child never uses its parent's, whose socket they would share.
class TpmConnection {
 public:
  TpmConnection() = default;
  TpmConnection(const TpmConnection&) = delete;
  TpmConnection& operator=(const TpmConnection&) = delete;
  ~TpmConnection() { close(); }

  bool open(const std::string& tcti_conf) {
    if (initialize_tcti(tcti_conf, &tcti_) != TSS2_RC_SUCCESS ||
        Esys_Initialize(&esys_, tcti_, nullptr) != TSS2_RC_SUCCESS || !tpm_answers(esys_)) {
      close();
      return false;
    }
    conf_ = tcti_conf;
    owner_ = ::getpid();
    return true;
  }
  void close() {
    // A child's copy of its parent's connection is let go, not finalized.
    if (owner_ == ::getpid()) {
      if (esys_ != nullptr) Esys_Finalize(&esys_);
      if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
    }
    esys_ = nullptr;
    tcti_ = nullptr;
    conf_.clear();
    owner_ = ::getpid();
  }
  ESYS_CONTEXT* esys() const { return esys_; }
  bool serves(const std::string& tcti_conf) const {
    return esys_ != nullptr && owner_ == ::getpid() && conf_ == tcti_conf;
  }

  // The process's kept connection (behind a resource manager).
  static TpmConnection& kept() {
    static TpmConnection* made = new TpmConnection;  // lives to the end of the process
    return *made;
  }

 private:
  // The loader opens the TCTI's module for each context and closes it with
  // the context; one reference held for the life of the process keeps it
  // loaded in between. Only a plain module name is pinned (never a path),
  // and each is tried once. Gives the module's library name when it is
  // loaded, empty otherwise.
  static std::string pin_module(const std::string& tcti_conf) {
    static std::map<std::string, bool>* pinned = new std::map<std::string, bool>;
    const std::string name = tcti_conf.substr(0, tcti_conf.find(':'));
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (name.empty() || !plain) return {};
    std::string library = "libtss2-tcti-" + name + ".so.0";
    auto [tried, first] = pinned->try_emplace(name, false);
    if (first) tried->second = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
    return tried->second ? library : std::string();
  }

  // Given "NAME:CONF", the loader looks first for a library called NAME
  // itself, through every folder the dynamic loader searches, and only then
  // for libtss2-tcti-NAME.so.0. No TCTI is installed under its bare name, so
  // that first search finds nothing (at most a folder of the name, which is
  // no library) and the module is the pinned one: that library is named to
  // the loader directly, with the CONF the loader would have split off (empty
  // when there is none). A path, a name whose module is not installed, a conf
  // without a name or one too long for the loader goes to it as it stands.
  static TSS2_RC initialize_tcti(const std::string& tcti_conf, TSS2_TCTI_CONTEXT** tcti) {
    const std::string library = pin_module(tcti_conf);
    if (library.empty() || tcti_conf.size() >= PATH_MAX) return Tss2_TctiLdr_Initialize(tcti_conf.c_str(), tcti);
    const auto colon = tcti_conf.find(':');
    const std::string conf = colon == std::string::npos ? std::string() : tcti_conf.substr(colon + 1);
    return Tss2_TctiLdr_Initialize_Ex(library.c_str(), conf.c_str(), tcti);
  }

  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  std::string conf_;
  pid_t owner_ = ::getpid();
};

// One operation's use of the TPM with the transient objects it created,
// which are flushed when it goes.
class TpmSession {
 public:
  TpmSession() = default;
  TpmSession(const TpmSession&) = delete;
  TpmSession& operator=(const TpmSession&) = delete;
  ~TpmSession() {
    for (auto it = transients_.rbegin(); it != transients_.rend(); ++it) Esys_FlushContext(esys_, *it);
    own_.close();
    if (turn_ >= 0) ::close(turn_);  // releases the turn
  }

  // On a direct connection, the programs of this user that keep their keys
  // in the folder take turns on the TPM (a lock file there), so that the
  // flush of leftovers never meets another program's objects in use.
  bool connect(const std::string& tcti_conf, const std::filesystem::path& folder) {
    owns_tpm_ = !behind_resource_manager(tcti_conf);
    if (owns_tpm_) {
      turn_ = ::open((folder / ".tpm-turn.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
      if (turn_ < 0) return false;
      while (::flock(turn_, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
      }
      if (!own_.open(tcti_conf)) return false;
      esys_ = own_.esys();
      return true;
    }
    TpmConnection& kept = TpmConnection::kept();
    if (kept.serves(tcti_conf) && tpm_answers(kept.esys())) {
      esys_ = kept.esys();
      return true;
    }
    kept.close();
    if (!kept.open(tcti_conf)) return false;
    esys_ = kept.esys();
    return true;
  }

  ESYS_CONTEXT* esys() const { return esys_; }
  void track(ESYS_TR handle) { transients_.push_back(handle); }
  // Flushes one object this session loaded, now that its use has ended.
  void release(ESYS_TR handle) {
    auto it = std::find(transients_.begin(), transients_.end(), handle);
    if (it == transients_.end()) return;
    Esys_FlushContext(esys_, handle);
    transients_.erase(it);
  }

  // On a connection this program owns (no resource manager), every loaded
  // transient object and every session (loaded, or saved and still active)
  // that is not this session's was left by a run that ended without
  // flushing (killed mid-operation): this process's lock is held, so no
  // operation of its own is under way, and so is the turn of the programs
  // sharing the folder. Flushes them all.
  void flush_leftovers() {
    if (!owns_tpm_) return;
    std::vector<TPM2_HANDLE> own;
    for (ESYS_TR mine : transients_) {
      TPM2_HANDLE handle = 0;
      if (Esys_TR_GetTpmHandle(esys_, mine, &handle) == TSS2_RC_SUCCESS) own.push_back(handle);
    }
    for (const TPM2_HANDLE first : {TPM2_HANDLE{TPM2_TRANSIENT_FIRST}, TPM2_HANDLE{TPM2_LOADED_SESSION_FIRST},
                                    TPM2_HANDLE{TPM2_ACTIVE_SESSION_FIRST}}) {
      for (const TPM2_HANDLE handle : handles_from(first)) {
        if (std::find(own.begin(), own.end(), handle) != own.end()) continue;
        ESYS_TR object = ESYS_TR_NONE;
        if (Esys_TR_FromTPMPublic(esys_, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object) !=
            TSS2_RC_SUCCESS)
          continue;
        if (Esys_FlushContext(esys_, object) != TSS2_RC_SUCCESS) Esys_TR_Close(esys_, &object);
      }
    }
  }

  // Runs a command that loads an object or starts a session; when the TPM
  // has no room for it, flushes what earlier runs left and tries once more.
  template <class Command>
  TSS2_RC loading(Command command) {
    TSS2_RC rc = command();
    if (is_memory_full(rc) && owns_tpm_) {
      flush_leftovers();
      rc = command();
    }
    if (rc != TSS2_RC_SUCCESS) last_failure_ = rc;
    return rc;
  }
  // Whether the last load or session that failed failed for want of the TPM.
  bool cut_off() const { return is_communication_failure(last_failure_); }

  // A salted HMAC session, salted to `salt_key` (the storage primary): an
  // auth value it presents is proven by an HMAC and never sent, and with
  // TPMA_SESSION_DECRYPT (ENCRYPT) the command's (the answer's) first
  // parameter crosses the bus encrypted under the session's AES-128 key.
  // Flushed with the session's other objects.
  std::optional<ESYS_TR> salted_session(ESYS_TR salt_key, TPMA_SESSION encryption) {
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_AES;
    symmetric.keyBits.aes = 128;
    symmetric.mode.aes = TPM2_ALG_CFB;
    ESYS_TR session = ESYS_TR_NONE;
    if (loading([&] {
          return Esys_StartAuthSession(esys_, salt_key, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                       nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &session);
        }) != TSS2_RC_SUCCESS)
      return std::nullopt;
    track(session);
    const TPMA_SESSION attributes = TPMA_SESSION_CONTINUESESSION | encryption;
    if (Esys_TRSess_SetAttributes(esys_, session, attributes, 0xff) != TSS2_RC_SUCCESS) return std::nullopt;
    return session;
  }

  // The handles of one kind (its first handle names it) the TPM lists.
  std::vector<TPM2_HANDLE> handles_from(TPM2_HANDLE first) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* raw = nullptr;
    if (Esys_GetCapability(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, first,
                           TPM2_MAX_CAP_HANDLES, &more, &raw) != TSS2_RC_SUCCESS)
      return {};
    EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
    const auto& handles = data->data.handles;
    // Of that kind alone; a saved session keeps the handle it had loaded.
    return {handles.handle, handles.handle + handles.count};
  }

  // The storage primary key (ECC P-256, the usual SRK template): derived
  // from the owner seed, so the same key every time.
  std::optional<ESYS_TR> storage_primary() {
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC in_public{};
    auto& pub = in_public.publicArea;
    pub.type = TPM2_ALG_ECC;
    pub.nameAlg = TPM2_ALG_SHA256;
    pub.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                           TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED |
                           TPMA_OBJECT_DECRYPT;
    auto& ecc = pub.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR handle = ESYS_TR_NONE;
    const TSS2_RC rc = loading([&] {
      return Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                &in_public, &outside, &pcrs, &handle, nullptr, nullptr, nullptr, nullptr);
    });
    if (rc != TSS2_RC_SUCCESS) return std::nullopt;
    track(handle);
    return handle;
  }

 private:
  TpmConnection own_;  // a direct connection, for this operation alone
  ESYS_CONTEXT* esys_ = nullptr;
  std::vector<ESYS_TR> transients_;
  bool owns_tpm_ = false;
  TSS2_RC last_failure_ = TSS2_RC_SUCCESS;
  int turn_ = -1;
};

template <class T, class Marshal>
std::vector<std::uint8_t> marshal(const T& value, Marshal fn) {
  std::vector<std::uint8_t> out(sizeof(T) + 16);
  std::size_t offset = 0;
  if (fn(&value, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS) return {};
  out.resize(offset);
  return out;
}

template <class T, class Unmarshal>
std::optional<T> unmarshal(std::span<const std::uint8_t> bytes, Unmarshal fn) {
  T value{};
  std::size_t offset = 0;
  if (fn(bytes.data(), bytes.size(), &offset, &value) != TSS2_RC_SUCCESS || offset != bytes.size())
    return std::nullopt;
  return value;
}

// The stored private part: the marshalled TPM2B_PRIVATE, followed for a key
// with an auth value by the marshalled TPM2B_AUTH.
struct PrivatePart {
  TPM2B_PRIVATE wrapped{};
  TPM2B_AUTH auth{};
  ~PrivatePart() {
    secure_clear(&wrapped, sizeof wrapped);
    secure_clear(&auth, sizeof auth);
  }
};

bool split_private_part(std::span<const std::uint8_t> bytes, KeyAuth kind, PrivatePart& out) {
  std::size_t offset = 0;
  if (Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes.data(), bytes.size(), &offset, &out.wrapped) != TSS2_RC_SUCCESS)
    return false;
  if (kind == KeyAuth::empty) return offset == bytes.size();
  if (Tss2_MU_TPM2B_AUTH_Unmarshal(bytes.data(), bytes.size(), &offset, &out.auth) != TSS2_RC_SUCCESS) return false;
  return offset == bytes.size() && out.auth.size == kAuthValueSize;
}

TPM2B_PUBLIC child_template(std::string_view algorithm, std::uint32_t rsa_bits,
                            std::span<const std::uint8_t> auth_policy) {
  TPM2B_PUBLIC in_public{};
  auto& pub = in_public.publicArea;
  pub.nameAlg = TPM2_ALG_SHA256;
  pub.authPolicy.size = static_cast<UINT16>(auth_policy.size());
  if (!auth_policy.empty()) std::memcpy(pub.authPolicy.buffer, auth_policy.data(), auth_policy.size());
  // The auth value is empty, so no dictionary-attack protection (NODA).
  const TPMA_OBJECT common = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                             TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  if (algorithm == kAlgorithmEcdsaP256) {
    pub.type = TPM2_ALG_ECC;
    pub.objectAttributes = common | TPMA_OBJECT_SIGN_ENCRYPT;
    auto& ecc = pub.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_ECDSA;
    ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
  } else {
    pub.type = TPM2_ALG_RSA;
    pub.objectAttributes = common | TPMA_OBJECT_DECRYPT;
    auto& rsa = pub.parameters.rsaDetail;
    rsa.symmetric.algorithm = TPM2_ALG_NULL;
    rsa.scheme.scheme = TPM2_ALG_NULL;
    rsa.keyBits = static_cast<TPMI_RSA_KEY_BITS>(rsa_bits);
    rsa.exponent = 0;
  }
  return in_public;
}

// Checks that the stored public area is what this provider makes for the
// stored properties: right kind, TPM-bound and TPM-generated, and the
// properties' digest as its policy.
bool public_matches(const TPMT_PUBLIC& pub, const StoredKey& key) {
  const TPMA_OBJECT required = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN;
  if ((pub.objectAttributes & required) != required || pub.nameAlg != TPM2_ALG_SHA256) return false;
  const auto digest = property_binding_digest(key);
  if (pub.authPolicy.size != digest.size() ||
      std::memcmp(pub.authPolicy.buffer, digest.data(), digest.size()) != 0)
    return false;
  if (key.algorithm == kAlgorithmEcdsaP256)
    return pub.type == TPM2_ALG_ECC && pub.parameters.eccDetail.curveID == TPM2_ECC_NIST_P256 &&
           (pub.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) != 0;
  if (key.algorithm == kAlgorithmRsa)
    return pub.type == TPM2_ALG_RSA && (pub.objectAttributes & TPMA_OBJECT_DECRYPT) != 0;
  return false;
}

TPMT_RSA_DECRYPT oaep_sha256() {
  TPMT_RSA_DECRYPT scheme{};
  scheme.scheme = TPM2_ALG_OAEP;
  scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
  return scheme;
}

class TpmKey final : public KeyHandle {
 public:
  TpmKey(std::string tcti, std::filesystem::path folder, std::string name, std::string algorithm,
         std::shared_ptr<PresenceApprover> presence, KeyAuth auth)
      : tcti_(std::move(tcti)), folder_(std::move(folder)), presence_(std::move(presence)), auth_(auth) {
    stored_.name = std::move(name);
    stored_.algorithm = std::move(algorithm);
  }
  TpmKey(std::string tcti, std::filesystem::path folder, StoredKey stored, TPM2B_PUBLIC pub,
         std::shared_ptr<PresenceApprover> presence, KeyAuth auth)
      : tcti_(std::move(tcti)), folder_(std::move(folder)), presence_(std::move(presence)), auth_(auth),
        stored_(std::move(stored)), public_(pub), finalized_(true) {}

  const std::string& name() const override { return stored_.name; }

  KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    const auto& pub = public_.publicArea;
    const std::uint32_t bits = pub.type == TPM2_ALG_RSA ? pub.parameters.rsaDetail.keyBits : 256;
    return stored_key_property(stored_, property, bits);
  }

  KeyResult<void> set_property(std::string_view property, std::span<const std::uint8_t> value) override {
    if (finalized_) return unexpected(KeyStorageError::AlreadyFinalized);
    return set_pending_property(pending_, stored_.algorithm, property, value);
  }

  KeyResult<void> finalize() override {
    if (finalized_) return unexpected(KeyStorageError::AlreadyFinalized);
    stored_.export_policy = pending_.export_policy.value_or(0);
    stored_.ui_policy = pending_.ui_policy;
    const auto policy = property_binding_digest(stored_);
    const TPM2B_PUBLIC in_public = child_template(stored_.algorithm, pending_.length.value_or(2048), policy);
    TPM2B_SENSITIVE_CREATE sensitive{};
    struct Cleared {
      TPM2B_SENSITIVE_CREATE* s;
      ~Cleared() { secure_clear(s, sizeof *s); }
    } clear_sensitive{&sensitive};
    if (auth_ == KeyAuth::random) {
      sensitive.sensitive.userAuth.size = kAuthValueSize;
      if (RAND_priv_bytes(sensitive.sensitive.userAuth.buffer, static_cast<int>(kAuthValueSize)) != 1)
        return unexpected(KeyStorageError::CreationFailed);
    }
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    {
      std::lock_guard hold(tpm_lock());
      TpmSession tpm;
      if (!tpm.connect(tcti_, folder_)) return unexpected(KeyStorageError::ProviderUnavailable);
      auto parent = tpm.storage_primary();
      if (!parent) return unexpected(KeyStorageError::CreationFailed);
      // The new key's auth value is the command's first parameter: it goes
      // to the TPM encrypted, under a session salted to the parent.
      ESYS_TR encrypting = ESYS_TR_NONE;
      if (auth_ == KeyAuth::random) {
        auto session = tpm.salted_session(*parent, TPMA_SESSION_DECRYPT);
        if (!session) return unexpected(KeyStorageError::CreationFailed);
        encrypting = *session;
      }
      const TSS2_RC rc = Esys_Create(tpm.esys(), *parent, ESYS_TR_PASSWORD, encrypting, ESYS_TR_NONE, &sensitive,
                                     &in_public, &outside, &pcrs, &out_private, &out_public, nullptr, nullptr, nullptr);
      tpm.release(*parent);
      if (rc != TSS2_RC_SUCCESS) return unexpected(KeyStorageError::CreationFailed);
    }
    EsysPtr<TPM2B_PRIVATE> priv(out_private);
    EsysPtr<TPM2B_PUBLIC> pub(out_public);
    stored_.public_part = marshal(*pub, Tss2_MU_TPM2B_PUBLIC_Marshal);
    const auto priv_bytes = marshal(*priv, Tss2_MU_TPM2B_PRIVATE_Marshal);
    if (stored_.public_part.empty() || priv_bytes.empty()) return unexpected(KeyStorageError::CreationFailed);
    stored_.private_part = SecretBytes(std::span<const std::uint8_t>(priv_bytes));
    if (auth_ == KeyAuth::random) {
      SecretBytes auth(sizeof(TPM2B_AUTH));
      std::size_t offset = 0;
      if (Tss2_MU_TPM2B_AUTH_Marshal(&sensitive.sensitive.userAuth, auth.data(), auth.size(), &offset) !=
          TSS2_RC_SUCCESS)
        return unexpected(KeyStorageError::CreationFailed);
      stored_.private_part.append(auth.span().first(offset));
    }
    if (auto committed = commit_stored_key(folder_, stored_); !committed) return committed;
    public_ = *pub;
    finalized_ = true;
    return {};
  }

  KeyResult<std::vector<std::uint8_t>> export_public(std::string_view blob_type) const override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    const auto& pub = public_.publicArea;
    if (blob_type != kEccPublicBlob || pub.type != TPM2_ALG_ECC) return unexpected(KeyStorageError::ExportFailed);
    const auto& point = pub.unique.ecc;
    if (point.x.size == 0 || point.x.size > 32 || point.y.size == 0 || point.y.size > 32)
      return unexpected(KeyStorageError::ExportFailed);
    return ecc_public_blob_p256(std::span(point.x.buffer, point.x.size), std::span(point.y.buffer, point.y.size));
  }

  KeyResult<std::vector<std::uint8_t>> sign_hash(std::span<const std::uint8_t> digest) override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    if (stored_.algorithm != kAlgorithmEcdsaP256) return unexpected(KeyStorageError::UnsupportedAlgorithm);
    if (digest.size() != 32) return unexpected(KeyStorageError::InvalidArgument);
    if (auto ok = require_presence(presence_.get(), stored_, "sign", use_purpose()); !ok)
      return unexpected(ok.error());
    TPM2B_DIGEST in{};
    in.size = 32;
    std::memcpy(in.buffer, digest.data(), 32);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPMT_TK_HASHCHECK ticket{};
    ticket.tag = TPM2_ST_HASHCHECK;
    ticket.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* raw = nullptr;
    {
      std::lock_guard hold(tpm_lock());
      TpmSession tpm;
      // The digest goes encrypted; the signature (not a sized buffer) cannot.
      auto loaded = load(tpm, Use::authorized, TPMA_SESSION_DECRYPT);
      if (!loaded) return unexpected(loaded.error());
      const TSS2_RC rc =
          Esys_Sign(tpm.esys(), loaded->key, loaded->auth, ESYS_TR_NONE, ESYS_TR_NONE, &in, &scheme, &ticket, &raw);
      if (rc != TSS2_RC_SUCCESS)
        return unexpected(is_communication_failure(rc) ? KeyStorageError::ProviderUnavailable
                                                       : KeyStorageError::OperationFailed);
    }
    EsysPtr<TPMT_SIGNATURE> sig(raw);
    const auto& r = sig->signature.ecdsa.signatureR;
    const auto& s = sig->signature.ecdsa.signatureS;
    if (sig->sigAlg != TPM2_ALG_ECDSA || r.size > 32 || s.size > 32) return unexpected(KeyStorageError::OperationFailed);
    std::vector<std::uint8_t> out(64, 0);
    std::memcpy(out.data() + (32 - r.size), r.buffer, r.size);
    std::memcpy(out.data() + 32 + (32 - s.size), s.buffer, s.size);
    return out;
  }

  KeyResult<std::vector<std::uint8_t>> encrypt_oaep_sha256(std::span<const std::uint8_t> input) override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    if (stored_.algorithm != kAlgorithmRsa) return unexpected(KeyStorageError::UnsupportedAlgorithm);
    TPM2B_PUBLIC_KEY_RSA message{};
    if (input.size() > sizeof message.buffer) return unexpected(KeyStorageError::InvalidArgument);
    message.size = static_cast<UINT16>(input.size());
    if (!input.empty()) std::memcpy(message.buffer, input.data(), input.size());
    const TPMT_RSA_DECRYPT scheme = oaep_sha256();
    TPM2B_DATA label{};
    TPM2B_PUBLIC_KEY_RSA* raw = nullptr;
    {
      std::lock_guard hold(tpm_lock());
      TpmSession tpm;
      auto loaded = load(tpm, Use::public_only);
      if (!loaded) return unexpected(loaded.error());
      if (Esys_RSA_Encrypt(tpm.esys(), loaded->key, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &message, &scheme, &label,
                           &raw) != TSS2_RC_SUCCESS)
        return unexpected(KeyStorageError::OperationFailed);
    }
    EsysPtr<TPM2B_PUBLIC_KEY_RSA> out(raw);
    return std::vector<std::uint8_t>(out->buffer, out->buffer + out->size);
  }

  KeyResult<SecretBytes> decrypt_oaep_sha256(std::span<const std::uint8_t> input) override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    if (stored_.algorithm != kAlgorithmRsa) return unexpected(KeyStorageError::UnsupportedAlgorithm);
    TPM2B_PUBLIC_KEY_RSA cipher{};
    if (input.empty() || input.size() > sizeof cipher.buffer) return unexpected(KeyStorageError::InvalidArgument);
    if (auto ok = require_presence(presence_.get(), stored_, "decrypt", use_purpose()); !ok)
      return unexpected(ok.error());
    cipher.size = static_cast<UINT16>(input.size());
    std::memcpy(cipher.buffer, input.data(), input.size());
    const TPMT_RSA_DECRYPT scheme = oaep_sha256();
    TPM2B_DATA label{};
    TPM2B_PUBLIC_KEY_RSA* raw = nullptr;
    {
      std::lock_guard hold(tpm_lock());
      TpmSession tpm;
      // The cipher goes and the plain secret comes back encrypted.
      auto loaded = load(tpm, Use::authorized, TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT);
      if (!loaded) return unexpected(loaded.error());
      const TSS2_RC rc = Esys_RSA_Decrypt(tpm.esys(), loaded->key, loaded->auth, ESYS_TR_NONE, ESYS_TR_NONE, &cipher,
                                          &scheme, &label, &raw);
      wipe_answer_parameters(tpm.esys());
      if (rc != TSS2_RC_SUCCESS) return unexpected(KeyStorageError::OperationFailed);
    }
    EsysPtr<TPM2B_PUBLIC_KEY_RSA> out(raw);
    SecretBytes plain(std::span<const std::uint8_t>(out->buffer, out->size));
    secure_clear(out->buffer, sizeof out->buffer);
    return plain;
  }

 private:
  struct Loaded {
    ESYS_TR key = ESYS_TR_NONE;
    // What authorizes a use of the key: for a key with an auth value of its
    // own, a salted HMAC session (the value never crosses the bus, and the
    // use's input and answer travel encrypted as `encryption` says); the
    // empty password otherwise.
    ESYS_TR auth = ESYS_TR_PASSWORD;
  };

  // Connects, derives the parent and loads this key; the parent is flushed at
  // once, the key and its session when the session goes.
  enum class Use { public_only, authorized };
  KeyResult<Loaded> load(TpmSession& tpm, Use use, TPMA_SESSION encryption = 0) const {
    if (!tpm.connect(tcti_, folder_)) return unexpected(KeyStorageError::ProviderUnavailable);
    // A TPM that goes away at any step of this is unavailable, whatever the
    // step: only the TPM's own refusal says something of the key.
    const auto failed = [&tpm](KeyStorageError refused) {
      return unexpected(tpm.cut_off() ? KeyStorageError::ProviderUnavailable : refused);
    };
    auto parent = tpm.storage_primary();
    if (!parent) return failed(KeyStorageError::OperationFailed);
    PrivatePart priv;
    if (!split_private_part(stored_.private_part.span(), auth_, priv)) return unexpected(KeyStorageError::KeyCorrupt);
    ESYS_TR handle = ESYS_TR_NONE;
    const TSS2_RC rc = tpm.loading([&] {
      return Esys_Load(tpm.esys(), *parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv.wrapped, &public_,
                       &handle);
    });
    Loaded loaded;
    if (rc == TSS2_RC_SUCCESS && auth_ == KeyAuth::random && use == Use::authorized) {
      auto session = tpm.salted_session(*parent, encryption);
      if (!session) {
        tpm.track(handle);
        tpm.release(*parent);
        return failed(KeyStorageError::OperationFailed);
      }
      loaded.auth = *session;
    }
    tpm.release(*parent);  // the key is loaded and the session salted: the parent's use has ended
    // A wrapped key that does not load under this TPM's parent (another
    // TPM, a cleared owner seed, or an edited file) is damaged as far as
    // this TPM can tell; a load the TPM never answered says nothing of it.
    if (rc != TSS2_RC_SUCCESS) return failed(KeyStorageError::KeyCorrupt);
    tpm.track(handle);
    // The auth value the session proves on every use of the key.
    if (Esys_TR_SetAuth(tpm.esys(), handle, &priv.auth) != TSS2_RC_SUCCESS)
      return unexpected(KeyStorageError::OperationFailed);
    loaded.key = handle;
    return loaded;
  }

  std::string tcti_;
  std::filesystem::path folder_;
  std::shared_ptr<PresenceApprover> presence_;
  KeyAuth auth_;
  StoredKey stored_;
  PendingProperties pending_;
  TPM2B_PUBLIC public_{};
  bool finalized_ = false;
};

class TpmProvider final : public KeyStorageProvider {
 public:
  TpmProvider(std::string tcti, std::filesystem::path folder, std::shared_ptr<PresenceApprover> presence,
              KeyAuth auth)
      : tcti_(std::move(tcti)), folder_(std::move(folder)), presence_(std::move(presence)), auth_(auth) {}

  const std::string& name() const override { return name_; }

  KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const override {
    if (property == kImplTypeProperty) return encode_u32_property(kImplHardwareFlag);
    return unexpected(KeyStorageError::PropertyUnavailable);
  }

  KeyResult<std::unique_ptr<KeyHandle>> open_key(std::string_view key_name) override {
    auto stored = read_stored_key(folder_, key_name);
    if (!stored) return unexpected(stored.error());
    auto pub = unmarshal<TPM2B_PUBLIC>(stored->public_part, Tss2_MU_TPM2B_PUBLIC_Unmarshal);
    if (!pub || !public_matches(pub->publicArea, *stored)) return unexpected(KeyStorageError::KeyCorrupt);
    return std::make_unique<TpmKey>(tcti_, folder_, std::move(*stored), *pub, presence_, auth_);
  }

  KeyResult<std::unique_ptr<KeyHandle>> create_persisted_key(std::string_view algorithm,
                                                             std::string_view key_name) override {
    if (!is_valid_key_name(key_name)) return unexpected(KeyStorageError::InvalidKeyName);
    if (algorithm != kAlgorithmEcdsaP256 && algorithm != kAlgorithmRsa)
      return unexpected(KeyStorageError::UnsupportedAlgorithm);
    return std::make_unique<TpmKey>(tcti_, folder_, std::string(key_name), std::string(algorithm), presence_, auth_);
  }

  KeyResult<void> delete_key(std::string_view key_name, std::string_view purpose) override {
    return delete_stored_key(folder_, key_name, presence_.get(), purpose);
  }

 private:
  std::string name_{kPlatformCryptoProvider};
  std::string tcti_;
  std::filesystem::path folder_;
  std::shared_ptr<PresenceApprover> presence_;
  KeyAuth auth_;
};

}  // namespace

KeyResult<std::unique_ptr<KeyStorageProvider>> open_tpm_provider(const std::string& tcti, std::filesystem::path folder,
                                                                 std::shared_ptr<PresenceApprover> presence,
                                                                 KeyAuth auth) {
  {
    std::lock_guard hold(tpm_lock());
    TpmSession probe;
    if (!probe.connect(tcti, folder)) return unexpected(KeyStorageError::ProviderUnavailable);
    // What an earlier run of this program left loaded goes before the first
    // operation needs the room.
    probe.flush_leftovers();
  }
  return std::make_unique<TpmProvider>(tcti, std::move(folder), std::move(presence), auth);
}

}  // namespace quillmarsh::platform::detail

/*
 * Turns the JSON of one operation into an `IpcRequest` and back. `decode_ipc_request` chooses the
 * object or array form, the operation's name is matched to an index, and `read_operation` turns
 * that index into the variant's type so `read_case` can read the payload with that type's
 * descriptor. When the payload comes before the name it is held and read afterwards through the
 * same code. The name table, the variant's order and the descriptors in `payload_desc` must agree,
 * as nothing else connects a name to its struct.
 */
#include <array>
#include <utility>

#include "core/account_service/ipc.hpp"

namespace quillmarsh::account_service {

namespace {

using json::field;

// Position is the only link to the variant: "select_account" stands at index 20, as
// `SelectAccount` does in `IpcRequest`. Swapping two entries would still compile but read one
// operation as the other. A missing entry would also compile, leaving an empty name at the end of
// the table.
constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "negotiate",
    "list_accounts",
    "list_migration_accounts",
    "bootstrap_disposition",
    "describe_caller",
    "first_native_keystead_host_presence",
    "describe_keystead_host_presence_enrollment",
    "initialize_keystead_host_presence_enrollment",
    "prepare_keystead_host_presence_enrollment",
    "commit_keystead_host_presence_enrollment",
    "revoke_keystead_host_presence_enrollment",
    "describe_fresh_identity_credential_slot",
    "prepare_fresh_identity_credential_slot",
    "close_fresh_identity_old_access",
    "activate_fresh_identity_credential_slot",
    "begin_bootstrap",
    "list_pending_bootstraps",
    "reject_bootstrap",
    "record_bootstrap_delivery",
    "deliver_ready_bootstrap",
    "select_account",
    "deliver_bootstrap",
    "logout_app",
    "synchronize_actor_account",
    "remove_device_account",
};

constexpr std::string_view kRequestTypeName = "adjacently tagged enum IpcRequest";
constexpr std::string_view kRequestKeys[] = {"operation", "payload"};

// The payload record of each operation with a payload; the payload object
// can never be given as an array. Function-local statics so the descriptors
// exist whenever they are first used.
template <class Case>
const json::RecordDesc<Case>* payload_desc() {
  // Passed to each descriptor below. The array form is thus open to the request as a whole, but
  // not to the payload inside it.
  constexpr json::Flags kObjectOnly = json::object_only;
  // One branch for each struct with fields. A new operation with fields needs its own branch,
  // because `read_case` and `write_ipc_request` dereference the result without a null check.
  if constexpr (std::is_same_v<Case, Negotiate>) {
    static const auto d = json::record<Negotiate>("Negotiate", kObjectOnly,
                                                  field("minimumVersion", &Negotiate::minimumVersion),
                                                  field("maximumVersion", &Negotiate::maximumVersion));
    return &d;
  } else if constexpr (std::is_same_v<Case, BootstrapDisposition>) {
    static const auto d = json::record<BootstrapDisposition>(
        "BootstrapDisposition", kObjectOnly,
        field("preferredSourceApplicationId", &BootstrapDisposition::preferredSourceApplicationId));
    return &d;
  } else if constexpr (std::is_same_v<Case, FirstNativeKeysteadHostPresence>) {
    // The payload wraps its record in a `request` member, so the JSON reads {"request":{...}}. The
    // three enrollment operations below that carry a payload do the same.
    static const auto d = json::record<FirstNativeKeysteadHostPresence>(
        "FirstNativeKeysteadHostPresence", kObjectOnly,
        field("request", &FirstNativeKeysteadHostPresence::request, kFirstNativeKeysteadHostPresenceRequest));
    return &d;
  } else if constexpr (std::is_same_v<Case, PrepareKeysteadHostPresenceEnrollment>) {
    static const auto d = json::record<PrepareKeysteadHostPresenceEnrollment>(
        "PrepareKeysteadHostPresenceEnrollment", kObjectOnly,
        field("request", &PrepareKeysteadHostPresenceEnrollment::request,
              kKeysteadHostPresenceEnrollmentPreparationRequest));
    return &d;
  } else if constexpr (std::is_same_v<Case, CommitKeysteadHostPresenceEnrollment>) {
    static const auto d = json::record<CommitKeysteadHostPresenceEnrollment>(
        "CommitKeysteadHostPresenceEnrollment", kObjectOnly,
        field("request", &CommitKeysteadHostPresenceEnrollment::request, kKeysteadHostPresenceEnrollmentCommitRequest));
    return &d;
  } else if constexpr (std::is_same_v<Case, RevokeKeysteadHostPresenceEnrollment>) {
    static const auto d = json::record<RevokeKeysteadHostPresenceEnrollment>(
        "RevokeKeysteadHostPresenceEnrollment", kObjectOnly,
        field("request", &RevokeKeysteadHostPresenceEnrollment::request,
              kKeysteadHostPresenceEnrollmentRevocationRequest));
    return &d;
  } else if constexpr (std::is_same_v<Case, DescribeFreshIdentityCredentialSlot>) {
    static const auto d = json::record<DescribeFreshIdentityCredentialSlot>(
        "DescribeFreshIdentityCredentialSlot", kObjectOnly, field("now", &DescribeFreshIdentityCredentialSlot::now));
    return &d;
  } else if constexpr (std::is_same_v<Case, PrepareFreshIdentityCredentialSlot>) {
    static const auto d = json::record<PrepareFreshIdentityCredentialSlot>(
        "PrepareFreshIdentityCredentialSlot", kObjectOnly,
        field("expectedActiveAppInstanceId", &PrepareFreshIdentityCredentialSlot::expectedActiveAppInstanceId),
        field("candidateAppInstanceId", &PrepareFreshIdentityCredentialSlot::candidateAppInstanceId),
        field("now", &PrepareFreshIdentityCredentialSlot::now),
        field("expiresAt", &PrepareFreshIdentityCredentialSlot::expiresAt));
    return &d;
  } else if constexpr (std::is_same_v<Case, CloseFreshIdentityOldAccess>) {
    // `receipt` is a nested record with the same descriptor that `RemoveDeviceAccount` uses, so
    // both operations accept the same receipt form.
    static const auto d = json::record<CloseFreshIdentityOldAccess>(
        "CloseFreshIdentityOldAccess", kObjectOnly,
        field("expectedOldAppInstanceId", &CloseFreshIdentityOldAccess::expectedOldAppInstanceId),
        field("candidateAppInstanceId", &CloseFreshIdentityOldAccess::candidateAppInstanceId),
        field("closureOperationId", &CloseFreshIdentityOldAccess::closureOperationId),
        field("receipt", &CloseFreshIdentityOldAccess::receipt, kActorLifecycleReceipt),
        field("now", &CloseFreshIdentityOldAccess::now));
    return &d;
  } else if constexpr (std::is_same_v<Case, ActivateFreshIdentityCredentialSlot>) {
    static const auto d = json::record<ActivateFreshIdentityCredentialSlot>(
        "ActivateFreshIdentityCredentialSlot", kObjectOnly,
        field("expectedOldAppInstanceId", &ActivateFreshIdentityCredentialSlot::expectedOldAppInstanceId),
        field("candidateAppInstanceId", &ActivateFreshIdentityCredentialSlot::candidateAppInstanceId),
        field("closureOperationId", &ActivateFreshIdentityCredentialSlot::closureOperationId),
        field("now", &ActivateFreshIdentityCredentialSlot::now));
    return &d;
  } else if constexpr (std::is_same_v<Case, BeginBootstrap>) {
    static const auto d = json::record<BeginBootstrap>(
        "BeginBootstrap", kObjectOnly, field("deviceAccountId", &BeginBootstrap::deviceAccountId),
        field("targetPublicKey", &BeginBootstrap::targetPublicKey),
        field("challengeHash", &BeginBootstrap::challengeHash),
        field("runtimeFamilies", &BeginBootstrap::runtimeFamilies), field("now", &BeginBootstrap::now),
        field("expiresAt", &BeginBootstrap::expiresAt));
    return &d;
  } else if constexpr (std::is_same_v<Case, ListPendingBootstraps>) {
    static const auto d =
        json::record<ListPendingBootstraps>("ListPendingBootstraps", kObjectOnly, field("now", &ListPendingBootstraps::now));
    return &d;
  } else if constexpr (std::is_same_v<Case, RejectBootstrap>) {
    static const auto d = json::record<RejectBootstrap>("RejectBootstrap", kObjectOnly,
                                                        field("localRequestId", &RejectBootstrap::localRequestId),
                                                        field("now", &RejectBootstrap::now));
    return &d;
  } else if constexpr (std::is_same_v<Case, RecordBootstrapDelivery>) {
    static const auto d = json::record<RecordBootstrapDelivery>(
        "RecordBootstrapDelivery", kObjectOnly, field("localRequestId", &RecordBootstrapDelivery::localRequestId),
        field("delivery", &RecordBootstrapDelivery::delivery, kBootstrapDelivery));
    return &d;
  } else if constexpr (std::is_same_v<Case, DeliverReadyBootstrap>) {
    static const auto d =
        json::record<DeliverReadyBootstrap>("DeliverReadyBootstrap", kObjectOnly, field("now", &DeliverReadyBootstrap::now));
    return &d;
  } else if constexpr (std::is_same_v<Case, SelectAccount>) {
    static const auto d = json::record<SelectAccount>("SelectAccount", kObjectOnly,
                                                      field("deviceAccountId", &SelectAccount::deviceAccountId),
                                                      field("now", &SelectAccount::now));
    return &d;
  } else if constexpr (std::is_same_v<Case, DeliverBootstrap>) {
    static const auto d = json::record<DeliverBootstrap>("DeliverBootstrap", kObjectOnly,
                                                         field("grantId", &DeliverBootstrap::grantId),
                                                         field("now", &DeliverBootstrap::now));
    return &d;
  } else if constexpr (std::is_same_v<Case, LogoutApp>) {
    static const auto d = json::record<LogoutApp>("LogoutApp", kObjectOnly,
                                                  field("deviceAccountId", &LogoutApp::deviceAccountId),
                                                  field("now", &LogoutApp::now));
    return &d;
  } else if constexpr (std::is_same_v<Case, SynchronizeActorAccount>) {
    static const auto d = json::record<SynchronizeActorAccount>(
        "SynchronizeActorAccount", kObjectOnly,
        field("assertion", &SynchronizeActorAccount::assertion, kActorAccountSyncAssertion));
    return &d;
  } else if constexpr (std::is_same_v<Case, RemoveDeviceAccount>) {
    static const auto d = json::record<RemoveDeviceAccount>(
        "RemoveDeviceAccount", kObjectOnly, field("receipt", &RemoveDeviceAccount::receipt, kActorLifecycleReceipt),
        field("now", &RemoveDeviceAccount::now));
    return &d;
  } else {
    // Reached for the five structs without fields, whose callers test `has_payload` first and
    // never ask for a descriptor.
    return nullptr;  // an operation without payload
  }
}

template <class Case>
constexpr bool has_payload() {
  // Derived from the struct itself: one without data members has no payload. Adding a first field
  // to such a struct therefore changes its wire form and makes a payload required.
  return !std::is_empty_v<Case>;
}

// Texts left out when empty read as none, as the writer would have left them.
template <class Case>
void normalize(Case& c) {
  // Only these two payloads carry records with texts that may be left out; for the other cases the
  // function does nothing.
  if constexpr (std::is_same_v<Case, RecordBootstrapDelivery>) {
    drop_empty_texts(c.delivery);
  } else if constexpr (std::is_same_v<Case, SynchronizeActorAccount>) {
    drop_empty_texts(c.assertion);
  }
}

json::Error refuse(json::TextReader& r, std::string_view message) { return r.error(message); }

// Where the payload comes from: the reader at its value, or a held value.
struct InPlace {
  // Keeps a reference, so the reader must outlive the source and its cursor moves on as the
  // payload is read.
  json::TextReader& r;
};
// Owns the held value. `read_case` moves it out when the operation has a payload, so one source
// serves a single read.
struct FromHeld {
  json::Held held;
};

template <class Case, class Source>
json::Read<IpcRequest> read_case(Source& source) {
  // Value initialisation gives the fields their defaults; for a case with payload, the record read
  // below replaces them as a whole.
  Case c{};
  if constexpr (!has_payload<Case>()) {
    // Only null: an empty object, an empty array, false, 0 or "" refuse.
    if constexpr (std::is_same_v<Source, InPlace>) {
      auto t = source.r.peek_value();
      if (!t) return std::unexpected(t.error());
      // The first letter is enough to tell null from any other JSON value; the remaining letters
      // are checked by `parse_ident` after the `n` is consumed.
      if (*t != 'n') return std::unexpected(source.r.invalid_type_here("unit variant"));
      source.r.eat();
      if (auto s = source.r.parse_ident("ull"); !s) return std::unexpected(s.error());
    } else {
      // This error is made without the reader, which is why `decode_object` passes errors from the
      // held path through `r.fix`.
      if (!source.held.is_null()) return std::unexpected(json::invalid_type(json::describe(source.held), "unit variant"));
    }
  } else {
    const auto* desc = payload_desc<Case>();
    // The lambda lets the branch be chosen at compile time while both ways give one
    // `json::Read<Case>`, so the error check and `normalize` below are shared.
    json::Read<Case> read = [&]() -> json::Read<Case> {
      if constexpr (std::is_same_v<Source, InPlace>) {
        return json::read_at(*desc, source.r);
      } else {
        return json::read_held(*desc, std::move(source.held));
      }
    }();
    if (!read) return std::unexpected(read.error());
    c = std::move(*read);
    // Done for both sources, so a request comes out the same whichever member came first.
    normalize(c);
  }
  // The alternative is named by type, which works because each type occurs once in `IpcRequest`.
  return IpcRequest(std::in_place_type<Case>, std::move(c));
}

// Bridges a run-time index to a compile-time type by trying I = 0, 1, 2 and so on. Index 20 passes
// over twenty alternatives and then calls `read_case<SelectAccount>`. Adding an alternative to the
// variant extends the chain by itself.
template <class Source, std::size_t I = 0>
json::Read<IpcRequest> read_operation(std::size_t index, Source& source) {
  if constexpr (I < kOperationCount) {
    if (index == I) return read_case<std::variant_alternative_t<I, IpcRequest>>(source);
    return read_operation<Source, I + 1>(index, source);
  } else {
    // `match_operation` returns at most 24, so the end of the chain is reached only if a caller
    // makes up its own index.
    std::abort();  // the index came from the name table
  }
}

// The same walk as `read_operation`, giving a default-made alternative. Call it only for
// operations without payload; for others it would pass default field values off as a request.
template <std::size_t I = 0>
IpcRequest empty_case(std::size_t index) {
  if constexpr (I < kOperationCount) {
    if (index == I) return IpcRequest(std::in_place_index<I>);
    return empty_case<I + 1>(index);
  } else {
    std::abort();
  }
}

// Answers for an index before a request exists, which the overload taking an `IpcRequest` cannot
// do. An index past the last operation gives false instead of aborting.
template <std::size_t I = 0>
bool operation_has_payload(std::size_t index) {
  if constexpr (I < kOperationCount) {
    if (index == I) return has_payload<std::variant_alternative_t<I, IpcRequest>>();
    return operation_has_payload<I + 1>(index);
  } else {
    return false;
  }
}

json::Read<std::size_t> match_operation(json::TextReader& r, std::string_view name) {
  for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
    // The match is exact, including case. The returned position is used directly as the variant
    // index.
    if (kOperationNames[i] == name) return i;
  }
  return std::unexpected(r.fix(json::unknown_variant(name, kOperationNames)));
}

// The operation name as a string, or (object form only) as an object of one
// member named after the operation whose value is null.
json::Read<std::size_t> read_operation_name(json::TextReader& r, bool allow_object) {
  // Both spellings lead to the same index: "list_accounts" and {"list_accounts":null} each give 1.
  // The null stands inside the name only; a payload is still a separate member of the request.
  auto t = r.peek_value();
  if (!t) return std::unexpected(t.error());
  std::string name;
  if (*t == '"') {
    r.eat();
    if (auto s = r.parse_string(name); !s) return std::unexpected(s.error());
    return match_operation(r, name);
  }
  // The array form passes false for `allow_object`, so there only a string is accepted as the
  // name.
  if (*t != '{' || !allow_object) return std::unexpected(r.invalid_type_here("string or map"));
  if (auto s = r.enter(); !s) return std::unexpected(s.error());
  r.eat();
  bool first = true;
  auto more = r.has_next_key(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(refuse(r, "expected an operation name"));
  if (auto s = r.parse_key(name); !s) return std::unexpected(s.error());
  auto index = match_operation(r, name);
  // An unknown name is refused here, before the value beside it is looked at.
  if (!index) return index;
  if (auto s = r.parse_colon(); !s) return std::unexpected(s.error());
  auto v = r.peek_value();
  if (!v) return std::unexpected(v.error());
  if (*v != 'n') return std::unexpected(r.invalid_type_here("unit variant"));
  r.eat();
  if (auto s = r.parse_ident("ull"); !s) return std::unexpected(s.error());
  // `first` is the same variable as for the first key, so the reader knows that one member has
  // already been read. A second member is refused even if it repeats the same name.
  more = r.has_next_key(first);
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(refuse(r, "expected a single operation name"));
  r.leave();
  if (auto s = r.end_map(); !s) return std::unexpected(s.error());
  return index;
}

// After the last member of the object form: the object must end.
json::Status expect_object_end(json::TextReader& r, bool& first) {
  // `first` must be the variable the caller used for the earlier members of this object, since the
  // check continues from them.
  auto more = r.has_next_key(first);
  if (!more) return std::unexpected(more.error());
  if (*more) {
    std::string key;
    if (auto s = r.parse_key(key); !s) return s;
    // Both known members have been read by now, so either name is a duplicate here, and any other
    // key is unknown. {"operation":"list_accounts","payload":null,"payload":null} ends with a
    // duplicate error for "payload".
    if (key == "operation" || key == "payload") return std::unexpected(r.fix(json::duplicate_field(key)));
    return std::unexpected(r.fix(json::unknown_field(key, kRequestKeys)));
  }
  r.leave();
  return r.end_map();
}

// The first key decides the path. With `operation` first the payload is read straight from the
// text; with `payload` first it has to be held until the operation tells which record it is.
json::Read<IpcRequest> decode_object(json::TextReader& r) {
  if (auto s = r.enter(); !s) return std::unexpected(s.error());
  r.eat();
  bool first = true;
  std::string key;
  auto more = r.has_next_key(first);
  if (!more) return std::unexpected(more.error());
  // An empty object reports `operation` as missing, not `payload`, because some operations need no
  // payload.
  if (!*more) return std::unexpected(r.fix(json::missing_field("operation")));
  if (auto s = r.parse_key(key); !s) return std::unexpected(s.error());

  if (key == "operation") {
    if (auto s = r.parse_colon(); !s) return std::unexpected(s.error());
    auto index = read_operation_name(r, true);
    if (!index) return std::unexpected(index.error());
    more = r.has_next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // {"operation":"negotiate"} is refused here, while {"operation":"list_accounts"} goes on and
      // becomes an empty `ListAccounts`.
      if (operation_has_payload(*index)) return std::unexpected(r.fix(json::missing_field("payload")));
      r.leave();
      if (auto s = r.end_map(); !s) return std::unexpected(s.error());
      // An operation without payload given without one: nothing to read.
      return empty_case(*index);
    }
    if (auto s = r.parse_key(key); !s) return std::unexpected(s.error());
    // Tested apart from the unknown-key case so that a repeated `operation` gets the duplicate
    // error.
    if (key == "operation") return std::unexpected(r.fix(json::duplicate_field(key)));
    if (key != "payload") return std::unexpected(r.fix(json::unknown_field(key, kRequestKeys)));
    if (auto s = r.parse_colon(); !s) return std::unexpected(s.error());
    InPlace source{r};
    // A payload member may also be written for an operation without one, but `read_case` then
    // accepts nothing but null.
    auto request = read_operation(*index, source);
    if (!request) return request;
    if (auto s = expect_object_end(r, first); !s) return std::unexpected(s.error());
    return request;
  }

  if (key != "payload") return std::unexpected(r.fix(json::unknown_field(key, kRequestKeys)));
  if (auto s = r.parse_colon(); !s) return std::unexpected(s.error());
  // Takes in the whole value, whatever its type, and leaves the reader after it so the next key
  // can be read. Broken JSON in the payload is therefore reported before the operation is known.
  auto held = r.read_held();
  if (!held) return std::unexpected(held.error());
  more = r.has_next_key(first);
  if (!more) return std::unexpected(more.error());
  // {"payload":null} alone ends here, as the held value has no operation to be read as.
  if (!*more) return std::unexpected(r.fix(json::missing_field("operation")));
  if (auto s = r.parse_key(key); !s) return std::unexpected(s.error());
  if (key == "payload") return std::unexpected(r.fix(json::duplicate_field(key)));
  if (key != "operation") return std::unexpected(r.fix(json::unknown_field(key, kRequestKeys)));
  if (auto s = r.parse_colon(); !s) return std::unexpected(s.error());
  auto index = read_operation_name(r, true);
  if (!index) return std::unexpected(index.error());
  // The move leaves `held` without its value; from here on only `source` may be used.
  FromHeld source{std::move(*held)};
  auto request = read_operation(*index, source);
  // Errors about a held value arise after the reader has passed it, so they go through `r.fix` as
  // errors made outside the reader do elsewhere in this code.
  if (!request) return std::unexpected(r.fix(request.error()));
  if (auto s = expect_object_end(r, first); !s) return std::unexpected(s.error());
  return request;
}

// Stricter than the object form: the name comes first, as a string, and both elements are
// required. ["list_accounts",null] is accepted and gives `ListAccounts`.
json::Read<IpcRequest> decode_array(json::TextReader& r) {
  if (auto s = r.enter(); !s) return std::unexpected(s.error());
  r.eat();
  bool first = true;
  auto more = r.has_next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(r.fix(json::invalid_length(0, "tuple of 2 elements")));
  auto index = read_operation_name(r, false);
  if (!index) return std::unexpected(index.error());
  more = r.has_next_element(first);
  if (!more) return std::unexpected(more.error());
  // The length counts the elements found, so ["list_accounts"] reports 1, though the object form
  // may leave the payload out.
  if (!*more) return std::unexpected(r.fix(json::invalid_length(1, "tuple of 2 elements")));
  InPlace source{r};
  auto request = read_operation(*index, source);
  if (!request) return request;
  r.leave();
  if (auto s = r.end_seq(); !s) return std::unexpected(s.error());
  return request;
}

}  // namespace

std::string_view operation_name(std::size_t index) noexcept {
  // The bound check gives an empty view for any number past the table, so callers can pass an
  // index they have not checked.
  return index < kOperationNames.size() ? kOperationNames[index] : std::string_view{};
}
// A variant left without a value has an index far above the table size and so also yields the
// empty name.
std::string_view operation_name(const IpcRequest& request) noexcept { return operation_name(request.index()); }

bool asks_the_person(const IpcRequest& request) noexcept {
  // Only the kind of operation counts, not its fields. `PrepareFreshIdentityCredentialSlot` is not
  // among them despite its similar name. A new operation that needs an approval has to be added
  // here, or it will be reported as one that does not ask.
  return std::holds_alternative<FirstNativeKeysteadHostPresence>(request) ||
         std::holds_alternative<PrepareKeysteadHostPresenceEnrollment>(request);
}

bool operation_has_payload(const IpcRequest& request) noexcept {
  return std::visit([](const auto& c) { return has_payload<std::decay_t<decltype(c)>>(); }, request);
}

// The name and the payload are both chosen from the variant's current alternative, so they cannot
// disagree. `ListAccounts` gives {"operation":"list_accounts"}, which `decode_object` reads back
// through its path without payload.
std::string write_ipc_request(const IpcRequest& request) {
  std::string out = "{\"operation\":";
  json::write_string(out, operation_name(request));
  std::visit(
      [&](const auto& c) {
        using Case = std::decay_t<decltype(c)>;
        // The test is made at compile time, so `payload_desc` is not even instantiated here for a
        // struct without fields, and its null result is never dereferenced.
        if constexpr (has_payload<Case>()) {
          out += ",\"payload\":";
          out += json::write_text(*payload_desc<Case>(), c);
        }
      },
      request);
  out += '}';
  return out;
}

// Only peeks at the first character: `decode_object` and `decode_array` consume the opening
// bracket themselves, after `enter`. A bare string such as "list_accounts" is refused, even for an
// operation without payload.
json::Read<IpcRequest> decode_ipc_request(json::TextReader& r) {
  auto t = r.peek_value();
  if (!t) return std::unexpected(t.error());
  if (*t == '{') return decode_object(r);
  if (*t == '[') return decode_array(r);
  return std::unexpected(r.invalid_type_here(kRequestTypeName));
}

}  // namespace quillmarsh::account_service

// The native replica pairing command through the program's command table:
// an unreadable request is the argument error before the lock is tried; a
// readable one is refused with the command's one sentence; a held native
// account operation refuses it at once.

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "core/replicas/approval_request.hpp"
#include "core/replicas/pairing_request.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {
namespace {

// Carries the outcome of one command call. When `ok` is false, `text` holds the error message;
// when it is true, `text` holds the command's result, so a test that compares `text` alone does
// not show which of the two it got.
struct Answer {
  bool ok = false;
  std::string text;
};

// Runs commands by name through the backend command table, with `native_operations` as the one
// service the fixture sets. The tests share `lock_` with the commands, so they can hold it
// themselves or check that a refused command let it go.
class NativeReplicaPairing : public ::testing::Test {
 protected:
  // The services are filled in while still mutable, because `services_` keeps them as const. They
  // borrow the address of `lock_`, which is declared before `services_` and therefore destroyed
  // after the fixture's own reference.
  void SetUp() override {
    auto services = std::make_shared<DesktopServices>();
    services->native_operations = &lock_;
    services_ = services;
  }

  Answer run(std::string_view arguments) { return run_command("native_replica_pairing", arguments); }

  // `arguments` must be valid JSON, since the parse result is dereferenced unchecked. Malformed
  // arguments for a command have to be well-formed JSON of the wrong shape.
  Answer run_command(std::string command, std::string_view arguments) {
    CommandEnvironment environment{&states_, nullptr, nullptr, services_};
    Invocation invocation{std::move(command), *json::parse(arguments), "main", nullptr};
    // Built on the first call and then shared by later calls and tests in the process; what varies
    // per call goes through `environment` and `invocation`.
    static const CommandTable table = backend_command_table();
    const auto* entry = table.find(invocation.command);
    if (entry == nullptr) return {false, "Command not found"};
    CommandCall call(invocation, environment);
    auto result = entry->body(call);
    if (!result) return {false, result.error().message};
    return {true, result->text};
  }

  ActivationStates states_;
  NativeAccountOperationLock lock_;
  std::shared_ptr<const DesktopServices> services_;
};

TEST_F(NativeReplicaPairing, ReadsChecksAndRefuses) {
  const std::string failed(replicas::kPairingFailed);
  // Pins the length of the sentence, so a change to the constant that alters its size fails here
  // even though the comparisons below use the same constant.
  EXPECT_EQ(failed.size(), 119u);
  EXPECT_EQ(run(R"({"request":{"action":"prepare_files"},"expectedDeviceAccountId":"dacc_1"})").text, failed);
  // An invalid request and an empty account end in the same sentence.
  EXPECT_EQ(run(R"({"request":{"action":"preview_file","fileName":"x"},"expectedDeviceAccountId":"dacc_1"})").text,
            failed);
  EXPECT_EQ(run(R"({"request":{"action":"prepare_files"},"expectedDeviceAccountId":""})").text, failed);
  // The calls above must not leave the lock held, or the `try_take` further down would fail.
  EXPECT_FALSE(lock_.is_held());

  EXPECT_EQ(run(R"({"request":{"action":"prepare_files","handle":"h"},"expectedDeviceAccountId":"dacc_1"})").text,
            "invalid args `request` for command `native_replica_pairing`: unknown field `handle`, there are no fields");
  EXPECT_EQ(run(R"({"expectedDeviceAccountId":"dacc_1"})").text,
            "invalid args `request` for command `native_replica_pairing`: command native_replica_pairing missing "
            "required key request");
  // `rfind(prefix, 0)` can match only at position 0, so a result of 0 means the text starts with
  // the prefix. The rest of the message is left open.
  EXPECT_EQ(run(R"({"request":{"action":"prepare_files"},"expectedDeviceAccountId":5})").text.rfind(
                "invalid args `expectedDeviceAccountId` for command `native_replica_pairing`", 0),
            0u);

  auto hold = lock_.try_take();
  ASSERT_TRUE(hold);
  // The same request as the first call of this test; the held lock alone changes the answer.
  EXPECT_EQ(run(R"({"request":{"action":"prepare_files"},"expectedDeviceAccountId":"dacc_1"})").text,
            "A native account operation is already running.");
  // Reading still comes first.
  EXPECT_EQ(run(R"({"request":[],"expectedDeviceAccountId":"dacc_1"})").text,
            "invalid args `request` for command `native_replica_pairing`: missing field `action`");
}

TEST_F(NativeReplicaPairing, ApprovalAndExchangeAnswerWithTheirOwnSentences) {
  const std::string scope = R"({"role":"source","runtimeFamilyId":"f","runtimeNetworkLaneId":"l"})";
  EXPECT_EQ(run_command("native_replica_approval",
                        R"({"request":{"action":"list","scope":)" + scope + R"(},"expectedDeviceAccountId":"d"})")
                .text,
            std::string(replicas::kApprovalFailed));
  EXPECT_EQ(run_command("native_replica_exchange",
                        R"({"request":{"action":"list_files","scope":)" + scope + R"(},"expectedDeviceAccountId":"d"})")
                .text,
            std::string(replicas::kExchangeFailed));
  // `list` is an action the approval command reads, but the exchange command knows `list_files`
  // instead, so this fails while the request is being read.
  EXPECT_EQ(run_command("native_replica_exchange", R"({"request":{"action":"list"},"expectedDeviceAccountId":"d"})")
                .text.rfind("invalid args `request` for command `native_replica_exchange`: unknown variant `list`", 0),
            0u);
  EXPECT_FALSE(lock_.is_held());
}

TEST_F(NativeReplicaPairing, JournalCommandsReadCheckAndRefuse) {
  const std::string refused = "Native replica journals are unavailable on this platform.";
  EXPECT_EQ(run_command("initialize_native_replica_journals",
                        R"({"confirmation":"INITIALIZE LOCAL REPLICA JOURNALS"})").text, refused);
  // The wrong confirmation gets its own sentence rather than `refused`, so it is checked before
  // the platform refusal.
  EXPECT_EQ(run_command("initialize_native_replica_journals", R"({"confirmation":"initialize"})").text,
            "Explicit local replica journal initialization is required.");
  EXPECT_EQ(run_command("native_replica_preparation_status",
                        R"({"role":"target","runtimeFamilyId":"","runtimeNetworkLaneId":""})").text, refused);
  // A null `refreshOperation` is answered as if the key were left out, while the malformed `x`
  // below is rejected before the platform refusal.
  EXPECT_EQ(run_command("native_replica_preparation_status",
                        R"({"role":"target","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","refreshOperation":null})")
                .text,
            refused);
  EXPECT_EQ(run_command("native_replica_preparation_status",
                        R"({"role":"target","runtimeFamilyId":"f","runtimeNetworkLaneId":"l","refreshOperation":"x"})")
                .text,
            "Invalid local preparation selector.");

  // The JSON quotes are part of the string, so it can be spliced into the arguments as a complete
  // value.
  const std::string digest = "\"sha256:" + std::string(64, 'e') + "\"";
  // The selection can be a seven-element array, in the same order as the keys of the object form
  // below. The last element is 2^53 - 1, and it passes the selection check to reach the platform
  // refusal.
  const std::string array = R"({"selection":["dacc_1","chatterly","local",)" + digest + "," + digest + "," + digest +
                            ",9007199254740991]}";
  EXPECT_EQ(run_command("native_replica_reconstruction_review", array).text, refused);
  // Carries the same values as the array except for a `throughSequence` of 0. The object form is
  // readable, so the answer is the selection's own sentence and not an argument error.
  const std::string object = R"({"selection":{"expectedDeviceAccount":"dacc_1","runtimeFamilyId":"chatterly",)"
                             R"("runtimeNetworkLaneId":"local","operation":)" + digest + R"(,"descriptorDigest":)" +
                             digest + R"(,"manifestDigest":)" + digest + R"(,"throughSequence":0}})";
  EXPECT_EQ(run_command("native_replica_reconstruction_review", object).text, "Invalid reconstruction selection.");
  // A string, an array of six and a negative sequence each fail while being read, so the answer is
  // the argument error and not the invalid selection sentence.
  for (const std::string& bad : std::vector<std::string>{R"({"selection":"x"})", R"({"selection":[1,2,3,4,5,6]})",
                                                         R"({"selection":["a","b","c","d","e","f",-1]})"}) {
    EXPECT_EQ(run_command("native_replica_reconstruction_review", bad).text.rfind(
                  "invalid args `selection` for command `native_replica_reconstruction_review`", 0),
              0u)
        << bad;
  }
  auto hold = lock_.try_take();
  ASSERT_TRUE(hold);
  // With the right confirmation, the held lock answers in place of the platform refusal seen at
  // the start of this test.
  EXPECT_EQ(run_command("initialize_native_replica_journals",
                        R"({"confirmation":"INITIALIZE LOCAL REPLICA JOURNALS"})").text,
            "A native account operation is already running.");
}

}  // namespace
}  // namespace quillmarsh::desktop

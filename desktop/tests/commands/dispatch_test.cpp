// The command table, argument reading, launchers and the page gate, driven
// in-process the way the host drives them.

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/page_gate.hpp"

namespace quillmarsh::desktop {
namespace {

// Drives a command table in-process and compares the JSON text it answers with exact expected
// strings, then checks the helpers around it: the resolver, the blocking-task launchers, the page
// gate and small value functions. A test builds a table, hands it to Caller, and Caller turns the
// resolver's callback into a future it can wait on, so async commands read like plain calls.
// Poisoned state is produced by throwing while a lock guard is alive. Tests that need a fixed
// order between threads get it from promises, not from timing.
struct Answer {
  bool ok = false;
  std::string json;
};

// One call through a table; waits for the answer of an async command.
struct Caller {
  // Members are initialised in declaration order, so states and pool must stay above environment,
  // which is built from their addresses. Those pointers also mean that a Caller has to stay where
  // it was constructed.
  ActivationStates states;
  WorkerPool pool{2};
  CommandEnvironment environment{&states, &pool};

  // Returns nullopt when the table does not handle the name; otherwise blocks until the resolver
  // is called, so a command that never answers hangs the test instead of failing it. With raw set,
  // args_json is ignored and three bytes are sent as the payload.
  std::optional<Answer> call(const CommandTable& table, std::string name, std::string_view args_json,
                             bool raw = false) {
    // Shared ownership lets the callback outlive this function and keeps it copyable, which a
    // captured std::promise, being move-only, would not be. A promise takes one value only: a
    // second set_value would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation invocation;
    invocation.command = std::move(name);
    if (raw) {
      invocation.arguments = RawBytes{1, 2, 3};
    } else {
      // The text must be valid JSON here, which is why rows passing an empty string also set raw.
      invocation.arguments = json::parse(args_json).value();
    }
    invocation.window_label = "main";
    invocation.resolver = std::make_shared<Resolver>([promise](bool ok, std::string text) {
      promise->set_value(Answer{ok, std::move(text)});
    });
    // This return has to come before the wait: an unhandled invocation gives no answer, so get()
    // would block forever.
    if (!table.dispatch(std::move(invocation), environment)) return std::nullopt;
    return future.get();
  }
};

// Builds a table whose bodies only echo what the argument readers returned, so the tests see the
// reading itself and no real command work.
CommandTable argument_table() {
  // requestId is read first and its error returned at once, so when both arguments are bad only
  // requestId is reported. Good input "r" and "d" gives "r/d".
  auto echo_texts = [](CommandCall& call) -> Outcome<JsonText> {
    auto request = call.text("requestId");
    if (!request) return unexpected(request.error());
    auto decision = call.text("decision");
    if (!decision) return unexpected(decision.error());
    return json_string(*request + "/" + *decision);
  };
  // Keeps three results apart: a wrong type is an error, a missing or null key becomes JSON null,
  // and an empty string stays an empty string.
  auto optional = [](CommandCall& call) -> Outcome<JsonText> {
    auto value = call.optional_text("refreshOperation");
    if (!value) return unexpected(value.error());
    return *value ? json_string(**value) : json_null();
  };
  // Answers with the number of refs, so an empty list gives 0. includeSeed is read only for its
  // type check; its value does not change the answer.
  auto lists = [](CommandCall& call) -> Outcome<JsonText> {
    auto refs = call.text_list("keyRefs");
    if (!refs) return unexpected(refs.error());
    auto seed = call.flag("includeSeed");
    if (!seed) return unexpected(seed.error());
    return json_tree(json::Value(static_cast<std::uint64_t>(refs->size())));
  };
  // The last entry reads no arguments, which lets a raw byte payload succeed with it while
  // decide_approval rejects the same payload.
  return CommandTable({{"decide_approval", CommandKind::async, echo_texts},
                       {"native_replica_preparation_status", CommandKind::async, optional},
                       {"portable_key_export_backup_file", CommandKind::async, lists},
                       {"pending_approvals", CommandKind::async,
                        [](CommandCall&) -> Outcome<JsonText> { return json_tree(json::Value(json::Value::Array{})); }}});
}

TEST(CommandDispatch, NamesMatchExactlyOrAreNotHandled) {
  Caller caller;
  const CommandTable table = backend_command_table();
  // Near misses of real names: a capital, hyphens for underscores, a trailing space, nothing at
  // all, a prefix and a singular. Matching that trimmed, folded case or accepted prefixes would
  // let one of them through.
  for (const char* name : {"Claim_direct_navigation", "claim-direct-navigation", "claim_direct_navigation ", "",
                           "claim_direct", "pending_approval"}) {
    EXPECT_FALSE(caller.call(table, name, "{}")) << name;
  }
  EXPECT_EQ(command_not_found("x y"), "Command x y not found");
  // The control for the loop above: the exact spelling is handled by the same table, so the
  // refusals come from the names and not from an empty table.
  ASSERT_TRUE(caller.call(table, "claim_direct_navigation", "{}"));
}

// The expected strings are whole JSON string literals, outer quotes and escapes included, so a
// change of wording or punctuation in an error fails here. Unknown keys such as "other" are
// ignored, and an empty array counts as an object without the key.
TEST(CommandDispatch, ArgumentFaultsNameKeyCommandAndTheReaderMessage) {
  Caller caller;
  const CommandTable table = argument_table();
  struct Case {
    const char* command;
    const char* args;
    bool raw;
    bool ok;
    const char* json;
  } cases[] = {
      {"decide_approval", R"({"decision":"approve"})", false, false,
       R"("invalid args `requestId` for command `decide_approval`: command decide_approval missing required key requestId")"},
      {"decide_approval", R"({"requestId":5,"decision":7})", false, false,
       R"("invalid args `requestId` for command `decide_approval`: invalid type: integer `5`, expected a string")"},
      {"decide_approval", R"({"requestId":null,"decision":"x"})", false, false,
       R"("invalid args `requestId` for command `decide_approval`: invalid type: null, expected a string")"},
      {"decide_approval", R"({"requestId":"r","decision":"d","other":1})", false, true, R"("r/d")"},
      {"decide_approval", "[]", false, false,
       R"("invalid args `requestId` for command `decide_approval`: command decide_approval missing required key requestId")"},
      {"decide_approval", "", true, false,
       R"("invalid args `requestId` for command `decide_approval`: command decide_approval expected a value for key requestId but the IPC call used a bytes payload")"},
      {"native_replica_preparation_status", "{}", false, true, "null"},
      {"native_replica_preparation_status", R"({"refreshOperation":null})", false, true, "null"},
      {"native_replica_preparation_status", R"({"refreshOperation":""})", false, true, R"("")"},
      {"native_replica_preparation_status", R"({"refreshOperation":3})", false, false,
       R"("invalid args `refreshOperation` for command `native_replica_preparation_status`: invalid type: integer `3`, expected a string")"},
      {"portable_key_export_backup_file", R"({"keyRefs":[],"includeSeed":false})", false, true, "0"},
      {"portable_key_export_backup_file", R"({"keyRefs":["a",2],"includeSeed":false})", false, false,
       R"("invalid args `keyRefs` for command `portable_key_export_backup_file`: invalid type: integer `2`, expected a string")"},
      {"portable_key_export_backup_file", R"({"keyRefs":["a","a"],"includeSeed":"true"})", false, false,
       R"("invalid args `includeSeed` for command `portable_key_export_backup_file`: invalid type: string \"true\", expected a boolean")"},
      {"portable_key_export_backup_file", R"({"keyRefs":{},"includeSeed":true})", false, false,
       R"("invalid args `keyRefs` for command `portable_key_export_backup_file`: invalid type: map, expected a sequence")"},
      {"pending_approvals", "", true, true, "[]"},
  };
  // ASSERT_TRUE ends the test at the first row without an answer, because the lines after it
  // dereference the optional; EXPECT_EQ lets the remaining rows run. The trace names the failing
  // row.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto answer = caller.call(table, c.command, c.args, c.raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->json, c.json);
  }
}

// Two separate limits apply. 4294967296 is 2^32, one past the largest u32, and fails as an invalid
// argument; 1000 fits a u32 but fails with the command's own sentence, which carries no "invalid
// args" prefix. 999 is the highest count accepted and 0 is valid.
TEST(CommandDispatch, BadgeCountIsAnUnsigned32BitBelowOneThousand) {
  Caller caller;
  const CommandTable table = backend_command_table();
  struct Case {
    const char* args;
    bool ok;
    const char* json;
  } cases[] = {
      {R"({"count":999})", true, "null"},
      {R"({"count":0})", true, "null"},
      {R"({"count":1000})", false, R"("desktop badge count exceeds the supported bound")"},
      {R"({"count":-1})", false, R"("invalid args `count` for command `set_app_badge`: invalid value: integer `-1`, expected u32")"},
      {R"({"count":2.5})", false, R"("invalid args `count` for command `set_app_badge`: invalid type: floating point `2.5`, expected u32")"},
      {R"({"count":"5"})", false, R"("invalid args `count` for command `set_app_badge`: invalid type: string \"5\", expected u32")"},
      {R"({"count":4294967296})", false,
       R"("invalid args `count` for command `set_app_badge`: invalid value: integer `4294967296`, expected u32")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto answer = caller.call(table, "set_app_badge", c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->json, c.json);
  }
}

// A claim takes the value out of the slot, so the second claim finds nothing and answers null.
TEST(CommandDispatch, DirectNavigationIsClaimedOnceAndAPoisonedStateIsUnavailable) {
  Caller caller;
  const CommandTable table = backend_command_table();
  **caller.states.direct_navigation.lock() = "Keystead";
  EXPECT_EQ(caller.call(table, "claim_direct_navigation", "{}")->json, R"("Keystead")");
  EXPECT_EQ(caller.call(table, "claim_direct_navigation", "{}")->json, "null");

  **caller.states.private_object_file.lock() = "/tmp/x.quillmarsh-private-object";
  EXPECT_EQ(caller.call(table, "cancel_pending_private_object", "{}")->json, "null");
  // Cancelling answers null whether or not something was pending, so the slot itself has to be
  // inspected. The lock guard is a temporary that is gone at the end of this statement, leaving
  // the state free for the next call.
  EXPECT_FALSE(caller.states.private_object_file.lock().value()->has_value());
  EXPECT_EQ(caller.call(table, "cancel_pending_private_object", "{}")->json, "null");

  // The guard is destroyed while the exception unwinds, and that is what poisons the state. It
  // must be declared inside the try block; a guard that outlived the catch would still hold the
  // lock during the next call.
  try {
    auto guard = caller.states.direct_navigation.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto answer = caller.call(table, "claim_direct_navigation", "{}");
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, R"("Direct navigation state is unavailable")");
}

// Needs the two workers of Caller's pool: slow_command occupies one until released, and with a
// single worker fast_command would never start and the loop below would spin forever.
TEST(CommandDispatch, AsyncAnswersComeInTheOrderTheirTasksFinish) {
  Caller caller;
  std::promise<void> release_first;
  // A shared_future can be copied into the command body, which a plain std::future cannot.
  auto first_may_end = release_first.get_future().share();
  const CommandTable table({{"slow_command", CommandKind::async,
                             [first_may_end](CommandCall&) -> Outcome<JsonText> {
                               first_may_end.wait();
                               return json_string("slow");
                             }},
                            {"fast_command", CommandKind::async,
                             [](CommandCall&) -> Outcome<JsonText> { return json_string("fast"); }}});
  std::vector<std::string> order;
  std::mutex order_mutex;
  std::promise<void> both;
  std::atomic<int> answered{0};
  auto dispatch = [&](const char* name) {
    Invocation invocation;
    invocation.command = name;
    // The callback captures locals by reference, so the test must not return before both answers
    // have arrived; the wait on both ensures this.
    invocation.resolver = std::make_shared<Resolver>([&](bool, std::string text) {
      {
        std::lock_guard<std::mutex> hold(order_mutex);
        order.push_back(text);
      }
      // Counted after the push, so once both is set the two entries are in order, and the final
      // comparison can read the vector without the mutex.
      if (++answered == 2) both.set_value();
    });
    EXPECT_TRUE(table.dispatch(std::move(invocation), caller.environment));
  };
  dispatch("slow_command");
  dispatch("fast_command");
  while (answered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reached only after one answer has been counted. The slow body is still waiting then, so that
  // answer must be the fast one.
  release_first.set_value();
  both.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{R"("fast")", R"("slow")"}));
}

// The answer is built from the command's name; the exception's own text, "fault", does not reach
// the page. Without an answer for a throwing body, the call would wait forever.
TEST(CommandDispatch, ABodyThatFaultsStillAnswersOnce) {
  Caller caller;
  const CommandTable table({{"faulty_command", CommandKind::async, [](CommandCall&) -> Outcome<JsonText> {
                               throw std::runtime_error("fault");
                             }}});
  auto answer = caller.call(table, "faulty_command", "{}");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, R"("Command faulty_command failed unexpectedly")");
}

// The later reject is dropped silently: the callback runs once, and answered() stays true.
TEST(Resolver, GivesAtMostOneAnswer) {
  int answers = 0;
  Resolver resolver([&](bool, std::string) { ++answers; });
  resolver.succeed("1");
  resolver.reject("late");
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(resolver.answered());
}

TEST(NativeAccountOperationLock, RefusesASecondOperationAndIsFreedWhenABodyFails) {
  WorkerPool pool(2);
  NativeAccountOperationLock lock;
  std::promise<void> entered;
  std::promise<void> leave;
  auto leave_future = leave.get_future().share();
  // run_locked_blocking holds up its caller until the body ends, so the first operation needs a
  // thread of its own for this one to attempt the second.
  auto first = std::async(std::launch::async, [&] {
    return run_locked_blocking<int>(
        pool,
        [&]() -> Outcome<int> {
          entered.set_value();
          leave_future.wait();
          return 1;
        },
        "First task failed.", lock);
  });
  // Waiting for the body to start guarantees that the lock is held before the second attempt;
  // otherwise the second could win it.
  entered.get_future().wait();
  // The refusal must come back at once. If this call queued for the lock it would deadlock the
  // test, since the first body is released only further down. The pool has a second worker, so a
  // full pool is not the cause.
  auto second = run_locked_blocking<int>(pool, []() -> Outcome<int> { return 2; }, "Second task failed.", lock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "A native account operation is already running.");
  leave.set_value();
  EXPECT_EQ(first.get().value(), 1);

  // A throwing body yields the sentence passed in, not "body fault", and the lock is released on
  // that path too; the next call proves it by running and returning 3.
  auto faulted = run_locked_blocking<int>(
      pool, []() -> Outcome<int> { throw std::runtime_error("body fault"); }, "Session refresh task failed.", lock);
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().message, "Session refresh task failed.");
  EXPECT_FALSE(lock.is_held());
  EXPECT_EQ(run_locked_blocking<int>(pool, []() -> Outcome<int> { return 3; }, "x", lock).value(), 3);
}

// A blocking task that throws is told to the hook with its sentence, and
// only such a task: a refusal the work gives passes by it.
TEST(RunBlocking, TellsTheHookOfATaskThatThrewButNotOfARefusal) {
  // Static, so the lambda can use it without a capture and still convert to a plain function
  // pointer. Static storage also outlives one run of the test, hence the clear before use.
  static std::vector<std::string> told;
  told.clear();
  blocking_task_failure_hook.store([](std::string_view task_failed) { told.emplace_back(task_failed); });
  WorkerPool pool(1);
  auto thrown = run_blocking<int>(pool, []() -> Outcome<int> { throw std::out_of_range("body fault"); },
                                  "Pending entries task failed.");
  auto refused = run_blocking<int>(pool, []() -> Outcome<int> { return fail("refused"); }, "Other task failed.");
  // Removed before the first ASSERT, because a failing ASSERT returns early and would leave the
  // hook installed for later tests.
  blocking_task_failure_hook.store(nullptr);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "Pending entries task failed.");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused");
  EXPECT_EQ(told, std::vector<std::string>{"Pending entries task failed."});
}

// Framework commands need three things at once: a listed name, the "main" window and local
// content. Other names need only local content, from whichever window. "plugin:Window|title" is
// refused and not passed to the backend, so the prefix alone marks a framework command and the
// list is matched by exact case.
TEST(PageGate, AdmitsOwnCommandsFromOwnContentAndTheListedFrameworkCommandsInMain) {
  // Pins the size of the list, so adding or removing an allowed command also requires a deliberate
  // edit here.
  EXPECT_EQ(allowed_framework_commands().size(), 92u);
  struct Case {
    const char* command;
    const char* window;
    bool local;
    PageCallRoute route;
  } cases[] = {
      {"plugin:window|title", "main", true, PageCallRoute::framework},
      {"plugin:event|listen", "main", true, PageCallRoute::framework},
      {"plugin:event|unlisten", "main", true, PageCallRoute::framework},
      {"plugin:window|close", "main", true, PageCallRoute::refused},
      {"plugin:window|set_title", "main", true, PageCallRoute::refused},
      {"plugin:window|start_dragging", "main", true, PageCallRoute::refused},
      {"plugin:deep-link|get_current", "main", true, PageCallRoute::refused},
      {"plugin:window|title", "other", true, PageCallRoute::refused},
      {"plugin:window|title", "main", false, PageCallRoute::refused},
      {"plugin:Window|title", "main", true, PageCallRoute::refused},
      {"fresh_identity_status", "other", true, PageCallRoute::backend},
      {"fresh_identity_status", "main", false, PageCallRoute::refused},
      {"no_such_command", "main", true, PageCallRoute::backend},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admit_page_call(c.command, c.window, c.local), c.route) << c.command << " " << c.window << " " << c.local;
  }
  EXPECT_EQ(not_allowed_by_acl("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

}  // namespace
}  // namespace quillmarsh::desktop

namespace quillmarsh::desktop {
namespace {

TEST(CommandSupport, ValueHelpersKeepTheirEdgeCases) {
  // An empty string is a given value and is kept. The default replaces only a missing value or one
  // that is not valid UTF-8, such as the lone byte 0xff.
  EXPECT_EQ(default_chain_network_id(std::string("")), "");
  EXPECT_EQ(default_chain_network_id(std::nullopt), "chain-testnet");
  EXPECT_EQ(default_chain_network_id(std::string("\xff")), "chain-testnet");
  EXPECT_EQ(default_chain_network_id(std::string("chain-mainnet")), "chain-mainnet");

  // With the clock fixed at 100, a deadline of 100 counts as reached and 101 does not, so the
  // bound is inclusive. No deadline is never reached.
  ManualClock clock(UtcTime::from_unix_seconds(100));
  EXPECT_FALSE(deadline_reached(std::nullopt, clock));
  EXPECT_TRUE(deadline_reached(UtcTime::from_unix_seconds(100), clock));
  EXPECT_FALSE(deadline_reached(UtcTime::from_unix_seconds(101), clock));

  const std::string_view fields[] = {"a", "b"};
  const json::Value absent = json::parse(R"({"b":1})").value();
  const json::Value null_a = json::parse(R"({"a":null,"b":1})").value();
  const json::Value float_b = json::parse(R"({"b":1.0})").value();
  // A missing "a" and a null "a" compare as equal, and "b" is 1 on both sides.
  EXPECT_FALSE(any_json_field_differs(fields, absent, null_a));
  // Numbers compare by kind as well as by size: integer 1 and floating point 1.0 differ.
  EXPECT_TRUE(any_json_field_differs(fields, absent, float_b));
  // The span covers only "a", missing on both sides, so the difference in "b" goes unseen: fields
  // outside the list do not count.
  EXPECT_FALSE(any_json_field_differs(std::span<const std::string_view>(fields, 1), absent, float_b));
}

TEST(CommandSupport, LockStepsGiveTheirStatesSentences) {
  ActivationStates states;
  // Generic because the states it is given need not share a type. Throwing with the guard alive is
  // what poisons them.
  auto poison = [](auto& state) {
    try {
      auto guard = state.lock();
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  };
  // Checked before poisoning, to show that the helper succeeds on a healthy state.
  EXPECT_TRUE(lock_native_web_signin_state(states.native_web_signin));
  poison(states.native_web_signin);
  poison(states.broker_activation);
  poison(states.home_native_operation);
  poison(states.account_space_partition_review);
  // The sentences are compared exactly, and they are not uniform: some end in a full stop and
  // others do not.
  EXPECT_EQ(lock_native_web_signin_state(states.native_web_signin).error().message,
            "Native web sign-in state is unavailable.");
  EXPECT_EQ(lock_pending_activation_state(states.broker_activation).error().message,
            "Quillmarsh pending activation state is unavailable");
  EXPECT_EQ(lock_claimed_operation_state(states.home_native_operation).error().message,
            "Quillmarsh claimed operation state is unavailable");
  EXPECT_EQ(lock_partition_review_state(states.account_space_partition_review).error().message,
            "Partition review state is unavailable.");
  // Compared with the error's own sentence() instead of a literal, so rewording the core error
  // does not break this check; only the pass-through is tested.
  EXPECT_EQ(map_core_error_to_message<int>(unexpected(services::CoreError(services::CoreErrorKind::SigningIntentInvalid)))
                .error()
                .message,
            services::CoreError(services::CoreErrorKind::SigningIntentInvalid).sentence());
}

}  // namespace
}  // namespace quillmarsh::desktop

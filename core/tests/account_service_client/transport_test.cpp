// The pipe round trip against a scripted service: binding checks, envelope
// reading, frame bounds, silence and the server verification.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/client_transport.hpp"
#include "core/account_service/startup_log.hpp"
#include "core/services/core_error.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "core/tests/account_service_client/client_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

using json::Value;
using testing::FakeAnswer;
using testing::FakeRequest;

// The round trip hands back the response as plain JSON without judging its kind, so one small
// answer is enough for the rows that succeed.
const Value kResponse = Value(Value::Object{{"result", "updated"}});

// Starts from a reply that would be accepted and applies one change, so a refusal can be laid to
// that change. The response is set before the change runs, which lets a row replace it.
std::string tampered(const FakeRequest& r, const std::function<void(Value::Object&)>& change) {
  auto reply = testing::echo_binding(r);
  reply["response"] = kResponse;
  change(reply);
  return json::write_compact(Value(std::move(reply)));
}

// Gives the member as JSON text with its quotes, ready to be joined into an array. An absent or
// non-string member becomes an empty JSON string, so the array stays well-formed and is judged on
// its content.
std::string field_text(const FakeRequest& r, const char* key) {
  const Value* v = r.envelope.is_object() ? r.envelope.find(key) : nullptr;
  return v != nullptr && v->is_string() ? json::write_compact(*v) : "\"\"";
}

// The bound answer whose response is `depth` arrays inside one another.
std::string with_nested_response(const FakeRequest& r, std::size_t depth) {
  // The nesting is spliced in as text in place of the null: depth 2 gives [[]]. It relies on the
  // compact writing, with no space after the colon.
  std::string text = testing::reply_with_response(r, Value());
  const std::string null_member = "\"response\":null";
  return text.replace(text.find(null_member), null_member.size(),
                      "\"response\":" + std::string(depth, '[') + std::string(depth, ']'));
}

struct Case {
  // Also becomes part of the test's name once spaces are turned into underscores, so names must
  // stay distinct and hold nothing but letters, digits and spaces.
  const char* name;
  testing::FakeScript script;
  // The word "deep" is a mark too, not a sentence: the call succeeds, but with nested arrays
  // instead of kResponse.
  std::string failure;  // empty: the call succeeds with kResponse
};

// The parameter is an index into cases(), not the case itself.
class TransportTable : public ClientFixture, public ::testing::WithParamInterface<int> {};

// Built anew on each call, and indexes from one call are used on the result of another, so the
// rows and their order must not vary between calls. Two sentences divide most refusals: a reply of
// the wrong shape is invalid, while a well-shaped reply that does not match the request, or does
// not hold exactly one of response and error, has an invalid binding.
std::vector<Case> cases() {
  const std::string binding = "account-service response binding is invalid";
  const std::string invalid = "account-service response is invalid";
  auto frame = [](std::function<std::string(const FakeRequest&)> f) {
    // The body maker is copied into the script because the script runs later, when the service
    // answers, and f is gone by then.
    return [f](const FakeRequest& r) { return FakeAnswer::frame(f(r)); };
  };
  return {
      {"echo", frame([](const FakeRequest& r) { return testing::reply_with_response(r, kResponse); }), ""},
      {"contract", frame([](const FakeRequest& r) {
         return tampered(r, [](Value::Object& o) { o["contract"] = "quillmarsh.desktop.account-service.other"; });
       }),
       binding},
      {"identity", frame([](const FakeRequest& r) {
         return tampered(r, [](Value::Object& o) { o["installationIdentity"] = "another-installation"; });
       }),
       binding},
      {"server nonce", frame([](const FakeRequest& r) {
         return tampered(r, [](Value::Object& o) { o["serverNonce"] = "other-nonce"; });
       }),
       binding},
      {"request nonce", frame([](const FakeRequest& r) {
         // Uses letters a real nonce may contain, so what is wrong with it is that it is not the
         // nonce this request sent. An answer meant for another request must not be taken for this
         // one.
         return tampered(r, [](Value::Object& o) { o["requestNonce"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; });
       }),
       binding},
      {"both", frame([](const FakeRequest& r) {
         // With a response and an error together neither is preferred; the reply is refused as a
         // whole.
         return tampered(r, [](Value::Object& o) { o["error"] = "vault_busy"; });
       }),
       binding},
      {"neither", frame([](const FakeRequest& r) {
         // A null response counts as none. An empty error string, by contrast, counts as an error:
         // its row ends in the rejection sentence with nothing after the colon.
         return tampered(r, [](Value::Object& o) { o["response"] = nullptr; });
       }),
       binding},
      {"empty error", frame([](const FakeRequest& r) { return testing::reply_with_error(r, ""); }),
       "account-service rejected the request: "},
      {"error", frame([](const FakeRequest& r) { return testing::reply_with_error(r, "vault_busy"); }),
       "account-service rejected the request: vault_busy"},
      {"error with controls", frame([](const FakeRequest& r) { return testing::reply_with_error(r, "a\x1b[31m\nb"); }),
       "account-service rejected the request: a [31m b"},
      {"extra member", frame([](const FakeRequest& r) {
         return tampered(r, [](Value::Object& o) { o["note"] = "x"; });
       }),
       invalid},
      {"repeated member", frame([](const FakeRequest& r) {
         std::string text = testing::reply_with_response(r, kResponse);
         // Dropping the opening brace and putting a member in front makes contract appear twice.
         // The second copy is the right one, so a reader that let the last win would accept this
         // reply.
         return "{\"contract\":\"x\"," + text.substr(1);
       }),
       invalid},
      {"repeated null response", frame([](const FakeRequest& r) {
         std::string text = testing::reply_with_response(r, kResponse);
         // Repetition is judged by name, whatever the values: a null first copy does not make room
         // for a real second one.
         return "{\"response\":null," + text.substr(1);
       }),
       invalid},
      {"missing request nonce", frame([](const FakeRequest& r) {
         // A nonce that is absent is a fault of shape and gives the other sentence than a nonce
         // that is wrong.
         return tampered(r, [](Value::Object& o) { o.erase("requestNonce"); });
       }),
       invalid},
      {"trailing text", frame([](const FakeRequest& r) { return testing::reply_with_response(r, kResponse) + " x"; }),
       invalid},
      {"trailing whitespace", frame([](const FakeRequest& r) {
         return testing::reply_with_response(r, kResponse) + " \r\n\t";
       }),
       ""},
      {"array form", frame([](const FakeRequest& r) {
         // By position the envelope is contract, identity, server nonce, request nonce, response
         // and error. The null for error has to be written out: the rows with four and with seven
         // elements are refused.
         return "[" + field_text(r, "contract") + "," + field_text(r, "installationIdentity") + "," +
                field_text(r, "serverNonce") + "," + field_text(r, "requestNonce") + "," +
                json::write_compact(kResponse) + ",null]";
       }),
       ""},
      {"short array", frame([](const FakeRequest& r) {
         return "[" + field_text(r, "contract") + "," + field_text(r, "installationIdentity") + "," +
                field_text(r, "serverNonce") + "," + field_text(r, "requestNonce") + "]";
       }),
       invalid},
      {"long array", frame([](const FakeRequest& r) {
         return "[" + field_text(r, "contract") + "," + field_text(r, "installationIdentity") + "," +
                field_text(r, "serverNonce") + "," + field_text(r, "requestNonce") + "," +
                json::write_compact(kResponse) + ",null,1]";
       }),
       invalid},
      {"too deep", frame([](const FakeRequest& r) {
         // The envelope is the first level: 127 arrays inside it are one too many.
         return with_nested_response(r, 127);
       }),
       invalid},
      {"deep enough", frame([](const FakeRequest& r) {
         // 126 arrays and the envelope make 127 levels, the deepest that is read; the row before
         // has 128. The rows after this one leave JSON behind and test the frame: a length of 0 or
         // of 1048577, one byte over 1 MiB, is refused as a size, while a short body, a closed
         // pipe and silence share the read failure.
         return with_nested_response(r, 126);
       }),
       "deep"},
      {"zero length", [](const FakeRequest&) { return FakeAnswer::raw(testing::frame_bytes(0, "")); },
       "account-service response size is invalid"},
      {"over one MiB", [](const FakeRequest&) { return FakeAnswer::raw(testing::frame_bytes(1048577, "{")); },
       "account-service response size is invalid"},
      {"cut short", [](const FakeRequest&) { return FakeAnswer::raw(testing::frame_bytes(100, "{\"contract\"")); },
       "account-service pipe read failed"},
      {"closed", [](const FakeRequest&) { return FakeAnswer::close(); }, "account-service pipe read failed"},
      {"silence", [](const FakeRequest&) { return FakeAnswer::silence(); }, "account-service pipe read failed"},
  };
}

TEST_P(TransportTable, AnswersMapToTheirSentence) {
  // Copied out of the list, because the vector is a temporary that is gone at the end of this
  // line.
  const Case c = cases()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  // The service has to be in place before the client calls.
  serve(c.script);
  auto answer = run_account_service_round_trip(client(), Value(Value::Object{{"operation", "list_accounts"}}));
  // Asked before the test for an empty failure, since this mark is not empty and would otherwise
  // be compared as an error sentence.
  if (c.failure == "deep") {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_array());
  } else if (c.failure.empty()) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, kResponse);
  } else {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.failure);
  }
}

// The end of the range is not included, so the indexes run from 0 to one less than the number of
// rows, and a row added to cases() is run without a change here.
INSTANTIATE_TEST_SUITE_P(Answers, TransportTable, ::testing::Range(0, static_cast<int>(cases().size())),
                         [](const auto& param_info) {
                           std::string name = cases()[static_cast<std::size_t>(param_info.param)].name;
                           for (char& ch : name) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name.
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

TEST_F(ClientFixture, TheRequestEnvelopeCarriesTheBindingAndAFreshNonce) {
  answer_with(kResponse);
  // The same request is sent twice so that the two envelopes can be compared below.
  ASSERT_TRUE(run_account_service_round_trip(client(), Value(Value::Object{{"operation", "describe_caller"}})));
  ASSERT_TRUE(run_account_service_round_trip(client(), Value(Value::Object{{"operation", "describe_caller"}})));
  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Compared as text, which fixes the order of the members and the compact writing along with the
  // values.
  const std::string prefix =
      "{\"contract\":\"quillmarsh.desktop.account-service.windows-ipc-envelope.v1\",\"installationIdentity\":\"" +
      kTestIdentity + "\",\"serverNonce\":\"" + kTestServerNonce + "\",\"requestNonce\":\"";
  for (const auto& body : requests) {
    ASSERT_TRUE(body.starts_with(prefix)) << body;
    // The prefix check above guarantees that this position lies within the body. The 32 characters
    // come from an alphabet of 64, so they carry 6 bits apiece, 24 bytes in all.
    const std::string nonce = body.substr(prefix.size(), 32);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // What follows must be exactly this, so the nonce can be neither longer nor shorter than 32
    // characters.
    EXPECT_EQ(body.substr(prefix.size() + 32), "\",\"request\":{\"operation\":\"describe_caller\"}}");
  }
  // The checks above hold everything but the nonce equal, so a difference between the bodies is a
  // difference between the nonces.
  EXPECT_NE(requests[0], requests[1]);
}

TEST_F(ClientFixture, NoServiceIsUnavailableAfterTheDeadline) {
  // No service is started in this test. The shorter bounds keep the wait for one small.
  auto c = client().with_bounds({std::chrono::milliseconds(300), std::chrono::milliseconds(1000),
                                 std::chrono::milliseconds(1000)});
  auto answer = run_account_service_round_trip(c, Value(Value::Object{{"operation", "list_accounts"}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "account-service named pipe is unavailable");
}

// Where no service serves the pipe, the client reads the service's start-up
// log: a start that ended before it served, since the computer started and
// after the service last began to serve the pipe (its socket's making), is
// what the person reads; anything else keeps the pipe's own sentence.
TEST_F(ClientFixture, NoServiceSaysWhyItsLastStartEndedWhereTheLogTellsOfIt) {
  namespace fs = std::filesystem;
  const auto c = client().with_bounds({std::chrono::milliseconds(100), std::chrono::milliseconds(1000),
                                       std::chrono::milliseconds(1000)});
  const fs::path logs = dir_.path() / "appdata" / "Quillmarsh" / "InstallerLogs";
  const fs::path log = logs / std::string(kStartupLogFile);
  const std::string socket = *platform::pipe_socket_path(pipe_name_);
  const std::string stopped = "vault state initialization failed: protected vault credential is unavailable: "
                              "Windows vault wrapping key is unavailable: the key guard keeps this uid's keys";
  // Taken once, so that the times written to the log, set on the socket and expected in the
  // sentence agree.
  const UtcTime now = system_clock().now();
  const std::string unavailable = "account-service named pipe is unavailable";
  const auto write_log = [&](const std::string& text) {
    fs::create_directories(logs);
    // Sets the folder's mode outright instead of leaving it to the umask: a log in a folder that
    // others may write is not believed, and the cases that expect its message would fail.
    fs::permissions(logs, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
  };
  // A socket of the pipe that no one serves any more, made at `made`.
  const auto left_socket = [&](UtcTime made) {
    fs::create_directories(fs::path(socket).parent_path());
    fs::permissions(fs::path(socket).parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(fs::path(socket).parent_path().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    // Binding makes the socket's file, and closing the descriptor leaves it there with no one
    // listening, which is what a service that has ended leaves behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes the closing zero byte as well. A failed ASSERT
    // leaves this lambda only, not the whole test.
    ASSERT_LT(socket.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // The first entry is the access time and the second the modification time. Setting both lets a
    // case place the socket's making in the past without waiting.
    const timespec times[2] = {{made.unix_seconds(), 0}, {made.unix_seconds(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, socket.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const auto line = [&](std::string_view message, UtcTime at) { return startup_log_line(message, at); };
  const auto told = [&](UtcTime at, std::string_view message) {
    return "the account service stopped as it started, at " + format_rfc3339_utc_offset(at) + ": " +
           std::string(message);
  };
  struct LogCase {
    const char* name;
    std::function<void()> arrange;
    std::string said;
  };
  // A message is told only for a start since the computer started, so the cases that expect one
  // need a computer that has been up for more than a minute.
  const UtcTime a_minute_ago = now - std::chrono::minutes(1);
  const UtcTime an_hour_ago = now - std::chrono::hours(1);
  // The last line decides. With one line an hour old and one a minute old, the newer is told. If
  // the last line is unfinished, the full line before it is not used in its place, since a later
  // start has already begun to write.
  const LogCase cases[] = {
      {"no log", [] {}, unavailable},
      {"a start that ended before it served",
       [&] { write_log(line("an earlier one", an_hour_ago) + line(stopped, a_minute_ago)); },
       told(a_minute_ago, stopped)},
      {"the same after the service last served an hour ago",
       [&] {
         // The socket is older than the line by 59 minutes, so the failed start came after the
         // last service and its message still holds.
         left_socket(an_hour_ago);
         write_log(line(stopped, a_minute_ago));
       },
       told(a_minute_ago, stopped)},
      {"a later start that served, then ended without a line",
       [&] {
         // The reverse order of times: the socket is newer than the line, so a service has started
         // since and the old message no longer explains anything.
         write_log(line(stopped, an_hour_ago));
         left_socket(a_minute_ago);
       },
       unavailable},
      {"a start before the computer started",
       [&] { write_log(line(stopped, platform::system_boot_time() - std::chrono::seconds(1))); }, unavailable},
      {"a line still being written",
       [&] { write_log(line(stopped, an_hour_ago) + "[" + format_rfc3339_utc_offset(a_minute_ago) + "] vault"); },
       unavailable},
      {"a line of another shape", [&] { write_log("vault state initialization failed\n"); }, unavailable},
      {"a link in place of the log",
       [&] {
         // Makes the folder with its proper mode. The empty log is then removed because a link
         // cannot be created where a file exists. The link's target holds a line that would be
         // told from a plain file, so the refusal is due to the link.
         write_log("");
         fs::remove(log);
         std::ofstream(dir_.path() / "elsewhere") << line(stopped, a_minute_ago);
         fs::create_symlink(dir_.path() / "elsewhere", log);
       },
       unavailable},
      {"a log folder others may write",
       [&] {
         write_log(line(stopped, a_minute_ago));
         // Has to follow write_log, which sets the folder back to its owner alone.
         fs::permissions(logs, fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
       },
       unavailable},
      {"a message with line controls and no end",
       [&] { write_log(line(std::string("bad\x1b[2Jend") + std::string(5000, 'x'), a_minute_ago)); },
       told(a_minute_ago, services::bounded_error_detail(std::string("bad\x1b[2Jend") + std::string(5000, 'x')))},
  };
  for (const LogCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears what the case before left. The socket must go too: a bind to an existing path fails,
    // and an old socket's time would decide the next case. Removing what is not there does no
    // harm.
    fs::remove_all(dir_.path() / "appdata");
    fs::remove(socket);
    k.arrange();
    auto answer = run_account_service_round_trip(c, Value(Value::Object{{"operation", "list_accounts"}}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), k.said);
  }
  // The last case builds its expected text with the same bounding function as it checks, so it
  // would pass even if nothing were cut. This line pins down that 5000 characters really become
  // fewer than 1000.
  EXPECT_LT(told(a_minute_ago, services::bounded_error_detail(std::string(5000, 'x'))).size(), 1000u);
}

TEST_F(ClientFixture, AnOversizedRequestIsNeverWritten) {
  // A service is there to answer, so the failure comes from the size of the request and not from a
  // missing pipe.
  answer_with(kResponse);
  auto answer = run_account_service_round_trip(
      client(), Value(Value::Object{{"operation", "list_accounts"}, {"pad", std::string(1048576, 'x')}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "account-service request size is invalid");
  fake_.reset();
}

TEST_F(ClientFixture, TheServerMustRunTheInstalledBytes) {
  answer_with(kResponse);
  const Value request(Value::Object{{"operation", "list_accounts"}});
  // A digest of the right form, 64 hex digits, but not that of the running file. The client can be
  // made with it; the refusal comes with the round trip.
  auto other = run_account_service_round_trip(client(std::string(64, '0')), request);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "account-service executable path or digest is invalid");

  std::string upper = self_sha_;
  // The digest is compared without regard to the case of its letters. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(run_account_service_round_trip(client(upper), request));

  // The installed path through a link to the same file is the same file.
  const auto link = dir_.path() / "linked-service";
  // The two paths differ as text, so accepting the link means that the file behind the path is
  // compared and not its spelling.
  std::filesystem::create_symlink(self_, link);
  auto linked = validate_account_service_client(pipe_name_, kTestIdentity, link.string(), self_sha_, kTestServerNonce);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(run_account_service_round_trip(*linked, request));

  // Another file with the same bytes is not the installed service.
  const auto copy = dir_.path() / "copied-service";
  std::filesystem::copy_file(self_, copy);
  // The digest matches here, which leaves the file's identity as the reason for the refusal: both
  // the right bytes and the right file are required.
  auto copied = validate_account_service_client(pipe_name_, kTestIdentity, copy.string(), self_sha_, kTestServerNonce);
  ASSERT_TRUE(copied);
  auto refused = run_account_service_round_trip(*copied, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "account-service executable path or digest is invalid");

  // Making a client does not ask whether the executable exists. The absent file shows up in the
  // round trip, with a sentence of its own that keeps it apart from a file that is there but does
  // not match.
  auto missing = validate_account_service_client(pipe_name_, kTestIdentity, (dir_.path() / "absent").string(),
                                                 self_sha_, kTestServerNonce);
  ASSERT_TRUE(missing);
  auto unavailable = run_account_service_round_trip(*missing, request);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "account-service installed executable is unavailable");
}

}  // namespace
}  // namespace quillmarsh::account_service

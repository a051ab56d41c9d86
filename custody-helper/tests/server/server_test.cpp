// The request server and the operation decoding, in process, on pipes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/encoding/base64.hpp"
#include "custody-helper/src/request_server.hpp"
#include "custody-helper/src/wire.hpp"
#include "quillmarsh/platform/file_lock.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::custody_helper {
namespace {

using namespace std::chrono_literals;

// Both ends stay open for as long as the object lives, so a reader of read_end sees no end of
// input unless write_end is closed. The tests below rely on that to play a client that keeps its
// side open. The constructor aborts because gtest's ASSERT macros cannot be used in a constructor.
struct Pipe {
  platform::ByteStream read_end;
  platform::ByteStream write_end;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_end = platform::ByteStream(fds[0], platform::ByteStream::Kind::pipe);
    write_end = platform::ByteStream(fds[1], platform::ByteStream::Kind::pipe);
  }
};

// The state root is the one field that varies between tests. The rest are fixed fillers, with hash
// fields 64 characters long.
custody::WindowsCustodyPolicy policy_in(const std::filesystem::path& state) {
  custody::WindowsCustodyPolicy p;
  p.contract = std::string(custody::kCustodyPolicyContract);
  p.version = 1;
  p.custodyMode = std::string(custody::kCustodyMode);
  p.installationIdentity = "server-test";
  p.installationNonce = std::string(43, 'A');
  p.appContainerSidSha256 = std::string(64, 'a');
  p.stateRoot = state.string();
  p.components = {{"foreground", "/a/desktop", std::string(64, 'b')}, {"custody_helper", "/a/h", std::string(64, 'c')}};
  return p;
}

// Two clients that keep their side open, one sending nothing and one sending a frame, must end in
// the same deadline error, after which the lock file must be free to take.
TEST(RequestServer, ASilentClientIsCutOffAtTheDeadlineAndTheLockIsFreed) {
  quillmarsh::testing::TempDir dir;
  const auto policy = policy_in(dir.path());
  Pipe in;
  Pipe out;
  // A client that never writes and never closes.
  auto r = serve_checked_request(policy, in.read_end, out.write_end, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Windows custody request did not arrive before its deadline");
  // A complete frame, its input left open: the same.
  Pipe in2;
  const std::string body = "{}";
  // The frame is a four-byte length, low byte first, then the body: 02 00 00 00 for the two bytes
  // of "{}". The explicit count of 4 is needed because the prefix contains zero bytes, at which a
  // plain C string would end.
  const std::string frame = std::string("\x02\x00\x00\x00", 4) + body;
  // The six bytes fit in the pipe's buffer, so the write returns before the server starts reading
  // and no second thread is needed.
  ASSERT_TRUE(in2.write_end.write_all(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size())));
  auto r2 = serve_checked_request(policy, in2.read_end, out.write_end, 300ms);
  // A full frame is not enough for an answer: with the input still open, the server goes on
  // waiting until the 300 ms are over.
  EXPECT_EQ(r2.error().message, "Windows custody request did not arrive before its deadline");
  EXPECT_TRUE(platform::try_lock_file((dir.path() / "portable-vault-operation.lock").string()));
}

TEST(RequestServer, TheLockPathMustNotBeALink) {
  quillmarsh::testing::TempDir dir;
  // The link points to a name that does not exist, so a check that followed it would find no file.
  // The link itself has to be noticed.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "portable-vault-operation.lock");
  Pipe in;
  Pipe out;
  auto r = serve_checked_request(policy_in(dir.path()), in.read_end, out.write_end, 300ms);
  // The client is silent here too, so getting this message and not the deadline one shows that the
  // path is refused without a request having arrived.
  EXPECT_EQ(r.error().message, "Windows custody path is a reparse link");
}

TEST(OperationDecoding, AcceptedAndRefusedForms) {
  // The envelope is the same for each case, so the operation text alone decides the result. For
  // "{}" the parsed text ends in "operation":{}}.
  const auto decode = [](std::string_view operation) {
    const std::string text = R"({"contract":"c","policyBinding":"b","requestNonce":"n","operation":)" +
                             std::string(operation) + "}";
    return deserialize_wire_request(text);
  };
  // The inner request is given in array form, five strings in field order, while the payload
  // around it is an object. Both import_wif cases are accepted, so the two forms may be mixed at
  // this level.
  const std::string wif_payload = R"({"request":["l","n","t","c","r"],"private_key_wif":"W"})";
  struct Case {
    std::string operation;
    int alternative;  // -1: refused
  };
  const Case cases[] = {
      {R"({"operation":"list_key_descriptors"})", 0},
      {R"({"operation":"list_key_descriptors","payload":null})", 0},
      {R"({"payload":null,"operation":"prepare_recovery_phrase"})", 3},
      {R"({"operation":"list_key_descriptors","payload":{}})", -1},
      {R"({"operation":"generate_key"})", -1},
      {R"({"operation":"generate_key","payload":null})", -1},
      {R"({"operation":"import_wif","payload":)" + wif_payload + "}", 2},
      {R"({"payload":)" + wif_payload + R"(,"operation":"import_wif"})", 2},
      {R"({})", -1},
      {R"({"payload":null})", -1},
      {R"({"x":1,"operation":"list_key_descriptors"})", -1},
      {R"({"operation":"list_key_descriptors","x":1})", -1},
      {R"({"operation":"list_key_descriptors","operation":"list_key_descriptors"})", -1},
      {R"({"operation":"List_key_descriptors"})", -1},
      {R"({"operation":"list_key_descriptors "})", -1},
      {R"({"operation":"list\u005fkey_descriptors"})", 0},
      {R"({"operation":{"list_key_descriptors":null}})", -1},
      {R"(["list_key_descriptors",null])", 0},
      {R"(["list_key_descriptors"])", -1},
      {R"([])", -1},
      {R"(["list_key_descriptors",null,null])", -1},
      {R"("list_key_descriptors")", -1},
      {R"(null)", -1},
      {R"({"operation":"remove_key","payload":["k","REMOVE k"]})", -1},
      {R"({"operation":"remove_key","payload":{"confirmation_text":"REMOVE k","key_ref":"k"}})", 7},
      {R"({"operation":"remove_key","payload":{"key_ref":"k","confirmation_text":"c","extra":null}})", -1},
      {R"({"operation":"remove_key","payload":{"key_ref":"k","key_ref":"k","confirmation_text":"c"}})", -1},
      {R"({"payload":{"key_ref":"k","key_ref":"k","confirmation_text":"c"},"operation":"remove_key"})", -1},
      {R"({"operation":"sign_digest","payload":{"KEY_REF":"k","digest_base64":"d","high_risk_confirmed":true}})", -1},
      {R"({"operation":"export_device_transfer","payload":{"key_refs":[],"source_host_ref":"h","high_risk_confirmed":false}})",
       -1},
      {R"({"operation":"export_device_transfer","payload":{"key_refs":[],"include_seed":1,"source_host_ref":"h","high_risk_confirmed":false}})",
       -1},
      {R"({"operation":"export_device_transfer","payload":{"key_refs":[],"include_seed":true,"source_host_ref":"h","high_risk_confirmed":false}})",
       15},
      {R"({"operation":"import_encrypted_backup","payload":{"envelope_json":{},"passphrase":"p","expected_descriptor":["pkb_1","t","h",false,0,[]],"expected_comparison_hash":"h","acknowledgements":[1],"confirmation_text":"c"}})",
       -1},
  };
  for (const auto& c : cases) {
    auto r = decode(c.operation);
    if (c.alternative < 0) {
      EXPECT_FALSE(r) << c.operation;
    } else {
      // ASSERT and not EXPECT, because the next line reads through r.
      ASSERT_TRUE(r) << c.operation << ": " << r.error().sentence();
      // index() is the position of the type in the variant, so the table also pins the order of
      // its alternatives. A new one inserted before remove_key would move that case from 7 to 8.
      EXPECT_EQ(static_cast<int>(r->operation.index()), c.alternative) << c.operation;
    }
  }
  // The envelope: a fifth key, a repeated key, or trailing text refuse it;
  // the array form and trailing whitespace do not.
  EXPECT_FALSE(deserialize_wire_request(
      R"({"contract":"c","policyBinding":"b","requestNonce":"n","operation":["list_key_descriptors",null],"x":1})"));
  // Both copies of the key hold the same value, so it is the repetition that is refused and not a
  // disagreement.
  EXPECT_FALSE(deserialize_wire_request(
      R"({"contract":"c","contract":"c","policyBinding":"b","requestNonce":"n","operation":["list_key_descriptors",null]})"));
  EXPECT_FALSE(deserialize_wire_request(R"(["c","b","n",["list_key_descriptors",null]] x)"));
  // The line ending sits in a separate ordinary literal because a raw string would keep \r\n as
  // four visible characters.
  EXPECT_TRUE(deserialize_wire_request(R"(["c","b","n",["list_key_descriptors",null]] )"
                                       "\r\n"));
  // With three elements the operation is missing, and it has no default.
  EXPECT_FALSE(deserialize_wire_request(R"(["c","b","n"])"));
}

TEST(OperationDecoding, TheResponseIsCompactWithItsFiveKeys) {
  WireResponse response{std::string(kCustodyContract), "b", "n", std::nullopt, "operation \"failed\""};
  // Comparing the whole text pins key order and the absence of spaces. An empty payload is written
  // as null, not left out, and the quotes in the error are escaped.
  EXPECT_EQ(serialize_custody_wire_response(response),
            R"({"contract":"quillmarsh.desktop.windows-portable-custody-ipc.v1","policyBinding":"b","requestNonce":"n",)"
            R"("payloadBase64":null,"error":"operation \"failed\""})");
}

}  // namespace
}  // namespace quillmarsh::custody_helper

// Manual product update verification: the two record readers, the bounded
// record files, and every check of the verification with its exact text.

#include "core/update/manual_update.hpp"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "tests/support/bootstrap_fixture.hpp"

namespace quillmarsh::update {
namespace {

namespace fs = std::filesystem;
namespace t = quillmarsh::testing;
using json::Value;

// Exercises reading and verifying a manual update at two levels: on JSON text held in strings, and
// on real files in a temporary folder. The reader tests derive each malformed input from a valid
// object by one textual edit, or spell out the array form by hand. The verification tests build a
// Scene whose files agree with each other, disturb something on disk, then call the verifier and
// compare the receipt or error message in full. Because messages are compared exactly, they also
// show which check answers first when several could fail.
const std::string kManifest =
    R"({"contract":"quillmarsh.desktop.manual-product-update.v1","protocolVersion":1,"releaseVersion":"1.2.0",)"
    R"("releaseSequence":11,"productId":"com.tarnwick.desktop.quillmarsh","productName":"Quillmarsh",)"
    R"("platform":"windows","osVersion":"10","architecture":"x86_64","artifactKind":"nsis",)"
    R"("artifactFileName":"setup.exe","artifactBytes":5,"artifactSha256":"ab"})";

// Edits a private copy and changes just the first occurrence of from. A pattern that no longer
// matches is reported through EXPECT_NE and the text comes back unedited, so a stale pattern is
// not mistaken for a reader result. EXPECT is needed here because the ASSERT macros work only in
// functions returning void.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ManualUpdateManifestReader, ObjectAndArrayForms) {
  // The added newline shows that whitespace after the closing brace is accepted, whereas the
  // refusal list has a trailing "x" that is not.
  auto manifest = deserialize_manual_product_update_manifest(kManifest + "\n");
  ASSERT_TRUE(manifest) << manifest.error().sentence();
  EXPECT_EQ(manifest->releaseSequence, 11u);
  // The array carries the same thirteen values without keys, in the order the object lists them,
  // so position alone identifies a field.
  auto array = deserialize_manual_product_update_manifest(
      R"(["quillmarsh.desktop.manual-product-update.v1",1,"1.2.0",11,"com.tarnwick.desktop.quillmarsh","Quillmarsh",)"
      R"("windows","10","x86_64","nsis","setup.exe",5,"ab"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *manifest);
  // 4294967295 is the largest unsigned 32-bit value. The reader accepts it although the verifier
  // refuses even version 2, so reading checks type and range while the supported version is
  // decided later.
  EXPECT_TRUE(deserialize_manual_product_update_manifest(
      replaced(kManifest, "\"protocolVersion\":1", "\"protocolVersion\":4294967295")));
  // 18446744073709551615 is the largest unsigned 64-bit value; passing it through a signed or
  // floating-point type would lose it.
  EXPECT_TRUE(deserialize_manual_product_update_manifest(
      replaced(kManifest, "\"artifactBytes\":5", "\"artifactBytes\":18446744073709551615")));
}

TEST(ManualUpdateManifestReader, Refusals) {
  // Covers a version one past the 32-bit maximum, negative, fractional in spelling or quoted; a
  // repeated, wrongly cased or missing key; null for a string; trailing text; arrays of twelve and
  // fourteen values instead of thirteen; and input that is empty or a bare number. Even 1.0 is
  // refused, so an integer must be written as one.
  const std::vector<std::string> bad = {
      replaced(kManifest, "\"protocolVersion\":1", "\"protocolVersion\":4294967296"),
      replaced(kManifest, "\"protocolVersion\":1", "\"protocolVersion\":-1"),
      replaced(kManifest, "\"protocolVersion\":1", "\"protocolVersion\":1.0"),
      replaced(kManifest, "\"protocolVersion\":1", "\"protocolVersion\":\"1\""),
      replaced(kManifest, "\"artifactKind\":\"nsis\"", "\"artifactKind\":\"nsis\",\"artifactKind\":\"nsis\""),
      replaced(kManifest, "\"artifactKind\"", "\"ArtifactKind\""),
      replaced(kManifest, ",\"artifactSha256\":\"ab\"", ""),
      replaced(kManifest, "\"productName\":\"Quillmarsh\"", "\"productName\":null"),
      kManifest + "x",
      R"(["quillmarsh.desktop.manual-product-update.v1",1,"1.2.0",11,"p","n","windows","10","x","nsis","f",5])",
      R"(["quillmarsh.desktop.manual-product-update.v1",1,"1.2.0",11,"p","n","windows","10","x","nsis","f",5,"a","b"])",
      "",
      "7",
  };
  for (const auto& text : bad) EXPECT_FALSE(deserialize_manual_product_update_manifest(text)) << text;
}

TEST(InstalledProductRecordReader, SourceDigestIsOptional) {
  // The base object leaves out sourceArtifactSha256, the one key whose absence is tolerated, and
  // the edits below insert text in front of executableSha256.
  const std::string base =
      R"({"contract":"c","protocolVersion":1,"installationIdentity":"i","productId":"p","releaseSequence":1,)"
      R"("executableSha256":"e"})";
  auto absent = deserialize_installed_product_record(base);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->sourceArtifactSha256);
  // An explicit null reads the same as a missing key: both leave the optional empty.
  auto null = deserialize_installed_product_record(replaced(base, "\"executableSha256\"", "\"sourceArtifactSha256\":null,\"executableSha256\""));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->sourceArtifactSha256);
  // Both copies hold null, so a duplicate check that only asked whether the optional was already
  // filled would miss this. The reader has to remember that the key was seen.
  EXPECT_FALSE(deserialize_installed_product_record(replaced(
      base, "\"executableSha256\"", "\"sourceArtifactSha256\":null,\"sourceArtifactSha256\":null,\"executableSha256\"")));
  // Unknown keys are refused, not skipped.
  EXPECT_FALSE(deserialize_installed_product_record(replaced(base, "\"executableSha256\"", "\"extra\":1,\"executableSha256\"")));
  // In array form the optional digest still needs its slot, filled with null. Dropping it gives
  // six values and is refused below, as is an eighth value, because positions would otherwise
  // shift.
  auto array = deserialize_installed_product_record(R"(["c",1,"i","p",1,null,"e"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *absent);
  EXPECT_FALSE(deserialize_installed_product_record(R"(["c",1,"i","p",1,"e"])"));
  EXPECT_FALSE(deserialize_installed_product_record(R"(["c",1,"i","p",1,null,"e","x"])"));
  EXPECT_TRUE(deserialize_installed_product_record(replaced(base, "\"releaseSequence\":1", "\"releaseSequence\":18446744073709551615")));
  // One above the 64-bit maximum must fail instead of wrapping to 0.
  EXPECT_FALSE(deserialize_installed_product_record(replaced(base, "\"releaseSequence\":1", "\"releaseSequence\":18446744073709551616")));
  EXPECT_FALSE(deserialize_installed_product_record(replaced(base, "\"protocolVersion\":1", "\"protocolVersion\":-1")));
  EXPECT_TRUE(deserialize_installed_product_record(base + "\n"));
  EXPECT_FALSE(deserialize_installed_product_record(base + "}"));
}

// Owns one temporary folder and the paths and digests of the files written into it. The folder
// lasts as long as the Scene, so paths taken from files must not be used after it is gone. Its
// methods are const because they change the disk, not the members.
struct Scene {
  t::TempFolder temp;
  t::ManualUpdateFiles files;
  explicit Scene(const t::ManualUpdateScenario& s = {}) { files = t::write_manual_update(temp.path(), s); }
  Outcome<std::string> run() const {
    return run_manual_update_verification(files.manifest, files.artifact, files.installed_record, files.executable);
  }
  // Folds both outcomes into one string. An unexpected success becomes "accepted: " plus the
  // receipt, which matches no expected message and shows in the test output what was accepted.
  std::string failure() const {
    auto r = run();
    return r ? "accepted: " + *r : r.error().message;
  }
  // Builds the manifest afresh from the scenario and the recorded artifact digest, applies edit,
  // and overwrites the file. Earlier edits are not kept, and a Scene made from a non-default
  // scenario needs that same scenario passed as s, or other fields change too.
  void rewrite_manifest(const std::function<void(Value&)>& edit, const t::ManualUpdateScenario& s = {}) const {
    Value m = t::manual_update_manifest(s, files.artifact_sha256);
    edit(m);
    t::write_file(files.manifest, json::write_compact(m));
  }
  // Works like rewrite_manifest for the installed record, keeping the recorded executable digest
  // so that the edit is the intended difference.
  void rewrite_record(const std::function<void(Value&)>& edit, const t::ManualUpdateScenario& s = {}) const {
    Value r = t::installed_product_record(s, files.executable_sha256, "");
    edit(r);
    t::write_file(files.installed_record, json::write_compact(r));
  }
};

// Finds a member or inserts it with a default Value, so a case can set a key whether or not the
// fixture wrote it. The reference points into v and is meant to be assigned at once.
Value& at(Value& v, std::string_view key) {
  auto& o = v.as_object();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

TEST(ManualUpdateVerification, HigherReleaseIsVerifiedForExplicitInstall) {
  Scene scene;
  auto receipt = scene.run();
  ASSERT_TRUE(receipt) << receipt.error().message;
  // Compares the whole receipt, so field order and compact spelling are part of what is fixed
  // here, not just the values.
  EXPECT_EQ(*receipt, R"({"contract":"quillmarsh.desktop.manual-product-update-receipt.v1","protocolVersion":1,)"
                      R"("productId":"com.tarnwick.desktop.quillmarsh","releaseSequence":11,"artifactSha256":")" +
                          scene.files.artifact_sha256 + R"(","executableSha256":")" + scene.files.executable_sha256 +
                          R"(","state":"verified_for_explicit_install"})");
}

TEST(ManualUpdateVerification, SameRelease) {
  // The release sequence equals the manifest's 11 and the recorded source matches the artifact,
  // which is a success with its own state, not an error.
  Scene same({.installed_sequence = 11, .installed_source = "same"});
  auto receipt = same.run();
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_NE(receipt->find("\"state\":\"already_installed\""), std::string::npos);
  // Sixty-four "c" characters form a well-shaped digest that belongs to other bytes, so the
  // comparison fails and not the format check.
  Scene other({.installed_sequence = 11, .installed_source = std::string(64, 'c')});
  EXPECT_EQ(other.failure(), "equal manual product release sequence has different artifact bytes");
  // With installed_source left at its default the answer is the same refusal: an equal sequence
  // alone does not prove that the same artifact is installed.
  Scene none({.installed_sequence = 11});
  EXPECT_EQ(none.failure(), "equal manual product release sequence has different artifact bytes");
}

TEST(ManualUpdateVerification, Refusals) {
  // Pairs the exact error text with a function that damages an otherwise valid Scene.
  struct Case {
    const char* expected;
    std::function<void(const Scene&)> bend;
  };
  // Most cases break one thing. Some values show the order of checks: an artifactBytes of
  // 8000000001 also differs from the real file size, yet the field error is reported, so manifest
  // fields are judged before the file is measured. For the manifest file, 65536 spaces pass the
  // size check and fail in parsing, while 65537 bytes or none fail on size.
  const std::vector<Case> cases = {
      {"manual product downgrade is forbidden",
       [](const Scene& s) { s.rewrite_record([](Value& r) { at(r, "releaseSequence") = Value(std::uint64_t{12}); }); }},
      {"manual product update manifest contract is invalid",
       [](const Scene& s) { s.rewrite_manifest([](Value& m) { at(m, "protocolVersion") = Value(std::uint64_t{2}); }); }},
      {"manual product update targets a different product installation",
       [](const Scene& s) { s.rewrite_manifest([](Value& m) { at(m, "platform") = "ubuntu"; }); }},
      {"manual product update targets a different product installation",
       [](const Scene& s) { s.rewrite_manifest([](Value& m) { at(m, "productId") = "com.tarnwick.desktop.other"; }); }},
      {"manual product update manifest fields are invalid",
       [](const Scene& s) { s.rewrite_manifest([](Value& m) { at(m, "releaseVersion") = "v1.2"; }); }},
      {"manual product update manifest fields are invalid",
       [](const Scene& s) { s.rewrite_manifest([](Value& m) { at(m, "artifactFileName") = ".."; }); }},
      {"manual product update manifest fields are invalid",
       [](const Scene& s) { s.rewrite_manifest([](Value& m) { at(m, "artifactBytes") = Value(std::uint64_t{8000000001}); }); }},
      {"manual product update manifest fields are invalid",
       [](const Scene& s) { s.rewrite_manifest([](Value& m) { at(m, "releaseSequence") = Value(std::uint64_t{0}); }); }},
      {"manual product update artifact kind is invalid",
       [](const Scene& s) { s.rewrite_manifest([](Value& m) { at(m, "artifactKind") = "app_archive"; }); }},
      {"manual update artifact SHA-256 is invalid",
       [](const Scene& s) { s.rewrite_manifest([](Value& m) { at(m, "artifactSha256") = std::string(64, 'A'); }); }},
      {"installed product record is invalid or belongs to another installation",
       [](const Scene& s) { s.rewrite_record([](Value& r) { at(r, "productId") = "com.tarnwick.desktop.other"; }); }},
      {"installed product record is invalid or belongs to another installation",
       [](const Scene& s) { s.rewrite_record([](Value& r) { at(r, "installationIdentity") = "-install"; }); }},
      {"installed executable SHA-256 is invalid",
       [](const Scene& s) { s.rewrite_record([](Value& r) { at(r, "executableSha256") = "abc"; }); }},
      {"installed source artifact SHA-256 is invalid",
       [](const Scene& s) { s.rewrite_record([](Value& r) { at(r, "sourceArtifactSha256") = ""; }); }},
      {"installed product executable no longer matches its protected record",
       [](const Scene& s) {
         // Two things are wrong at once, and the expected message names the executable. Checking
         // the artifact first would report it as unavailable instead.
         t::write_file(s.files.executable, "replaced executable");
         fs::remove(s.files.artifact);  // never looked at
       }},
      {"installed product executable is unavailable", [](const Scene& s) { fs::remove(s.files.executable); }},
      {"manual update artifact size does not match its exact manifest",
       [](const Scene& s) { t::write_file(s.files.artifact, t::read_file_text(s.files.artifact) + "x"); }},
      {"manual update artifact digest does not match its exact manifest",
       [](const Scene& s) {
         std::string bytes = t::read_file_text(s.files.artifact);
         // Flipping one bit keeps the length, so the size check passes and the digest comparison
         // is reached. Appending a byte, as in the case above, stops at the size.
         bytes[0] ^= 1;
         t::write_file(s.files.artifact, bytes);
       }},
      {"manual update artifact is unavailable", [](const Scene& s) { fs::remove(s.files.artifact); }},
      {"manual update artifact identity is invalid",
       [](const Scene& s) {
         // The link has the expected name and leads to the correct bytes, so it is refused for
         // being a symbolic link and not for its content.
         fs::rename(s.files.artifact, s.files.artifact.string() + ".real");
         fs::create_symlink(s.files.artifact.string() + ".real", s.files.artifact);
       }},
      {"manual product update manifest identity is invalid",
       [](const Scene& s) {
         fs::rename(s.files.manifest, s.files.manifest.string() + ".real");
         fs::create_symlink(s.files.manifest.string() + ".real", s.files.manifest);
       }},
      {"manual product update manifest size is invalid", [](const Scene& s) { t::write_file(s.files.manifest, ""); }},
      {"manual product update manifest size is invalid",
       [](const Scene& s) { t::write_file(s.files.manifest, std::string(65537, ' ')); }},
      {"manual product update manifest is invalid",
       [](const Scene& s) { t::write_file(s.files.manifest, std::string(65536, ' ')); }},
      {"manual product update manifest is unavailable", [](const Scene& s) { fs::remove(s.files.manifest); }},
      {"installed product record identity is invalid",
       [](const Scene& s) {
         // A directory at the record's path exists but is no regular file, which gives the
         // identity error and not the unavailable one.
         fs::remove(s.files.installed_record);
         fs::create_directory(s.files.installed_record);
       }},
      {"installed product record is invalid",
       [](const Scene& s) { t::write_file(s.files.installed_record, "{\"contract\":1}"); }},
  };
  // Each case gets a new Scene because bend damages the files for good. EXPECT_EQ lets the
  // remaining cases run after a mismatch.
  for (const auto& c : cases) {
    Scene scene;
    c.bend(scene);
    EXPECT_EQ(scene.failure(), c.expected);
  }
}

TEST(ManualUpdateVerification, ArtifactRenamedAfterDownload) {
  Scene scene;
  // The bytes stay untouched; only the name now differs from the manifest's artifactFileName,
  // which is enough for a refusal.
  const fs::path renamed = scene.files.artifact.parent_path() / "setup (1).exe";
  fs::rename(scene.files.artifact, renamed);
  auto r = run_manual_update_verification(scene.files.manifest, renamed, scene.files.installed_record,
                                          scene.files.executable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "manual update artifact filename does not match its exact manifest");
  // The byte 0xFF never occurs in valid UTF-8. This name also differs from the manifest, yet the
  // error is "invalid" and not "does not match", so the name is validated before it is compared.
  const fs::path not_unicode = scene.files.artifact.parent_path() / "setup-\xff.exe";
  // Starts from renamed, because the first rename already moved the file away from its original
  // path.
  fs::rename(renamed, not_unicode);
  r = run_manual_update_verification(scene.files.manifest, not_unicode, scene.files.installed_record,
                                     scene.files.executable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "manual update artifact filename is invalid");
}

TEST(ManualUpdateVerification, HashingStreamsTheFile) {
  t::TempFolder temp;
  t::write_file(temp.path() / "f", "abc");
  // This is the published SHA-256 test value for "abc", in lowercase hex, so the result is checked
  // against the standard and not against the project's own hashing.
  EXPECT_EQ(*sha256_file_hex(temp.path() / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A file that cannot be opened yields an error value and not the digest of empty input.
  EXPECT_EQ(sha256_file_hex(temp.path() / "missing").error().message, "file cannot be opened for hashing");
}

}  // namespace
}  // namespace quillmarsh::update

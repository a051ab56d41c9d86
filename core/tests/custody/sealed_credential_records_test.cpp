/*
 * Checks how sealed credential envelopes and the file and chunk manifests are read from JSON and
 * written back. The records can be read from text or from an already parsed tree, and the tests
 * compare both ways, in object and array form, including the error messages. Inputs are put
 * together from a few shared constants, so a test varies one member at a time. Nothing is
 * encrypted here and no store is involved: the field contents are placeholders of a suitable type.
 */
#include "core/custody/sealed_credential_records.hpp"

#include <gtest/gtest.h>

namespace quillmarsh::custody {
namespace {

// The three constants use different letters, so a generation mistaken for the retired one or for
// the hash fails the comparison.
const std::string kGen(32, 'a');
const std::string kOld(32, 'b');
const std::string kHash(64, 'c');

// retired_member is spliced in before the closing brace, so it is either empty or begins with a
// comma.
std::string file_manifest(std::string_view retired_member) {
  return "{\"contract\":\"f\",\"binding\":\"b\",\"generation\":\"" + kGen + "\",\"totalBytes\":5,\"sha256\":\"" + kHash +
         "\"" + std::string(retired_member) + "}";
}

TEST(SealedCredentialRecords, FileManifestRetiredGenerationIsOptionalAndWrittenOnlyWhenPresent) {
  // Leaving the member out and giving null mean the same, and both are written back without it.
  // Writing null instead would change the text of a manifest that never had the member.
  for (const char* retired : {"", ",\"retiredGeneration\":null"}) {
    auto m = read_windows_credential_file_manifest_from_json_text(file_manifest(retired));
    ASSERT_TRUE(m) << m.error().sentence();
    EXPECT_FALSE(m->retiredGeneration);
    EXPECT_EQ(serialize_windows_credential_file_manifest_json(*m),
              "{\"contract\":\"f\",\"binding\":\"b\",\"generation\":\"" + kGen + "\",\"totalBytes\":5,\"sha256\":\"" +
                  kHash + "\"}");
  }
  auto m = read_windows_credential_file_manifest_from_json_text(file_manifest(",\"retiredGeneration\":\"" + kOld + "\""));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->retiredGeneration, kOld);
  const auto text = serialize_windows_credential_file_manifest_json(*m);
  // The optional member comes last, and the next check makes sure that no whitespace is written.
  EXPECT_TRUE(text.ends_with(",\"retiredGeneration\":\"" + kOld + "\"}")) << text;
  EXPECT_EQ(text.find_first_of(" \t\n"), std::string::npos);
}

TEST(SealedCredentialRecords, ArrayFormsAndTheirLengths) {
  // Five values are enough, because the sixth, the retired generation, is optional. Four or seven
  // are refused.
  const std::string five = "[\"f\",\"b\",\"" + kGen + "\",5,\"" + kHash + "\"]";
  ASSERT_TRUE(read_windows_credential_file_manifest_from_json_text(five));
  EXPECT_FALSE(read_windows_credential_file_manifest_from_json_text("[\"f\",\"b\",\"" + kGen + "\",5]"));
  EXPECT_FALSE(read_windows_credential_file_manifest_from_json_text("[\"f\",\"b\",\"" + kGen + "\",5,\"" + kHash +
                                                                    "\",null,null]"));
  auto short_error = read_windows_credential_file_manifest_from_json_text("[\"f\",\"b\",\"" + kGen + "\",5]");
  // The message speaks of 6 elements, counting the optional one, although 5 are accepted.
  EXPECT_EQ(short_error.error().message, "invalid length 4, expected struct WindowsCredentialFileManifest with 6 elements");

  // The nested retired generation may be an array too, here the generation followed by its chunk
  // count of 2.
  const std::string chunk = "[\"c\",\"b\",\"" + kGen + "\",3,10,\"" + kHash + "\",[\"" + kOld + "\",2]]";
  auto m = read_windows_credential_chunk_manifest_from_json_text(chunk);
  ASSERT_TRUE(m) << m.error().sentence();
  ASSERT_TRUE(m->retiredGeneration);
  EXPECT_EQ(m->retiredGeneration->generation, kOld);
  EXPECT_EQ(m->retiredGeneration->chunkCount, 2u);
  // Strictness holds for the nested record as well: a third array value or, below, an unknown key
  // refuses the whole manifest.
  const std::string three = "[\"c\",\"b\",\"" + kGen + "\",3,10,\"" + kHash + "\",[\"" + kOld + "\",2,1]]";
  EXPECT_FALSE(read_windows_credential_chunk_manifest_from_json_text(three));
  const std::string extra_key = "[\"c\",\"b\",\"" + kGen + "\",3,10,\"" + kHash + "\",{\"generation\":\"" + kOld +
                                "\",\"chunkCount\":2,\"x\":1}]";
  EXPECT_FALSE(read_windows_credential_chunk_manifest_from_json_text(extra_key));
}

TEST(SealedCredentialRecords, ReadThroughTheSharedDescriptorsWithTheirMessages) {
  // An array left open after its six required values; a row either closes it or adds a seventh
  // value first.
  const std::string head = "[\"c\",\"b\",\"" + kGen + "\",3,10,\"" + kHash + "\"";
  // want is the message of the value reader. want_text is filled in just where the text reader
  // words it differently, as for a retired generation with three values: the tree reader can count
  // them, while the text reader stops at input left over.
  const struct {
    std::string text;
    std::string want;  // "" : reads
    std::string want_text = "=";  // "=" : as `want`
  } rows[] = {
      {head + "]", ""},
      {head + ",null]", ""},
      {head + ",[\"" + kOld + "\"]]", "invalid length 1, expected struct WindowsCredentialRetiredGeneration with 2 elements"},
      {head + ",[\"" + kOld + "\",2,1]]", "invalid length 3, expected fewer elements in array", "trailing characters"},
      {head + ",{\"generation\":\"" + kOld + "\",\"chunkCount\":2,\"x\":1}]",
       "unknown field `x`, expected `generation` or `chunkCount`"},
      {head + ",\"" + kOld + "\"]", "invalid type: string \"" + kOld + "\", expected struct WindowsCredentialRetiredGeneration"},
      {"[\"c\",\"b\",\"" + kGen + "\",3,10]", "invalid length 5, expected struct WindowsCredentialChunkManifest with 7 elements"},
      {"{\"contract\":\"c\"}", "missing field `binding`"},
      {"null", "invalid type: null, expected struct WindowsCredentialChunkManifest"},
  };
  for (const auto& row : rows) {
    auto from_text = read_windows_credential_chunk_manifest_from_json_text(row.text);
    // The parse result is dereferenced unchecked, so each row has to be valid JSON even where the
    // record is refused.
    auto from_value = read_windows_credential_chunk_manifest_from_json_value(*json::parse(row.text));
    // Success becomes an empty string, which lets one comparison cover both outcomes.
    EXPECT_EQ(from_text ? std::string() : from_text.error().message, row.want_text == "=" ? row.want : row.want_text)
        << row.text;
    EXPECT_EQ(from_value ? std::string() : from_value.error().message, row.want) << row.text;
  }
}

TEST(SealedCredentialRecords, EnvelopeIsStrict) {
  // Written in field order without spaces, because the serialized text is compared with it.
  const std::string good =
      R"({"contract":"c","binding":"b","algorithm":"a","wrappedKey":"w","nonce":"n","ciphertext":"x"})";
  auto e = read_sealed_credential_envelope_from_json_text(good);
  ASSERT_TRUE(e);
  EXPECT_EQ(serialize_sealed_credential_envelope_json(*e), good);
  // Whitespace after the object is accepted, while the trailing "x" further down is not.
  EXPECT_TRUE(read_sealed_credential_envelope_from_json_text(good + "\n"));
  EXPECT_TRUE(read_sealed_credential_envelope_from_json_text(
      R"({"ciphertext":"x","nonce":"n","wrappedKey":"w","algorithm":"a","binding":"b","contract":"c"})"));

  // In order: an unknown key, a name in the wrong case, null for a required text, a repeated key,
  // a missing key, trailing input and a value that is no object. Index 4, the missing key, is used
  // again below, so the order matters.
  const std::string refused[] = {
      R"({"contract":"c","binding":"b","algorithm":"a","wrappedKey":"w","nonce":"n","ciphertext":"x","more":"m"})",
      R"({"Contract":"c","binding":"b","algorithm":"a","wrappedKey":"w","nonce":"n","ciphertext":"x"})",
      R"({"contract":"c","binding":"b","algorithm":"a","wrappedKey":"w","nonce":null,"ciphertext":"x"})",
      R"({"contract":"c","contract":"c","binding":"b","algorithm":"a","wrappedKey":"w","nonce":"n","ciphertext":"x"})",
      R"({"contract":"c","binding":"b","algorithm":"a","wrappedKey":"w","nonce":"n"})",
      good + "x",
      "\"just a string\"",
  };
  for (const auto& text : refused) EXPECT_FALSE(read_sealed_credential_envelope_from_json_text(text)) << text;
  EXPECT_EQ(read_sealed_credential_envelope_from_json_text("5").error().message,
            "invalid type: integer `5`, expected struct SealedCredentialEnvelope");
  // The expected text has 26 characters and 27 are compared, so anything following it in the
  // message would fail the check.
  EXPECT_EQ(read_sealed_credential_envelope_from_json_text(refused[4]).error().message.substr(0, 27),
            "missing field `ciphertext`");
}

TEST(SealedCredentialRecords, TotalBytesIsAnUnsignedInteger) {
  // 1.0 and 1e3 have whole values but are not written as integers, and that is enough to refuse
  // them.
  for (const char* bad : {"-1", "1.0", "1e3"}) {
    std::string text = file_manifest("");
    // The first "5," in the text is the value of totalBytes. One character is replaced and the
    // comma stays.
    text.replace(text.find("5,"), 1, bad);
    EXPECT_FALSE(read_windows_credential_file_manifest_from_json_text(text)) << bad;
  }
  // The second value is 2^64 - 1, the largest an unsigned 64-bit integer holds.
  for (const char* good : {"0", "18446744073709551615"}) {
    std::string text = file_manifest("");
    text.replace(text.find("5,"), 1, good);
    EXPECT_TRUE(read_windows_credential_file_manifest_from_json_text(text)) << good;
  }
}

TEST(SealedCredentialRecords, ValueFormReadsTheParsedTree) {
  auto value = json::parse(file_manifest(",\"retiredGeneration\":\"" + kOld + "\""));
  ASSERT_TRUE(value);
  auto m = read_windows_credential_file_manifest_from_json_value(*value);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->retiredGeneration, kOld);
  // A one-letter generation reads: this reader looks at types and keys, not at the length of the
  // generation.
  auto retired = read_windows_credential_retired_generation_from_json_value(*json::parse("[\"g\",2]"));
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->chunkCount, 2u);
  // Unlike a manifest's retired generation, chunkCount is not optional.
  EXPECT_FALSE(read_windows_credential_retired_generation_from_json_text("{\"generation\":\"g\"}"));
}

}  // namespace
}  // namespace quillmarsh::custody

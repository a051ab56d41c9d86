// The custody request benchmark's peer of the vault's format, a program of
// its own so that its start is small beside the work it times: the
// benchmark starts it to do nothing ("start") and to do the helper's share
// of the format ("format"), and counts the difference. It links only the
// peers it measures: simdjson's DOM and OpenSSL's codec and cipher.

#include <fcntl.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Base64 by OpenSSL's block decoder, which counts the padding's characters as
// bytes: those are taken off again.
std::size_t evp_decode(const char* text, std::size_t size, std::uint8_t* out) {
  const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text), static_cast<int>(size));
  if (n < 0) return 0;
  std::size_t pad = 0;
  while (pad < 2 && pad < size && text[size - 1 - pad] == '=') ++pad;
  return static_cast<std::size_t>(n) - pad;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::vector<std::uint8_t> hex_bytes(const char* text) {
  const std::string_view hex = text == nullptr ? "" : text;
  if (hex.size() % 2 != 0) std::_Exit(20);
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_digit(hex[2 * i]);
    const int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) std::_Exit(20);
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

// The helper's share of the format, in a process started afresh as the
// helper is: the
// state file read, its envelope parsed, the ciphertext decoded and opened,
// the plaintext parsed; each form in the memory the one before it left
// where it can, so that the peer holds no more than the helper does.
int run_format_peer(std::string_view mode) {
  // The format's time includes OpenSSL's own start (its configuration read,
  // its cipher fetched), which the helper pays once too, as any fresh
  // process that opens the state does.
  if (mode == "start") return 0;
  const std::vector<std::uint8_t> key = hex_bytes(std::getenv("QM_PEER_KEY"));
  const std::vector<std::uint8_t> aad = hex_bytes(std::getenv("QM_PEER_AAD"));
  const char* keys_text = std::getenv("QM_PEER_KEYS");
  const std::size_t keys = keys_text == nullptr ? 0 : std::strtoul(keys_text, nullptr, 10);
  const int fd = ::open(std::getenv("QM_PEER_STATE"), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 2;
  const auto size = static_cast<std::size_t>(st.st_size);
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(size + simdjson::SIMDJSON_PADDING));
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got <= 0) return 3;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  simdjson::dom::parser parser;
  simdjson::dom::element envelope;
  if (parser.parse(buffer, size, false).get(envelope)) return 4;
  std::string_view contract, identity, algorithm, nonce_text, ciphertext;
  if (envelope["contract"].get(contract) || envelope["custodyIdentity"].get(identity) ||
      envelope["algorithm"].get(algorithm) || envelope["nonce"].get(nonce_text) ||
      envelope["ciphertext"].get(ciphertext)) {
    return 5;
  }
  std::uint8_t nonce[24];
  if (nonce_text.size() > 32 || evp_decode(nonce_text.data(), nonce_text.size(), nonce) != 12) return 6;
  // The ciphertext's text lies in the parser's own strings: it is decoded
  // into the file's buffer, and opened where it lies.
  const std::size_t sealed = evp_decode(ciphertext.data(), ciphertext.size(), buffer);
  if (sealed < 16) return 7;
  const std::size_t plain = sealed - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &out, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx, buffer, &out, buffer, static_cast<int>(plain)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, buffer + plain) != 1 ||
      EVP_DecryptFinal_ex(ctx, buffer + out, &out) != 1) {
    return 8;
  }
  EVP_CIPHER_CTX_free(ctx);
  simdjson::dom::element state;
  if (parser.parse(buffer, plain, false).get(state)) return 9;
  simdjson::dom::array records;
  if (state["records"].get(records) || records.size() != keys) return 10;
  std::free(buffer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return argc == 2 ? run_format_peer(argv[1]) : 1; }

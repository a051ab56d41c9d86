/*
 * Sends single HTTP requests through libcurl with bounds on trust, size and time. A request's URL
 * is parsed, checked against the client's own pin or an installed one, and handed to curl with
 * validated headers and certificates, so malformed input ends as a Builder failure before a
 * connection is opened. While curl runs, two callbacks fill one Exchange that lives on the sending
 * call's stack; they can stop the transfer by noting a refusal, which then decides the failure
 * reported. Calls share the installed pins and curl's global start-up, and pins apply only to
 * calls made after they are installed. The origin checks near the end apply the same rules ahead
 * of a call.
 */
#include "core/services/http_client.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/url/url.hpp"

namespace quillmarsh::services {
namespace {

// Connection settings of every call: idle connections are kept at most 90 s
// and TCP keep-alive probes start after 15 s of silence, every 15 s.
constexpr long kConnectionMaxIdleSeconds = 90;
constexpr long kKeepAliveIdleSeconds = 15;
constexpr long kKeepAliveIntervalSeconds = 15;
// The answer's head (status line and headers) is bounded like its body.
constexpr std::size_t kMaxHeaderBytes = 65'536;

// Runs curl's global start-up once, even when several threads make their first call together. The
// outcome is kept: after a failed start-up there is no second try, and each later send ends with
// LibraryUnavailable.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// Header lines may carry a bearer token: cleared before they are freed.
struct CurlListDeleter {
  void operator()(curl_slist* list) const {
    // The text must be wiped before curl_slist_free_all, which frees the strings together with the
    // nodes. curl_slist_append copied each line, so this wipes the list's copy and not the
    // caller's string.
    for (auto* item = list; item != nullptr; item = item->next) secure_clear(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
  }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Changes A to Z and leaves other bytes alone, independent of the locale: "Content-Length" becomes
// "content-length". Header lookup relies on names having passed through here.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A URL as the request will use it: only http and https. The URL kit reads
// it as browsers and the services do, and curl is handed that reading's own
// text, so the origin checked is the origin connected to.
struct ParsedUrl {
  // The origin checks read this one; curl connects by the handle below, which was filled from its
  // text.
  Url url;
  CurlUrl handle;
};

// Gives nothing for text that does not parse, another scheme, a missing or empty host, or a URL
// curl itself will not take. send reports all of these alike as InvalidUrl.
std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  if (!url->host() || url->host()->empty()) return std::nullopt;
  CurlUrl handle(curl_url());
  const std::string href = url->href();
  // curl copies the text into the handle, so the local string may end with this function. Both
  // parsers have to accept the URL before it is used.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, href.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return ParsedUrl{std::move(*url), std::move(handle)};
}

// The installation's pins, set once before the first call and only read after.
struct InstalledPins {
  std::mutex mutex;
  // Kept apart from the list because an empty list may be installed too, and that also settles the
  // pins for the rest of the run.
  bool set = false;
  std::vector<AuthorityPin> pins;
};

InstalledPins& installed_pins() {
  // Allocated once and not destroyed, so a call still running while the program's static objects
  // are torn down finds a valid mutex and list.
  static InstalledPins* pins = new InstalledPins();
  return *pins;
}

// Looks a URL up by its origin text alone and returns a copy, so the lock is released before the
// pin is used. The first match wins if an origin was listed twice.
std::optional<AuthorityPin> installed_pin_for(const Url& url) {
  if (url.scheme() != "https") return std::nullopt;
  auto& installed = installed_pins();
  std::lock_guard lock(installed.mutex);
  const std::string origin = url.origin().ascii_serialization();
  for (const auto& pin : installed.pins) {
    if (pin.origin == origin) return pin;
  }
  return std::nullopt;
}

// The comparison is textual, so the pinned origin must already be in serialized form. A user name,
// password or fragment fails the match even where the origin is equal.
bool pinned_origin_matches(std::string_view pinned_origin, const Url& url) {
  if (url.scheme() != "https" || url.has_credentials() || url.fragment()) return false;
  return url.origin().ascii_serialization() == pinned_origin;
}

// One certificate, DER or PEM, written as PEM for the TLS stack; nothing when
// the bytes hold no certificate.
std::optional<std::string> certificate_pem(const std::vector<std::uint8_t>& bytes) {
  // BIO_new_mem_buf takes its length as an int, hence the upper limit. An empty input is turned
  // away here too.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  X509* certificate = nullptr;
  static constexpr std::string_view kPemStart = "-----BEGIN";
  // PEM is recognised only when the marker stands at the very first byte. Input with other text
  // before it takes the DER branch and fails there.
  if (bytes.size() > kPemStart.size() &&
      std::equal(kPemStart.begin(), kPemStart.end(), reinterpret_cast<const char*>(bytes.data()))) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                 &BIO_free);
    if (in) certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
  } else {
    const unsigned char* cursor = bytes.data();
    certificate = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
    // d2i_X509 moves the cursor past what it read. If it does not stop exactly at the end, bytes
    // follow the certificate and the input is refused: 900 bytes holding an 890-byte certificate
    // give nothing.
    if (certificate != nullptr && cursor != bytes.data() + bytes.size()) {
      X509_free(certificate);
      certificate = nullptr;
    }
  }
  if (certificate == nullptr) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> owned(certificate, &X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), owned.get()) != 1) return std::nullopt;
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text has to be copied out before the BIO
  // is freed on return.
  const long size = BIO_get_mem_data(out.get(), &data);
  if (size <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// The characters HTTP permits in a header name. Blanks, colons and line breaks are not among them,
// so a name cannot end early or begin another line.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The value may be empty, and tabs and bytes from 0x80 up pass; other control characters do not,
// so a value holding CR or LF cannot start a second header. The cast to unsigned matters: where
// char is signed, 0x80 would be negative and count as below 0x20.
bool is_valid_header(const HttpHeader& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char)) return false;
  const auto value = header.value.view();
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

// What the header and body callbacks learn while curl runs.
struct Exchange {
  // Borrowed from send's caller; it has to outlive the transfer, since both callbacks read the
  // byte bound through it.
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::uint16_t head_status = 0;
  // Becomes true at the blank line after a final head, not after an interim one. It decides
  // whether a later failure counts as Request or Body.
  bool head_complete = false;
  std::optional<std::uint64_t> announced_length;
  // Not reset when a new head begins, so interim answers draw on the same 65,536 bytes as the
  // final one.
  std::size_t header_bytes = 0;
  // Set just before a callback returns 0. curl then reports a general write error, and this is
  // what keeps the real reason.
  std::optional<HttpFailureCause> refusal;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// curl calls this once per header line, and the data has no terminating zero, so the length must
// be used. Returning anything other than that length makes curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  exchange.header_bytes += length;
  if (exchange.header_bytes > kMaxHeaderBytes) {
    exchange.refusal = HttpFailureCause::HeadersOverBound;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new head: an interim (1xx) answer's headers are not the answer's.
    exchange.response.headers.clear();
    exchange.announced_length.reset();
    const auto space = line.find(' ');
    unsigned status = 0;
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found" the blank is at index 8, reading starts at 9 and stops at the
      // next blank, giving 404. Text without a number leaves 0, which does not count as a final
      // head.
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    exchange.head_status = static_cast<std::uint16_t>(std::min(status, 999U));
    return length;
  }
  if (trim(line).empty()) {
    // A blank line ends each head. After a 100 the head stays incomplete and the next status line
    // starts over; from 200 up the answer's real head is done and its announced length can be
    // judged.
    if (exchange.head_status >= 200) {
      exchange.head_complete = true;
      // A length equal to the bound is accepted. Without an announced length nothing is decided
      // here, and on_body alone enforces the bound.
      if (exchange.announced_length && *exchange.announced_length > exchange.request->max_response_bytes) {
        exchange.refusal = HttpFailureCause::BodyAnnouncedOverBound;
        return 0;
      }
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  auto name = lower_ascii(trim(line.substr(0, colon)));
  const auto value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    std::uint64_t announced = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
    // An unreadable length is curl's to refuse; one too large to hold is over any bound.
    if (error == std::errc::result_out_of_range) announced = UINT64_MAX;
    if (error == std::errc() || error == std::errc::result_out_of_range) exchange.announced_length = announced;
  }
  // Repeated headers stay separate entries in arrival order, while announced_length keeps the last
  // readable one.
  exchange.response.headers.emplace_back(std::move(name), std::string(value));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // Checked before appending, so the stored body does not pass the bound. With a bound of 100 and
  // 90 bytes held, a chunk of 20 would make 110 and ends the transfer; a chunk of 10 still fits.
  if (exchange.response.body.size() + length > exchange.request->max_response_bytes) {
    exchange.refusal = HttpFailureCause::BodyOverBound;
    return 0;
  }
  exchange.response.body.append({reinterpret_cast<const std::uint8_t*>(data), length});
  return length;
}

// Turns curl's code and what the callbacks saw into one failure. Codes with a clear meaning have a
// fixed kind; time-outs and unlisted codes take theirs from how far the answer had come.
HttpFailure transport_failure(CURLcode code, const Exchange& exchange, const std::string& url) {
  // Must come before the code is looked at, because a refusal by a callback reaches this point as
  // a plain write error and would otherwise end as Unspecified.
  if (exchange.refusal) {
    const auto kind = *exchange.refusal == HttpFailureCause::HeadersOverBound ? HttpFailureKind::Request
                                                                               : HttpFailureKind::Body;
    return HttpFailure(kind, *exchange.refusal, url);
  }
  // Before the answer's head is complete nothing came back: the request
  // failed. After it, the body could not be read.
  const auto phase = exchange.head_complete ? HttpFailureKind::Body : HttpFailureKind::Request;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // The same time-out is a Request failure while the head is awaited and a Body failure once
      // the head was complete.
      return HttpFailure(phase, HttpFailureCause::TimedOut, url);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure(HttpFailureKind::Request, HttpFailureCause::ConnectFailed, url);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpFailure(HttpFailureKind::Request, HttpFailureCause::TlsFailed, url);
    case CURLE_PARTIAL_FILE:
      return HttpFailure(HttpFailureKind::Body, HttpFailureCause::BodyTruncated, url);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailure(HttpFailureKind::Builder, HttpFailureCause::InvalidUrl, url);
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailure(HttpFailureKind::Redirect, HttpFailureCause::Unspecified, url);
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpFailure(HttpFailureKind::Decode, HttpFailureCause::Unspecified, url);
    default:
      return HttpFailure(phase, HttpFailureCause::Unspecified, url);
  }
}

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

// On failure curl returns null and leaves the existing list intact, still owned by the caller's
// pointer. On success it returns the head of the grown list.
bool append_header(CurlList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();
  // The old pointer had to be released first: grown is usually the same head, and resetting over
  // it would free the list just taken.
  list.reset(grown);
  return true;
}

}  // namespace

// Names are stored in lower case and compared exactly, so "Content-Type" finds nothing where
// "content-type" does. Of repeated headers the first is returned, as a view into this response
// that is valid while its headers are unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_case_name) return std::string_view(value);
  }
  return std::nullopt;
}

Result<void, HttpFailure> HttpResponse::require_success() const {
  // Redirects are not followed, so a 302 also ends as a failure here.
  if (is_success()) return {};
  return unexpected(HttpFailure::for_status(status, url));
}

Result<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
  using Kind = HttpFailureKind;
  using Cause = HttpFailureCause;
  const auto& url = request.url;
  if (!curl_ready()) return unexpected(HttpFailure(Kind::Builder, Cause::LibraryUnavailable));

  auto parsed = parse_url(url);
  if (!parsed) return unexpected(HttpFailure(Kind::Builder, Cause::InvalidUrl, url));
  // The client's own pin is checked on each send, so settings built for one target cannot be used
  // to reach another origin.
  if (settings_.pin && !pinned_origin_matches(settings_.pin->origin, parsed->url)) {
    return unexpected(HttpFailure(Kind::Builder, Cause::PinnedOriginMismatch, url));
  }
  // A service the installation pinned is reached as a pinned authority
  // unless the caller already narrowed the trust itself.
  std::optional<AuthorityPin> pin = settings_.pin;
  // A pin or trust anchors set on the client take precedence, and the installed pins are then not
  // consulted.
  if (!pin && settings_.trust_anchors.empty()) {
    pin = installed_pin_for(parsed->url);
    if (pin && !pinned_origin_matches(pin->origin, parsed->url)) {
      return unexpected(HttpFailure(Kind::Builder, Cause::PinnedOriginMismatch, url));
    }
  }

  std::optional<std::string> anchors;
  if (pin) {
    anchors = certificate_pem(pin->certificate);
    // An unreadable certificate ends the call; going on without anchors would fall back to the
    // system's store.
    if (!anchors) return unexpected(HttpFailure(Kind::Builder, Cause::InvalidCertificate, url));
  } else if (!settings_.trust_anchors.empty()) {
    anchors.emplace();
    // The PEM texts are joined into one bundle. A single unreadable entry fails the whole call
    // rather than being skipped.
    for (const auto& certificate : settings_.trust_anchors) {
      auto pem = certificate_pem(certificate);
      if (!pem) return unexpected(HttpFailure(Kind::Builder, Cause::InvalidCertificate, url));
      *anchors += *pem;
    }
  }

  const bool has_body = request.json_body.has_value();
  if (has_body && request.method == HttpMethod::Get) {
    return unexpected(HttpFailure(Kind::Builder, Cause::InvalidRequest, url));
  }
  CurlList headers;
  bool headers_ok = true;
  // curl's own defaults that the services must not see: a form content type
  // on a body-less POST and the 100-continue handshake.
  headers_ok &= append_header(headers, has_body ? "content-type: application/json" : "Content-Type:");
  // A name followed by a colon and nothing else tells curl to leave that header out.
  headers_ok &= append_header(headers, "Expect:");
  if (request.cache_control_no_store) headers_ok &= append_header(headers, "cache-control: no-store");
  for (const auto& header : request.headers) {
    if (!is_valid_header(header)) return unexpected(HttpFailure(Kind::Builder, Cause::InvalidRequest, url));
    SecretString line(header.name);
    // curl reads "name:" with nothing after it as an order to drop the header. The semicolon form
    // is its way to send one with an empty value, so "x-a;" goes out as "x-a:".
    line.append(header.value.empty() ? ";" : ": ");
    line.append(header.value.view());
    headers_ok &= append_header(headers, line.c_str());
  }
  if (!headers_ok) return unexpected(HttpFailure(Kind::Builder, Cause::LibraryUnavailable, url));

  // Declared after the URL handle and the header list, which curl only borrows, so it is cleaned
  // up before they are freed.
  CurlEasy easy(curl_easy_init());
  if (!easy) return unexpected(HttpFailure(Kind::Builder, Cause::LibraryUnavailable, url));
  CURL* h = easy.get();
  Exchange exchange;
  exchange.request = &request;
  exchange.response.url = url;

  CURLcode set = CURLE_OK;
  // Keeps the first error and ignores later results, so one check after all options is enough. A
  // failed option, such as one this curl does not support, stops the call before anything is sent.
  const auto option = [&set](CURLcode code) {
    if (set == CURLE_OK) set = code;
  };
  option(curl_easy_setopt(h, CURLOPT_CURLU, parsed->handle.get()));
  option(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  option(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  option(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // Covers the whole call from name lookup to the last body byte. curl takes 0 as no limit, so the
  // setting has to be positive for the call to be bounded.
  option(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count())));
  option(curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kConnectionMaxIdleSeconds));
  option(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L));
  option(curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds));
  option(curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds));
  option(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  // The value 2 makes the certificate have to name the host, and this holds for pinned calls as
  // well.
  option(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  option(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  option(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  option(curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange));
  option(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  option(curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange));
  if (anchors) {
    // Only these certificates are trusted: neither the built-in bundle nor
    // the system's certificate folder is consulted.
    curl_blob blob{anchors->data(), anchors->size(), CURL_BLOB_COPY};
    // The blob is marked for copying, so curl keeps its own bytes and the local struct may go out
    // of scope here.
    option(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
    option(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  if (pin) {
    // A pinned authority is reached directly, never through a proxy.
    option(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    // The asterisk exempts all hosts, so a proxy named in the environment is not used either.
    option(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  }
  switch (request.method) {
    case HttpMethod::Get:
      option(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
      break;
    case HttpMethod::Post:
    case HttpMethod::Put:
    case HttpMethod::Delete: {
      const std::string_view body = has_body ? std::string_view(*request.json_body) : std::string_view();
      // A POST or PUT without a body still sets a size of 0 and goes out with an empty one. A
      // DELETE without a body skips this, since setting post fields would turn it into a request
      // with a body.
      if (request.method != HttpMethod::Delete || has_body) {
        option(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
        // curl does not copy this data. It points into the caller's request, which stays alive
        // until the transfer is over, and the size set before it spares curl from looking for a
        // terminating zero.
        option(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
      }
      if (request.method != HttpMethod::Post) {
        // Replaces just the method word. A PUT therefore travels through curl's POST handling
        // under another name.
        option(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method)));
      }
      break;
    }
  }
  if (set != CURLE_OK) return unexpected(HttpFailure(Kind::Builder, Cause::LibraryUnavailable, url));

  const CURLcode result = curl_easy_perform(h);
  // Whatever part of the answer had arrived is dropped with the exchange, so callers do not see a
  // partial body.
  if (result != CURLE_OK) return unexpected(transport_failure(result, exchange, url));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // curl reports 0 when it saw no status. The range check also makes the narrowing to 16 bits
  // below lossless.
  if (status < 100 || status > 999) return unexpected(HttpFailure(Kind::Request, Cause::Unspecified, url));
  exchange.response.status = static_cast<std::uint16_t>(status);
  // The move has to be written out: a member of a local object is not moved implicitly, and the
  // body would be copied.
  return std::move(exchange.response);
}

bool install_authority_pins(std::vector<AuthorityPin> pins) {
  for (const auto& pin : pins) {
    auto origin = Url::parse(pin.origin);
    if (!origin || origin->scheme() != "https" || origin->origin().ascii_serialization() != pin.origin ||
        !certificate_pem(pin.certificate)) {
      return false;
    }
  }
  auto& installed = installed_pins();
  std::lock_guard lock(installed.mutex);
  // Installing the same pins again succeeds, but only in the same order and with identical bytes;
  // the same certificate as DER once and PEM the next time counts as different. The size is
  // compared first because std::equal is given no end for the installed list.
  if (installed.set) return installed.pins.size() == pins.size() &&
                            std::equal(pins.begin(), pins.end(), installed.pins.begin(), [](const auto& a, const auto& b) {
                              return a.origin == b.origin && a.certificate == b.certificate;
                            });
  installed.set = true;
  installed.pins = std::move(pins);
  return true;
}

// Called without an argument this gives 15 seconds, while a plainly constructed HttpClientSettings
// has 20.
HttpClientSettings default_http_client_settings(std::chrono::milliseconds total_timeout) {
  HttpClientSettings settings;
  settings.total_timeout = total_timeout;
  return settings;
}

Result<void, CoreError> require_pinned_https_origin(std::string_view pinned_origin, std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || !pinned_origin_matches(pinned_origin, *parsed)) {
    return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  }
  return {};
}

Result<void, CoreError> require_url_at_origin(const Url& base, const Url& target,
                                              const std::optional<AuthorityPin>& pin) {
  const auto refused = [] { return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed)); };
  // The base is used for its origin alone; its own credentials or fragment are not looked at.
  // Without a pin, http is accepted when both URLs share it.
  if (target.has_credentials() || target.fragment() || !base.origin().same_origin(target.origin())) return refused();
  if (pin && (target.scheme() != "https" || target.origin().ascii_serialization() != pin->origin)) {
    return refused();
  }
  return {};
}

Result<HttpClientSettings, CoreError> build_actor_http_client(std::string_view target_url,
                                                              const std::optional<AuthorityPin>& pin) {
  auto settings = default_http_client_settings(kActorClientTimeout);
  // Without a pin the target is not examined here, not even for being a URL; send does that when a
  // request is made.
  if (!pin) return settings;
  if (auto checked = require_pinned_https_origin(pin->origin, target_url); !checked) {
    return unexpected(checked.error());
  }
  // The pin is copied into the settings, so send applies the same origin check again to the URL of
  // each request made with them.
  settings.pin = pin;
  return settings;
}

}  // namespace quillmarsh::services

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"

// Expected values follow the URL Standard's rules (the same behaviour the
// web-platform-tests URL data checks in browsers), worked out by hand from the
// Standard's parser steps and serialisers.

namespace quillmarsh {
namespace {

using std::nullopt;
using namespace std::string_view_literals;

Result<Url, UrlError> parse_with(std::string_view input, std::string_view base) {
  if (base.empty()) return Url::parse(input);
  auto b = Url::parse(base);
  EXPECT_TRUE(b.has_value()) << "base " << base;
  if (!b) return unexpected(b.error());
  return Url::parse(input, *b);
}

struct HrefCase {
  std::string_view input;
  std::string_view base;  // empty: parsed as an absolute URL
  Result<std::string_view, UrlError> href;
  std::string_view origin = {};  // checked when given
};

const HrefCase kHrefCases[] = {
    // Scheme and host case, default ports, the empty special path.
    {"http://example.com/", "", "http://example.com/", "http://example.com"},
    {"HTTP://EXAMPLE.COM/A", "", "http://example.com/A", "http://example.com"},
    {"http://example.com", "", "http://example.com/"},
    {"http://example.com:80/", "", "http://example.com/", "http://example.com"},
    {"https://example.com:443/", "", "https://example.com/", "https://example.com"},
    {"http://example.com:443/", "", "http://example.com:443/", "http://example.com:443"},
    {"https://example.com:0080/", "", "https://example.com:80/", "https://example.com:80"},
    {"http://example.com:000080/", "", "http://example.com/"},
    {"http://example.com:/", "", "http://example.com/"},
    {"http://example.com:65535/", "", "http://example.com:65535/"},
    {"http://example.com:0/", "", "http://example.com:0/"},
    {"http://f:00000000000000000000080/c", "", "http://f/c"},
    {"ws://example.com:80/", "", "ws://example.com/", "ws://example.com"},
    {"wss://example.com:443/", "", "wss://example.com/"},
    {"ftp://example.com:21/", "", "ftp://example.com/"},
    {"quillmarsh://keystead:80/", "", "quillmarsh://keystead:80/", "null"},

    // Blanks and controls at the ends are trimmed, tabs and newlines removed.
    {"  \t http://example.com/a\tb\nc\r  ", "", "http://example.com/abc"},
    {"\x01http://example.com/\x1f", "", "http://example.com/"},
    {"ht\ttp://exa\nmple.com/", "", "http://example.com/"},

    // Dot segments, also percent-encoded.
    {"http://example.com/a/./b/../c", "", "http://example.com/a/c"},
    {"http://example.com/a/%2e/b/%2E%2e/c", "", "http://example.com/a/c"},
    {"http://example.com/a/.%2E/b", "", "http://example.com/b"},
    {"http://example.com/a/%2e./b", "", "http://example.com/b"},
    {"http://example.com/foo/..", "", "http://example.com/"},
    {"http://example.com/foo/.", "", "http://example.com/foo/"},
    {"http://example.com/foo/%2e", "", "http://example.com/foo/"},
    {"http://example.com/../../x", "", "http://example.com/x"},
    {"http://example.com/a/..%2f/b", "", "http://example.com/a/..%2f/b"},
    {"http://example.com/a/.../b", "", "http://example.com/a/.../b"},
    {"http://example.com/a/%2e%2/b", "", "http://example.com/a/%2e%2/b"},
    {"http://example.com/a/./?q", "", "http://example.com/a/?q"},

    // Percent-encoding of the path, query and fragment sets.
    {"http://example.com/a b", "", "http://example.com/a%20b"},
    {"http://example.com/\"<>`{}|^", "", "http://example.com/%22%3C%3E%60%7B%7D|%5E"},
    {"http://example.com/\xc3\xa9", "", "http://example.com/%C3%A9"},
    {"http://example.com/%zz%41%", "", "http://example.com/%zz%41%"},
    {"http://example.com/?a b\"<>'`{}", "", "http://example.com/?a%20b%22%3C%3E%27`{}"},
    {"quillmarsh://h/?a b'", "", "quillmarsh://h/?a%20b'"},
    {"http://example.com/?\xc3\xa9", "", "http://example.com/?%C3%A9"},
    {"http://example.com/#a b\"<>`'{", "", "http://example.com/#a%20b%22%3C%3E%60'{"},
    {"http://example.com/#a#b?c", "", "http://example.com/#a#b?c"},
    {"http://example.com/a?b?c#d", "", "http://example.com/a?b?c#d"},

    // An empty query and an empty fragment survive.
    {"http://example.com/?", "", "http://example.com/?"},
    {"http://example.com/#", "", "http://example.com/#"},
    {"http://example.com/?#", "", "http://example.com/?#"},
    {"http://example.com?", "", "http://example.com/?"},

    // Backslash is a slash in special URLs only.
    {"http:\\\\example.com\\a\\b", "", "http://example.com/a/b"},
    {"https:/\\example.com/", "", "https://example.com/"},
    {"http:example.com/", "", "http://example.com/"},
    {"http:///example.com/", "", "http://example.com/"},
    {"quillmarsh:/a\\b", "", "quillmarsh:/a\\b"},

    // User information.
    {"http://user:pa ss@example.com/", "", "http://user:pa%20ss@example.com/"},
    {"http://a@b@example.com/", "", "http://a%40b@example.com/"},
    {"http://a:b:c@example.com/", "", "http://a:b%3Ac@example.com/"},
    {"http://:@example.com/", "", "http://example.com/"},
    {"http://user:@example.com/", "", "http://user@example.com/"},
    {"http://:pass@example.com/", "", "http://:pass@example.com/"},
    {"http://u;=[]^|@example.com/", "", "http://u%3B%3D%5B%5D%5E%7C@example.com/"},
    {"https://user:pw@example.com:8443/", "", "https://user:pw@example.com:8443/", "https://example.com:8443"},
    {"http://&a:foo(b]c@d:2/", "", "http://&a:foo(b%5Dc@d:2/", "http://d:2"},
    {"http://::@c@d:2", "", "http://:%3A%40c@d:2/"},
    {"http://foo.com/\\@", "", "http://foo.com//@"},
    {"http::@c:29", "http://example.org/foo/bar", "http://example.org/foo/:@c:29"},
    {"non-special://:@test/x", "", "non-special://test/x"},

    // IPv4: decimal, hexadecimal, octal and shortened forms.
    {"http://192.168.0.1/", "", "http://192.168.0.1/"},
    {"http://0x7f.1/", "", "http://127.0.0.1/"},
    {"http://127.1/", "", "http://127.0.0.1/"},
    {"http://2130706433/", "", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "", "http://127.0.0.1/"},
    {"http://0xffffffff/", "", "http://255.255.255.255/"},
    {"http://1.2.3.4./", "", "http://1.2.3.4/"},
    {"http://0x/", "", "http://0.0.0.0/"},
    {"http://09.example/", "", "http://09.example/"},
    {"http://example.com./", "", "http://example.com./"},
    {"http://EX%41mple.COM/", "", "http://example.com/"},
    {"http://127.0.0.1:8080/", "", "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
    {"quillmarsh://1.2/", "", "quillmarsh://1.2/"},

    // IPv6, serialised compressed and lower-case.
    {"http://[::1]/", "", "http://[::1]/", "http://[::1]"},
    {"http://[0:0:0:0:0:0:0:1]:3000/", "", "http://[::1]:3000/", "http://[::1]:3000"},
    {"http://[1:0:0:2::3:0]/", "", "http://[1::2:0:0:3:0]/"},
    {"http://[0:0:1:0:0:0:0:0]/", "", "http://[0:0:1::]/"},
    {"http://[1:2:0:0:5:0:0:8]/", "", "http://[1:2::5:0:0:8]/"},
    {"http://[1:0:2:3:4:5:6:7]/", "", "http://[1:0:2:3:4:5:6:7]/"},
    {"http://[::]/", "", "http://[::]/"},
    {"http://[::127.0.0.1]/", "", "http://[::7f00:1]/"},
    {"http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
    {"http://[ABCD:EF01::]/", "", "http://[abcd:ef01::]/"},
    {"quillmarsh://[0::1]/x", "", "quillmarsh://[::1]/x"},

    // Hosts of non-special URLs are opaque: case kept, percent-escapes kept,
    // controls encoded; an empty host is allowed.
    {"quillmarsh://KeySTEAD/requests/a", "", "quillmarsh://KeySTEAD/requests/a", "null"},
    {"quillmarsh://a%20b/", "", "quillmarsh://a%20b/"},
    {"quillmarsh://a\x7f" "b/", "", "quillmarsh://a%7Fb/"},
    {"quillmarsh://", "", "quillmarsh://"},
    {"quillmarsh:///x", "", "quillmarsh:///x"},
    {"QuillMarsh://keystead", "", "quillmarsh://keystead"},
    {"a1+-.://x", "", "a1+-.://x"},

    // The links the program receives.
    {"quillmarsh://keystead/requests/req_123", "", "quillmarsh://keystead/requests/req_123", "null"},
    {"quillmarsh://web-signin/nws_abc", "", "quillmarsh://web-signin/nws_abc"},
    {"quillmarsh://web-signin//nws_abc", "", "quillmarsh://web-signin//nws_abc"},
    {"quillmarsh://keystead-align?sessionId=a&nonce=b", "", "quillmarsh://keystead-align?sessionId=a&nonce=b"},
    {"quillmarsh://keystead/requests/../x", "", "quillmarsh://keystead/x"},

    // Opaque paths.
    {"mailto:Someone@Example.com", "", "mailto:Someone@Example.com", "null"},
    {"quillmarsh:keystead", "", "quillmarsh:keystead", "null"},
    {"data:text/plain,a b", "", "data:text/plain,a b"},
    {"sc:a b ?q", "", "sc:a b%20?q"},
    {"sc:\x01x\xc3\xa9", "", "sc:%01x%C3%A9"},
    {"javascript:alert(1)", "", "javascript:alert(1)"},
    // A path that starts "//" without a host keeps "/." so it reads back.
    {"web+demo:/.//not-a-host/", "", "web+demo:/.//not-a-host/"},
    {"non-special:/..//p", "", "non-special:/.//p"},
    {"quillmarsh:/a/../../b", "", "quillmarsh:/b"},

    // Origins.
    {"blob:https://a.example:444/uuid", "", "blob:https://a.example:444/uuid", "https://a.example:444"},
    {"blob:quillmarsh://x/", "", "blob:quillmarsh://x/", "null"},
    {"file:///tmp/x", "", "file:///tmp/x", "null"},

    // file URLs.
    {"file:///C:/a/../..", "", "file:///C:/"},
    {"file://localhost/x", "", "file:///x"},
    {"file://LOCALHOST/x", "", "file:///x"},
    {"file://Example.com/x", "", "file://example.com/x"},
    {"file://example.net/C:/", "", "file://example.net/C:/"},
    {"file:///C|/a", "", "file:///C:/a"},
    {"file:/C|/a/../../..", "", "file:///C:/"},
    {"file:", "", "file:///"},
    {"file://C|/x", "", "file:///C:/x"},
    {"file:c:\\foo\\bar.html", "file:///tmp/mock/path", "file:///c:/foo/bar.html"},
    {"/C|/x", "file:///a", "file:///C:/x"},
    {"x", "file:///C:/a/b", "file:///C:/a/x"},
    {"..", "file:///C:/", "file:///C:/"},

    // Relative references against a hierarchical base.
    {"d", "http://example.com/a/b/c?q#f", "http://example.com/a/b/d"},
    {"./d", "http://example.com/a/b/c?q#f", "http://example.com/a/b/d"},
    {"../d", "http://example.com/a/b/c?q#f", "http://example.com/a/d"},
    {"../../../../d", "http://example.com/a/b/c?q#f", "http://example.com/d"},
    {".", "http://example.com/a/b/c?q#f", "http://example.com/a/b/"},
    {"..", "http://example.com/a/b/c?q#f", "http://example.com/a/"},
    {"/d", "http://example.com/a/b/c?q#f", "http://example.com/d"},
    {"/%2e%2E/d", "http://example.com/a/b/c?q#f", "http://example.com/d"},
    {"//other.org/x", "http://example.com/a/b/c?q#f", "http://other.org/x"},
    {"\\\\server\\x", "http://example.com/a/b/c?q#f", "http://server/x"},
    {"?y", "http://example.com/a/b/c?q#f", "http://example.com/a/b/c?y"},
    {"?", "http://example.com/a/b/c?q#f", "http://example.com/a/b/c?"},
    {"#g", "http://example.com/a/b/c?q#f", "http://example.com/a/b/c?q#g"},
    {"#", "http://example.com/a/b/c?q#f", "http://example.com/a/b/c?q#"},
    {"", "http://example.com/a/b/c?q#f", "http://example.com/a/b/c?q"},
    {"  d e  ", "http://example.com/a/b/c?q#f", "http://example.com/a/b/d%20e"},
    {"http:d", "http://example.com/a/b/c?q#f", "http://example.com/a/b/d"},
    {"http:/d", "http://example.com/a/b/c?q#f", "http://example.com/d"},
    {"http://d", "http://example.com/a/b/c?q#f", "http://d/"},
    {"https:d", "http://example.com/a/b/c?q#f", "https://d/"},
    {"quillmarsh:d", "http://example.com/a/b/c?q#f", "quillmarsh:d"},
    {"/x", "https://user:pw@example.com:8443/a", "https://user:pw@example.com:8443/x"},
    // The placeholder base that request paths are checked against.
    {"/actor/x", "https://actor.invalid", "https://actor.invalid/actor/x"},
    {"/actor/a/../b", "https://actor.invalid", "https://actor.invalid/actor/b"},
    {"/actor/%2e%2e/b", "https://actor.invalid", "https://actor.invalid/b"},
    {"/actor/a b", "https://actor.invalid", "https://actor.invalid/actor/a%20b"},
    {"/actor/x?y=1&z", "https://actor.invalid", "https://actor.invalid/actor/x?y=1&z"},
    {"/actor/%41", "https://actor.invalid", "https://actor.invalid/actor/%41"},
    // A callback request target against the redirect address.
    {"/quillmarsh-userauth/callback?code=c&state=s", "http://localhost:49152/quillmarsh-userauth/callback",
     "http://localhost:49152/quillmarsh-userauth/callback?code=c&state=s", "http://localhost:49152"},
    {"http://127.0.0.1:49152/cb", "http://localhost:49152/quillmarsh-userauth/callback",
     "http://127.0.0.1:49152/cb", "http://127.0.0.1:49152"},
    // Non-special bases.
    {"b", "quillmarsh://keystead/requests/a", "quillmarsh://keystead/requests/b"},
    {"../x", "quillmarsh://keystead/requests/a", "quillmarsh://keystead/x"},
    {"//web-signin/y", "quillmarsh://keystead/requests/a", "quillmarsh://web-signin/y"},
    {"#f", "mailto:x?q", "mailto:x?q#f"},

    // Failures: no base, or a base that cannot hold relative references.
    {"example.com/", "", unexpected(UrlError::RelativeUrlWithoutBase)},
    {"//example.com/", "", unexpected(UrlError::RelativeUrlWithoutBase)},
    {"1http://x/", "", unexpected(UrlError::RelativeUrlWithoutBase)},
    {"://x", "", unexpected(UrlError::RelativeUrlWithoutBase)},
    {"", "", unexpected(UrlError::RelativeUrlWithoutBase)},
    {"y", "mailto:x", unexpected(UrlError::RelativeUrlWithOpaqueBase)},
    {"?q", "quillmarsh:keystead", unexpected(UrlError::RelativeUrlWithOpaqueBase)},
    // Ports.
    {"http://example.com:65536/", "", unexpected(UrlError::InvalidPort)},
    {"http://example.com:99999999999999999999/", "", unexpected(UrlError::InvalidPort)},
    {"http://example.com:8a/", "", unexpected(UrlError::InvalidPort)},
    {"http://example.com:-1/", "", unexpected(UrlError::InvalidPort)},
    {"http://example.com:80:80/", "", unexpected(UrlError::InvalidPort)},
    {"quillmarsh://keystead:x/", "", unexpected(UrlError::InvalidPort)},
    // Empty hosts of special URLs.
    {"http://", "", unexpected(UrlError::EmptyHost)},
    {"http:", "", unexpected(UrlError::EmptyHost)},
    {"https:///", "", unexpected(UrlError::EmptyHost)},
    {"http://?x", "", unexpected(UrlError::EmptyHost)},
    {"http://#x", "", unexpected(UrlError::EmptyHost)},
    {"https://:443/", "", unexpected(UrlError::EmptyHost)},
    {"http://user@/", "", unexpected(UrlError::EmptyHost)},
    {"http://@/", "", unexpected(UrlError::EmptyHost)},
    {"quillmarsh://:80/", "", unexpected(UrlError::EmptyHost)},
    {"quillmarsh://user@", "", unexpected(UrlError::EmptyHost)},
    // Forbidden host code points.
    {"http://a<b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"http://a b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"http://a%20b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"http://a%25b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"http://a^b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"http://a|b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"http://a\x7f" "b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"http://a%00b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"http://ex%2Fample/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"quillmarsh://a b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"quillmarsh://a<b/", "", unexpected(UrlError::InvalidDomainCharacter)},
    {"quillmarsh://keystead\\requests", "", unexpected(UrlError::InvalidDomainCharacter)},
    // Internationalised domain names go to their Punycode form; a Punycode
    // label is checked, not taken on trust.
    {"http://\xc3\xb1.example/", "", "http://xn--ida.example/"},
    {"http://%C3%B1.example/", "", "http://xn--ida.example/"},
    {"http://xn--nxasmq6b.example/", "", "http://xn--nxasmq6b.example/"},
    {"https://XN--IDA.example/", "", "https://xn--ida.example/", "https://xn--ida.example"},
    {"http://a.XN--b/", "", unexpected(UrlError::InternationalDomainName)},
    {"http://%C3.example/", "", unexpected(UrlError::InternationalDomainName)},  // not UTF-8 once decoded
    // Malformed IPv4 (a host that ends in a number must be an address).
    {"http://192.168.0.257/", "", unexpected(UrlError::InvalidIpv4Address)},
    {"http://256.0.0.1/", "", unexpected(UrlError::InvalidIpv4Address)},
    {"http://1.2.3.4.5/", "", unexpected(UrlError::InvalidIpv4Address)},
    {"http://4294967296/", "", unexpected(UrlError::InvalidIpv4Address)},
    {"http://1.2.3.09/", "", unexpected(UrlError::InvalidIpv4Address)},
    {"http://example.09/", "", unexpected(UrlError::InvalidIpv4Address)},
    {"http://0x100.1/", "", unexpected(UrlError::InvalidIpv4Address)},
    {"http://1..2/", "", unexpected(UrlError::InvalidIpv4Address)},
    // Malformed IPv6.
    {"http://[::1/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[1:2:3:4:5:6:7:8:9]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[1:2:3:4:5:6:7]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[::1::2]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[:1]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[1:]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[12345::]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[g::]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[::1.2.3.]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[::1.2.3.4.5]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[::01.2.3.4]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[::256.0.0.1]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "", unexpected(UrlError::InvalidIpv6Address)},
    {"quillmarsh://[::1/", "", unexpected(UrlError::InvalidIpv6Address)},
    // Text that is not UTF-8.
    {"http://example.com/\xff", "", unexpected(UrlError::InvalidUtf8)},
    {"http://example.com/\xc0\xaf", "", unexpected(UrlError::InvalidUtf8)},
    {"http://example.com/\xed\xa0\x80", "", unexpected(UrlError::InvalidUtf8)},
};

// Host cases of the web-platform-tests URL suite (urltestdata.json and
// toascii.json), run through the parser as the suite does.
const HrefCase kWptIdnaCases[] = {
    {"https://fa\xc3\x9f.ExAmPlE/", "", "https://xn--fa-hia.example/"},
    {"http://\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd", "http://other.com/", "http://xn--6qqa088eba/"},
    {"http://\xef\xbc\xa7\xef\xbc\xaf.com", "http://other.com/", "http://go.com/"},
    {"http://www.foo\xe3\x80\x82" "bar.com", "http://other.com/", "http://www.foo.bar.com/"},
    {"http://\xef\xb7\x90zyx.com", "http://other.com/", unexpected(UrlError::InternationalDomainName)},
    {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com", "http://other.com/", unexpected(UrlError::InvalidDomainCharacter)},
    {"http://a.b.c.xn--pokxncvks", "", unexpected(UrlError::InternationalDomainName)},
    {"http://10.0.0.xn--pokxncvks", "", unexpected(UrlError::InternationalDomainName)},
    // toascii.json, as hosts.
    {"https://xn--zca.xn--zca/", "", "https://xn--zca.xn--zca/"},
    {"https://xn--zca.\xc3\x9f/", "", "https://xn--zca.xn--zca/"},
    {"https://ab--c/", "", "https://ab--c/"},
    {"https://-x/", "", "https://-x/"},
    {"https://x-.xn--zca/", "", "https://x-.xn--zca/"},
    {"https://-x.xn--zca/", "", "https://-x.xn--zca/"},
    {"https://x..xn--zca/", "", "https://x..xn--zca/"},
    {"https://aa--/", "", "https://aa--/"},
    {"https://xn--/", "", unexpected(UrlError::InternationalDomainName)},
    {"https://xn--a/", "", unexpected(UrlError::InternationalDomainName)},
    {"https://xn--a.\xc3\x9f/", "", unexpected(UrlError::InternationalDomainName)},
    {"https://xn--te\xc5\xa1la/", "", unexpected(UrlError::InternationalDomainName)},
    {"https://xn--ls8h=/", "", unexpected(UrlError::InternationalDomainName)},
    {"https://\xc2\xad/", "", unexpected(UrlError::EmptyHost)},
};

void check_href_case(const HrefCase& c) {
  SCOPED_TRACE(testing::Message() << "input <" << c.input << "> base <" << c.base << ">");
  auto url = parse_with(c.input, c.base);
  if (!c.href) {
    ASSERT_FALSE(url.has_value()) << "parsed as " << url->href();
    EXPECT_EQ(url.error(), c.href.error()) << sentence(url.error());
    return;
  }
  ASSERT_TRUE(url.has_value()) << sentence(url.error());
  EXPECT_EQ(url->href(), *c.href);
  if (!c.origin.empty()) {
    EXPECT_EQ(url->origin().ascii_serialization(), c.origin);
  }
  // Serialising is idempotent: the href parses back to itself.
  auto again = Url::parse(url->href());
  ASSERT_TRUE(again.has_value()) << sentence(again.error());
  EXPECT_EQ(again->href(), url->href());
}

TEST(Url, ParsesAndSerialisesAsTheStandardDoes) {
  for (const auto& c : kHrefCases) check_href_case(c);
}

TEST(Url, InternationalHostsFollowTheWebPlatformTests) {
  for (const auto& c : kWptIdnaCases) check_href_case(c);
}

struct PartsCase {
  std::string_view input;
  std::string_view scheme;
  std::string_view username;
  std::string_view password;
  std::optional<std::string_view> host;
  std::optional<HostKind> host_kind;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

const PartsCase kPartsCases[] = {
    {"https://u:p@Example.COM:8443/a/b?c=d#e", "https", "u", "p", "example.com", HostKind::Domain, 8443, "/a/b",
     "c=d", "e"},
    {"http://example.com:80", "http", "", "", "example.com", HostKind::Domain, nullopt, "/", nullopt, nullopt},
    {"http://example.com/?#", "http", "", "", "example.com", HostKind::Domain, nullopt, "/", "", ""},
    {"http://127.0.0.1:3000/", "http", "", "", "127.0.0.1", HostKind::Ipv4, 3000, "/", nullopt, nullopt},
    {"http://[::1]/", "http", "", "", "[::1]", HostKind::Ipv6, nullopt, "/", nullopt, nullopt},
    {"quillmarsh://keystead/requests/req_1", "quillmarsh", "", "", "keystead", HostKind::Opaque, nullopt,
     "/requests/req_1", nullopt, nullopt},
    {"quillmarsh://web-signin/nws_abc", "quillmarsh", "", "", "web-signin", HostKind::Opaque, nullopt, "/nws_abc",
     nullopt, nullopt},
    {"quillmarsh://keystead", "quillmarsh", "", "", "keystead", HostKind::Opaque, nullopt, "", nullopt, nullopt},
    {"quillmarsh://keystead-align?", "quillmarsh", "", "", "keystead-align", HostKind::Opaque, nullopt, "", "",
     nullopt},
    {"quillmarsh://u@keystead:7/", "quillmarsh", "u", "", "keystead", HostKind::Opaque, 7, "/", nullopt, nullopt},
    {"quillmarsh://", "quillmarsh", "", "", "", HostKind::Empty, nullopt, "", nullopt, nullopt},
    {"quillmarsh:keystead", "quillmarsh", "", "", nullopt, nullopt, nullopt, "keystead", nullopt, nullopt},
    {"mailto:a@b?subject=x#y", "mailto", "", "", nullopt, nullopt, nullopt, "a@b", "subject=x", "y"},
    {"file:///C:/x", "file", "", "", "", HostKind::Empty, nullopt, "/C:/x", nullopt, nullopt},
};

TEST(Url, SeparatesTheComponents) {
  for (const auto& c : kPartsCases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << sentence(url.error());
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->username(), c.username);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->host_kind(), c.host_kind);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
}

TEST(Url, PortOrKnownDefaultFillsInTheSchemeDefault) {
  EXPECT_EQ(Url::parse("https://a.example/")->port_or_known_default(), 443);
  EXPECT_EQ(Url::parse("http://a.example/")->port_or_known_default(), 80);
  EXPECT_EQ(Url::parse("http://a.example:8080/")->port_or_known_default(), 8080);
  EXPECT_EQ(Url::parse("quillmarsh://keystead/")->port_or_known_default(), nullopt);
}

TEST(Url, PathSegmentsSplitTheHierarchicalPath) {
  using Segments = std::vector<std::string_view>;
  EXPECT_EQ(Url::parse("quillmarsh://keystead/requests/req_1")->path_segments(), (Segments{"requests", "req_1"}));
  EXPECT_EQ(Url::parse("quillmarsh://keystead/requests/req_1/")->path_segments(),
            (Segments{"requests", "req_1", ""}));
  EXPECT_EQ(Url::parse("quillmarsh://keystead")->path_segments(), Segments{});
  EXPECT_EQ(Url::parse("https://a.example")->path_segments(), Segments{""});
  EXPECT_EQ(Url::parse("https://a.example//x")->path_segments(), (Segments{"", "x"}));
  EXPECT_EQ(Url::parse("mailto:x")->path_segments(), nullopt);
  EXPECT_TRUE(Url::parse("mailto:x")->has_opaque_path());
  EXPECT_FALSE(Url::parse("quillmarsh://keystead")->has_opaque_path());
}

struct OriginCase {
  std::string_view a;
  std::string_view b;
  bool same;
};

const OriginCase kOriginCases[] = {
    {"https://a.example", "https://A.EXAMPLE:443/x?y#z", true},
    {"https://a.example/", "https://user:pw@a.example/", true},
    {"http://localhost:8080/a", "http://localhost:8080/b", true},
    {"http://[::1]:80/", "http://[0:0::1]/", true},
    {"http://a.example", "https://a.example", false},
    {"http://a.example:81", "http://a.example", false},
    {"http://a.example", "http://b.example", false},
    {"http://127.0.0.1:8080/", "http://localhost:8080/", false},
    {"http://a.example", "ws://a.example", false},
    // Opaque origins are the same origin as nothing, not even themselves.
    {"quillmarsh://keystead", "quillmarsh://keystead", false},
    {"file:///x", "file:///x", false},
    {"blob:https://a.example/1", "https://a.example/", true},
};

TEST(Url, OriginsCompareByTupleAndOpaqueOnesNeverMatch) {
  for (const auto& c : kOriginCases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    auto a = Url::parse(c.a);
    auto b = Url::parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->origin().same_origin(b->origin()), c.same);
    EXPECT_EQ(b->origin().same_origin(a->origin()), c.same);
  }
  const Origin opaque = Origin::opaque();
  EXPECT_FALSE(opaque.same_origin(opaque));
  EXPECT_EQ(opaque.ascii_serialization(), "null");
}

TEST(Url, OriginTupleCarriesSchemeHostAndNonDefaultPort) {
  auto origin = Url::parse("https://user@Example.com:8443/p?q#f")->origin();
  ASSERT_TRUE(origin.is_tuple());
  EXPECT_EQ(origin.scheme(), "https");
  EXPECT_EQ(origin.host(), "example.com");
  EXPECT_EQ(origin.port(), 8443);
  EXPECT_EQ(origin.ascii_serialization(), "https://example.com:8443");
  EXPECT_TRUE(Url::parse("quillmarsh://keystead/requests/x")->origin().is_opaque());
}

TEST(Url, ReplacingQueryAndFragmentEncodesAsTheParserWould) {
  auto url = *Url::parse("https://auth.example/base/?q=1#frag");
  url.set_query(nullopt);
  url.set_fragment(nullopt);
  EXPECT_EQ(url.href(), "https://auth.example/base/");
  url.set_query("a b'#");
  url.set_fragment("x y`");
  EXPECT_EQ(url.href(), "https://auth.example/base/?a%20b%27%23#x%20y%60");
  url.set_query("");
  EXPECT_EQ(url.href(), "https://auth.example/base/?#x%20y%60");

  // An opaque path that ended in a blank before its query stays stable when
  // the query goes.
  auto opaque = *Url::parse("sc:a ?q");
  opaque.set_query(nullopt);
  EXPECT_EQ(opaque.href(), "sc:a%20");
  EXPECT_EQ(Url::parse(opaque.href())->href(), opaque.href());
}

TEST(Url, PathSegmentsAppendEncodedAfterDroppingATrailingSlash) {
  const char* const segments[] = {"api", "auth", "keystead", "native", "requests", "nws_x"};
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://auth.example/", "https://auth.example/api/auth/keystead/native/requests/nws_x"},
      {"https://auth.example", "https://auth.example/api/auth/keystead/native/requests/nws_x"},
      {"https://auth.example/base/", "https://auth.example/base/api/auth/keystead/native/requests/nws_x"},
      {"https://auth.example/base", "https://auth.example/base/api/auth/keystead/native/requests/nws_x"},
  };
  for (const auto& [base, expected] : cases) {
    auto url = *Url::parse(base);
    url.pop_path_if_empty();
    for (const char* s : segments) ASSERT_TRUE(url.push_path_segment(s).has_value());
    EXPECT_EQ(url.href(), expected);
  }

  auto url = *Url::parse("https://a.example/");
  ASSERT_TRUE(url.push_path_segment("a/b%c d?\\").has_value());
  EXPECT_EQ(url.href(), "https://a.example//a%2Fb%25c%20d%3F%5C");
  EXPECT_EQ(Url::parse(url.href())->href(), url.href());
  EXPECT_EQ(url.push_path_segment(".").error(), UrlError::DotSegment);
  EXPECT_EQ(url.push_path_segment("..").error(), UrlError::DotSegment);

  auto opaque = *Url::parse("mailto:x");
  EXPECT_EQ(opaque.push_path_segment("y").error(), UrlError::CannotHavePathSegments);
}

TEST(Url, QueryPairsAppendFormEncodedAfterExistingPairs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://a.example/h", "https://a.example/h?destination=device-enrollment&v=a+b%2C%3A%2F%7E*-._"},
      {"https://a.example/h?", "https://a.example/h?destination=device-enrollment&v=a+b%2C%3A%2F%7E*-._"},
      {"https://a.example/h?x=%41#f",
       "https://a.example/h?x=%41&destination=device-enrollment&v=a+b%2C%3A%2F%7E*-._#f"},
  };
  for (const auto& [base, expected] : cases) {
    auto url = *Url::parse(base);
    url.append_query_pair("destination", "device-enrollment");
    url.append_query_pair("v", "a b,:/~*-._");
    EXPECT_EQ(url.href(), expected);
    EXPECT_EQ(Url::parse(url.href())->href(), expected);
  }
}

TEST(Url, QueryPairsReadFormEncoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Url::parse("http://h/?state=a&code=b&state=c")->query_pairs(),
            (Pairs{{"state", "a"}, {"code", "b"}, {"state", "c"}}));
  EXPECT_EQ(Url::parse("http://h/?a+b=c%20d&&e&=f&g=h=i")->query_pairs(),
            (Pairs{{"a b", "c d"}, {"e", ""}, {"", "f"}, {"g", "h=i"}}));
  EXPECT_EQ(Url::parse("http://h/?%zz=%4")->query_pairs(), (Pairs{{"%zz", "%4"}}));
  EXPECT_EQ(Url::parse("http://h/?")->query_pairs(), Pairs{});
  EXPECT_EQ(Url::parse("http://h/")->query_pairs(), Pairs{});
}

TEST(Url, EveryFailureHasItsSentence) {
  const std::pair<UrlError, std::string_view> cases[] = {
      {UrlError::InvalidUtf8, "URL is not valid UTF-8"},
      {UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
      {UrlError::RelativeUrlWithOpaqueBase, "relative URL with a cannot-be-a-base base"},
      {UrlError::EmptyHost, "empty host"},
      {UrlError::InvalidPort, "invalid port number"},
      {UrlError::InvalidIpv4Address, "invalid IPv4 address"},
      {UrlError::InvalidIpv6Address, "invalid IPv6 address"},
      {UrlError::InvalidDomainCharacter, "invalid domain character"},
      {UrlError::InternationalDomainName, "invalid international domain name"},
      {UrlError::CannotHavePathSegments, "URL cannot have path segments"},
      {UrlError::DotSegment, "path segment would read back as a dot segment"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(sentence(error), text);
}

}  // namespace
}  // namespace quillmarsh

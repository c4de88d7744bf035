// The URL API beyond what the conformance data covers: errors, host kinds, the
// setters, path-segment appending and the form-urlencoded query.
#include "net/url.h"

#include <gtest/gtest.h>
#include "testing/result_matchers.h"

namespace zv::net {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using Kind = UrlParseError::Kind;

// For inputs that are expected to parse. A failure is recorded without ending the test, and the
// default Url returned in its place lets the remaining rows run.
Url parse(std::string_view s) {
  auto r = Url::parse(s);
  EXPECT_THAT(r, IsOk()) << s << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(*r) : Url{};
}

TEST(UrlParse, ErrorsAndTheirTexts) {
  struct Case {
    const char* input;
    Kind kind;
    const char* text;
  };
  // The numeric rows sit at or beyond a limit: 65536 is one more than a 16-bit port holds,
  // 0x100000000 one more than a 32-bit address, and 256 one more than an address byte. Percent
  // escapes in a host are decoded before the check, so "a%25b" fails for its decoded "%".
  const Case cases[] = {
      {"http://", Kind::EmptyHost, "empty host"},
      {"wss://user@/rtc", Kind::EmptyHost, "empty host"},
      {"http://[::1", Kind::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://[1::2::3]/", Kind::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://1.2.3.256/", Kind::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://0x100000000/", Kind::InvalidIpv4Address, "invalid IPv4 address"},
      {"https://h:65536/", Kind::InvalidPort, "invalid port number"},
      {"https://h:99999999999999999999/", Kind::InvalidPort, "invalid port number"},
      {"https://h:8a/", Kind::InvalidPort, "invalid port number"},
      {"https://a b/", Kind::InvalidDomainCharacter, "invalid domain character"},
      {"https://a%25b/", Kind::InvalidDomainCharacter, "invalid domain character"},
      {"https://%ff/", Kind::InvalidDomainCharacter, "invalid domain character"},
      {"https://xn--a.\xc3\x9f/", Kind::IdnaError, "invalid international domain name"},
      {"https://\xe2\x80\x8d.example/", Kind::IdnaError, "invalid international domain name"},
      {"https://%C2%AD/", Kind::IdnaError, "invalid international domain name"},
      {"https://\xef\xbf\xbd.example/", Kind::IdnaError, "invalid international domain name"},
      {"/rtc", Kind::RelativeUrlWithoutBase, "relative URL without a base"},
      {"example.com", Kind::RelativeUrlWithoutBase, "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto r = Url::parse(c.input);
    // The streamed text is evaluated only if the assertion fails, which is when r holds a URL and
    // href() can be called.
    ASSERT_THAT(r, IsErr()) << c.input << " parsed as " << r->href();
    EXPECT_EQ(r.error().kind, c.kind) << c.input;
    EXPECT_EQ(r.error().display(), c.text) << c.input;
  }
  // A mailto URL has an opaque path with no segments to resolve "x" against, so having a base does
  // not help here. The text differs from that of a missing base.
  auto base = parse("mailto:someone@example.com");
  auto r = Url::parse("x", base);
  ASSERT_THAT(r, IsErr());
  EXPECT_EQ(r.error().display(), "relative URL with a base that has an opaque path");
}

TEST(UrlParse, HostsAndPorts) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* host;
    std::optional<uint16_t> port, port_or_default;
  };
  // port is empty when the number equals the scheme's default, while port_or_default still gives
  // it: 443 vanishes for wss but stays for ws. In "0300.0250.1" the first two parts are octal, 192
  // and 168, and the last part fills the remaining two bytes, giving 0.1. Of two equally long zero
  // runs in an IPv6 address the first is shortened. The scheme foo has no default port, and its
  // host is kept as written, "%41" included.
  const Case cases[] = {
      {"WSS://Example.COM:443/", HostKind::Domain, "example.com", std::nullopt, 443},
      {"ws://h:0443", HostKind::Domain, "h", 443, 443},
      {"http://h:80", HostKind::Domain, "h", std::nullopt, 80},
      {"https://0x7f.1:8443", HostKind::Ipv4, "127.0.0.1", 8443, 8443},
      {"http://4294967295/", HostKind::Ipv4, "255.255.255.255", std::nullopt, 80},
      {"http://0300.0250.1/", HostKind::Ipv4, "192.168.0.1", std::nullopt, 80},
      {"wss://[0:0:0:0:0:0:0:1]:7880", HostKind::Ipv6, "[::1]", 7880, 7880},
      {"https://[2001:DB8:0:0:1:0:0:1]/", HostKind::Ipv6, "[2001:db8::1:0:0:1]", std::nullopt, 443},
      {"https://[::ffff:192.168.0.1]/", HostKind::Ipv6, "[::ffff:c0a8:1]", std::nullopt, 443},
      {"wss://\xc3\xa9.Example:7880/", HostKind::Domain, "xn--9ca.example", 7880, 7880},
      {"https://ex%C3%A4mple.org/", HostKind::Domain, "xn--exmple-cua.org", std::nullopt, 443},
      {"https://XN--nxasmq6b.example/", HostKind::Domain, "xn--nxasmq6b.example", std::nullopt, 443},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", HostKind::Ipv4, "127.0.0.1", std::nullopt, 80},
      {"foo://Opaque%41/", HostKind::Opaque, "Opaque%41", std::nullopt, std::nullopt},
      {"file:///etc", HostKind::Empty, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    EXPECT_EQ(u.host_kind(), c.kind) << c.input;
    EXPECT_EQ(u.host(), c.host) << c.input;
    EXPECT_EQ(u.port(), c.port) << c.input;
    EXPECT_EQ(u.port_or_default(), c.port_or_default) << c.input;
  }
  // No host at all is nullopt, unlike the file URL above, whose host is present but empty.
  EXPECT_EQ(parse("mailto:x@y").host(), std::nullopt);
  EXPECT_TRUE(parse("mailto:x@y").has_opaque_path());
}

TEST(UrlParse, PathSegmentsAndComponents) {
  // Covers trimming and path resolution in one input: the outer spaces and the newline go, "."
  // disappears, ".." removes "b", and the space inside the query becomes %20.
  auto u = parse("  https://u:p@h/a/./b/../c/?q=1 2#frag\n");
  EXPECT_EQ(u.href(), "https://u:p@h/a/c/?q=1%202#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "u");
  EXPECT_EQ(u.password(), "p");
  EXPECT_EQ(u.pathname(), "/a/c/");
  // The slash at the end of the path counts as a last, empty segment.
  EXPECT_EQ(std::vector<std::string>(u.path_segments().begin(), u.path_segments().end()),
            (std::vector<std::string>{"a", "c", ""}));
  EXPECT_EQ(u.query(), "q=1%202");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(parse("https://h").pathname(), "/");
  // A bare "?" gives an empty query, no "?" gives none; the setters and the serialization keep the
  // two apart.
  EXPECT_EQ(parse("https://h?").query(), "");
  EXPECT_EQ(parse("https://h").query(), std::nullopt);
}

TEST(UrlSetters, SchemeChanges) {
  struct Case {
    const char* input;
    const char* scheme;
    bool ok;
    const char* href;
  };
  const Case cases[] = {
      {"https://h/x?q", "wss", true, "wss://h/x?q"},
      {"http://h:7880/", "ws", true, "ws://h:7880/"},
      {"wss://h/rtc", "https", true, "https://h/rtc"},
      {"ws://h/rtc", "HTTP", true, "http://h/rtc"},
      {"wss://h:80/", "ws", true, "ws://h/"},        // the new default port disappears
      {"ws://h:443/", "wss", true, "wss://h/"},
      {"https://h:443/", "http", true, "http://h/"},  // 443 was already the default
      {"https://h/", "foo", false, "https://h/"},     // special to non-special
      {"foo://h/", "http", false, "foo://h/"},        // non-special to special
      {"https://u@h/", "file", false, "https://u@h/"},
      {"https://h:81/", "file", false, "https://h:81/"},
      {"file:///x", "http", false, "file:///x"},
      {"https://h/", "", false, "https://h/"},
      {"https://h/", "1ws", false, "https://h/"},
      {"https://h/", "w s", false, "https://h/"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    EXPECT_EQ(u.set_scheme(c.scheme), c.ok) << c.input << " -> " << c.scheme;
    EXPECT_EQ(u.href(), c.href) << c.input << " -> " << c.scheme;
  }
}

TEST(UrlSetters, CredentialsQueryFragmentAndPath) {
  auto u = parse("wss://user:secret@h:443/rtc?access_token=t#x");
  // With both credentials empty the "@" goes too. The ":443" was already dropped by the parser as
  // the default of wss.
  EXPECT_TRUE(u.set_username(""));
  EXPECT_TRUE(u.set_password(""));
  // nullopt removes the component together with its "?" or "#", whereas the empty string further
  // down keeps an empty query.
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "wss://h/rtc");

  // "@" and ":" are encoded, as they would otherwise end the user name or the credentials when the
  // URL is read back.
  EXPECT_TRUE(u.set_username("a b@c"));
  EXPECT_TRUE(u.set_password("p:w"));
  EXPECT_EQ(u.href(), "wss://a%20b%40c:p%3Aw@h/rtc");

  // The two encode sets differ: the query of a special scheme such as wss encodes the apostrophe,
  // the fragment encodes the backtick.
  u.set_query("a b'c");
  u.set_fragment("f g`");
  EXPECT_EQ(u.href(), "wss://a%20b%40c:p%3Aw@h/rtc?a%20b%27c#f%20g%60");
  u.set_query("");
  EXPECT_EQ(u.query(), "");

  // Without a host there is nothing for credentials to belong to, and an opaque path cannot be
  // replaced. File URLs refuse credentials as well.
  auto opaque = parse("mailto:x@y");
  EXPECT_FALSE(opaque.set_username("u"));
  EXPECT_FALSE(opaque.set_password("p"));
  EXPECT_FALSE(opaque.set_pathname("/a"));
  EXPECT_FALSE(parse("file:///x").set_username("u"));

  auto r = parse("wss://h:7880/base/rtc?x=1#f");
  EXPECT_TRUE(r.set_pathname("/settings/regions"));
  EXPECT_EQ(r.href(), "wss://h:7880/settings/regions?x=1#f");
  // The value goes through path parsing: it gains a leading slash and "a/.." cancels out. "?" and
  // "#" are encoded, so a path cannot spill into the query or fragment.
  EXPECT_TRUE(r.set_pathname("a/../b?c#d"));
  EXPECT_EQ(r.pathname(), "/b%3Fc%23d");
  EXPECT_TRUE(r.set_pathname(""));
  EXPECT_EQ(r.pathname(), "/");
}

TEST(UrlSetters, PushPathSegment) {
  struct Case {
    const char* input;
    std::vector<const char*> segments;
    const char* href;
  };
  const Case cases[] = {
      {"https://h", {"rtc"}, "https://h/rtc"},
      {"https://h/", {"rtc", "v1"}, "https://h/rtc/v1"},
      {"https://h/base", {"rtc"}, "https://h/base/rtc"},
      {"https://h/base/", {"rtc"}, "https://h/base//rtc"},  // the empty segment stays
      {"wss://h/rtc?sdk=js", {"validate"}, "wss://h/rtc/validate?sdk=js"},
      {"wss://h/a#f", {"b c", "d/e", "f\\g", "?#%"}, "wss://h/a/b%20c/d%2Fe/f%5Cg/%3F%23%#f"},
      {"foo://h/a", {"x\\y"}, "foo://h/a/x\\y"},
      {"https://h/a", {"\xc3\xa9"}, "https://h/a/%C3%A9"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    for (const char* s : c.segments) EXPECT_TRUE(u.push_path_segment(s)) << c.input << " + " << s;
    EXPECT_EQ(u.href(), c.href) << c.input;
    // The result reads back with the same segments.
    EXPECT_EQ(parse(u.href()).href(), u.href());
  }

  auto u = parse("https://h/a");
  // Dot segments are refused, in percent-encoded form too, because parsing the URL again would
  // resolve them away and change the path.
  for (const char* dot : {".", "..", "%2e", "%2E%2e"}) EXPECT_FALSE(u.push_path_segment(dot)) << dot;
  EXPECT_EQ(u.href(), "https://h/a");
  auto opaque = parse("mailto:x");
  EXPECT_FALSE(opaque.push_path_segment("rtc"));
  EXPECT_EQ(opaque.href(), "mailto:x");
}

TEST(UrlQuery, FormUrlencode) {
  // The fields are std::string and not const char* so that the row with a NUL byte, built with an
  // explicit length of 2, is not cut short.
  struct Case {
    std::string in, out;
  };
  // Letters, digits and "*-._" pass unchanged, a space becomes "+" and every other byte here
  // becomes an uppercase escape. A literal "+" must therefore be escaped, or it would read back as
  // a space.
  const Case cases[] = {
      {"", ""},
      {"azAZ09*-._", "azAZ09*-._"},
      {"a b", "a+b"},
      {"~!'()", "%7E%21%27%28%29"},
      {"&=+%#?/", "%26%3D%2B%25%23%3F%2F"},
      {"CAP_PACKET_TRAILER,CAP_UNUSED", "CAP_PACKET_TRAILER%2CCAP_UNUSED"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F"},
      {"abc==", "abc%3D%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;

  // The "=" is written even when the name or the value is empty, so each pair stays recognizable.
  const std::pair<std::string, std::string> pairs[] = {{"sdk", "js"}, {"a b", ""}, {"", "x=y"}};
  EXPECT_EQ(form_urlencoded_serialize(pairs), "sdk=js&a+b=&=x%3Dy");
  EXPECT_EQ(form_urlencoded_serialize({}), "");
}

TEST(UrlQuery, AppendQueryPair) {
  struct Case {
    const char* input;
    const char* href;
  };
  // The separator depends on the existing query: "?" if there is none, nothing more after a bare
  // "?", and "&" otherwise. Text already in the query is left alone, so "x" gains no "=", and the
  // pairs go in before the fragment.
  const Case cases[] = {
      {"wss://h/rtc", "wss://h/rtc?sdk=js&os_version=1+2"},
      {"wss://h/rtc?", "wss://h/rtc?sdk=js&os_version=1+2"},
      {"wss://h/rtc?token=a", "wss://h/rtc?token=a&sdk=js&os_version=1+2"},
      {"wss://h/rtc?x#frag", "wss://h/rtc?x&sdk=js&os_version=1+2#frag"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    u.append_query_pair("sdk", "js");
    // The second call meets the query left by the first, so it takes the "&" path in every row;
    // its space is form-encoded as "+", not %20.
    u.append_query_pair("os_version", "1 2");
    EXPECT_EQ(u.href(), c.href) << c.input;
  }
}

}  // namespace
}  // namespace zv::net

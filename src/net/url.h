// URL parsing and serialization following the WHATWG URL Standard: the basic URL
// parser for every scheme (special schemes with their hosts, ports and dot segments,
// file URLs, opaque hosts and opaque paths), the serializer, the setters the
// library needs, and the application/x-www-form-urlencoded serializer.
//
// Domains that are not ASCII after percent-decoding are mapped by UTS #46 (the
// Standard's "domain to ASCII"); a domain that cannot be mapped fails with
// UrlParseError::Kind::IdnaError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zv::net {

struct UrlParseError {
  enum class Kind : uint8_t {
    EmptyHost,
    IdnaError,
    InvalidDomainCharacter,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidPort,
    RelativeUrlWithoutBase,
    RelativeUrlWithOpaqueBase,
  };
  Kind kind;

  std::string display() const;
  friend bool operator==(const UrlParseError&, const UrlParseError&) = default;
};

enum class HostKind : uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // Parses `input` (UTF-8; invalid sequences read as U+FFFD) as an absolute URL,
  // or relative to `base` when given.
  static Result<Url, UrlParseError> parse(std::string_view input);
  static Result<Url, UrlParseError> parse(std::string_view input, const Url& base);

  // The serialization ("href").
  std::string href() const;

  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The serialized host ("[::1]" for IPv6), or none for a URL without a host.
  std::optional<std::string_view> host() const;
  std::optional<HostKind> host_kind() const;
  // The port when it is given and not the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  std::optional<uint16_t> port_or_default() const;

  bool has_opaque_path() const { return opaque_path_; }
  // The serialized path: "/a/b", "/" for a special URL's empty path, or the
  // opaque path as written.
  std::string pathname() const;
  // The path's segments (empty for an opaque path).
  std::span<const std::string> path_segments() const { return path_; }
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // Changes the scheme as the protocol setter does: refused (false) for an
  // invalid scheme name, between special and non-special schemes, and to "file"
  // for a URL with credentials or a port. A port equal to the new scheme's
  // default is dropped.
  bool set_scheme(std::string_view scheme);
  // Userinfo setters; false when the URL cannot carry credentials (no host, an
  // empty host, or the file scheme). An empty password removes it.
  bool set_username(std::string_view username);
  bool set_password(std::string_view password);
  // Replaces the path as the pathname setter does; false for an opaque path.
  bool set_pathname(std::string_view path);
  // Sets the query (without its leading "?") or removes it.
  void set_query(std::optional<std::string_view> query);
  // Sets the fragment (without its leading "#") or removes it.
  void set_fragment(std::optional<std::string_view> fragment);

  // Appends one path segment after the existing ones, percent-encoded so that it
  // stays one segment ("/" and, for special URLs, "\" are encoded too). A bare
  // root path ("/") becomes the single segment; an empty last segment (a path
  // ending in "/") is kept in front of the new one. False, with the URL
  // unchanged, for an opaque path or a dot segment ("." or "..").
  bool push_path_segment(std::string_view segment);

  // Appends name=value, form-urlencoded, to the query ("&"-separated after a
  // non-empty query; an absent query becomes one).
  void append_query_pair(std::string_view name, std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;
  struct Host {
    HostKind kind = HostKind::Empty;
    std::string text;  // serialized form
    friend bool operator==(const Host&, const Host&) = default;
  };

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;             // the opaque path, when opaque_path_
  std::vector<std::string> path_;  // segments, otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The URL without user name, password, query and fragment, serialized: the form
// written to logs.
std::string redacted_url(const Url& url);

// The scheme's default port: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: one byte string encoded (space as "+",
// everything but ASCII alphanumerics and "*-._" percent-encoded), and a list of
// name/value pairs joined as name=value with "&".
std::string form_urlencode(std::string_view text);
std::string form_urlencoded_serialize(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace zv::net

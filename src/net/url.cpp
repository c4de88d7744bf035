/*
 * Turns URL text into a normalized Url and back again. Url::parse decodes and trims the input,
 * then UrlParser::run walks it one code point at a time and writes straight into the Url's fields,
 * handing host text to parse_host. Percent-encoding happens on the way in, so href() and the
 * getters only join or return stored pieces. The setters therefore encode with the same sets
 * before storing, and set_pathname reuses the parser from its path-start state. A failed parse
 * returns only the error, not the half-filled Url.
 */
#include "net/url.h"

#include <algorithm>
#include <charconv>

#include <unicode/uidna.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace zv::net {

namespace {

using Kind = UrlParseError::Kind;

// Lies above U+10FFFF, so no code point equals it. The letter, digit and hex tests below are false
// for it, which makes loops stop at the end.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_alnum(char32_t c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char32_t c) {
  if (is_digit(c)) return int(c - '0');
  return int(ascii_lower(c) - 'a' + 10);
}

// --- UTF-8 ------------------------------------------------------------------

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

// --- percent-encoding ---------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// From query on, each set builds on a smaller one, up to form; the fragment and C0-control sets
// stand apart and return early. '%' first enters with component, so text encoded with a smaller
// set keeps the escapes it already has: "%20" stays "%20" and does not become "%2520".
bool in_set(uint8_t b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    default:
      break;
  }
  const bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || b == '\'';
  const bool path = query || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
  if (set == EncodeSet::Path) return path;
  const bool userinfo = path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
                        (b >= '[' && b <= '^') || b == '|';
  if (set == EncodeSet::Userinfo) return userinfo;
  const bool component = userinfo || (b >= '$' && b <= '&') || b == '+' || b == ',';
  if (set == EncodeSet::Component) return component;
  // Form leaves only letters, digits and "*-._" bare, so an '&', '=', '+' or '%' in a name or
  // value cannot be taken for a separator or an escape.
  return component || b == '!' || (b >= '\'' && b <= ')') || b == '~';
}

void append_percent_byte(std::string& out, uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// The set matters only for ASCII. Any other code point is escaped byte by byte as UTF-8: U+00E9
// becomes "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (c < 0x80) {
    if (in_set(uint8_t(c), set))
      append_percent_byte(out, uint8_t(c));
    else
      out += char(c);
    return;
  }
  std::string bytes;
  utf8_append(bytes, c);
  for (char b : bytes) append_percent_byte(out, uint8_t(b));
}

std::string encode(std::u32string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_encoded(out, c, set);
  return out;
}

// Never rejects: a '%' without two hex digits after it is copied as it is. Decoded output is not
// scanned again, so "%2541" gives "%41". The result can hold any bytes, which is why parse_host
// then checks it for valid UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(uint8_t(s[i + 1])) && is_hex(uint8_t(s[i + 2]))) {
      out += char(hex_value(uint8_t(s[i + 1])) * 16 + hex_value(uint8_t(s[i + 2])));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// --- schemes ------------------------------------------------------------------

bool is_special_scheme(std::string_view s) {
  // Compares case-sensitively, so the scheme must already be lowercase. For these schemes the
  // parser reads '\' as '/', and all but file need a non-empty host.
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// --- path helpers ---------------------------------------------------------------

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(uint8_t(s[0])) && s[1] == ':';
}
// Whether in[p..] starts with a Windows drive letter that forms a whole segment.
bool starts_with_windows_drive_letter(std::u32string_view in, size_t p) {
  // Also covers a position at the end of the input. "C|/x" and a bare "C:" match; "C:x" does not,
  // because its segment goes on.
  if (p + 2 > in.size() || !is_windows_drive_letter(in.substr(p, 2))) return false;
  if (p + 2 == in.size()) return true;
  const char32_t c = in[p + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The parser keeps "%2e" as text in the path buffer, so the escaped spellings are compared too and
// "/a/%2E%2E/b" shortens like "/a/../b".
bool is_single_dot(std::u32string_view s) { return s == U"." || equals_ignore_ascii_case<char32_t>(s, U"%2e"); }
bool is_double_dot(std::u32string_view s) {
  return s == U".." || equals_ignore_ascii_case<char32_t>(s, U".%2e") ||
         equals_ignore_ascii_case<char32_t>(s, U"%2e.") || equals_ignore_ascii_case<char32_t>(s, U"%2e%2e");
}

// --- hosts ----------------------------------------------------------------------

bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied after percent-decoding, so a '%' that is still there is an error. Opaque hosts are not
// decoded and use the smaller set, which lets them keep their escapes.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser; nullopt on failure. Values saturate above 2^32, which
// every caller rejects anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    // A lone "0" becomes an empty octal number and still gives 0; "010" gives 8.
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t v = 0;
  for (char ch : s) {
    const auto c = uint8_t(ch);
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    // The cap stops long digit strings from overflowing: v is at most 2^40, so v * 16 + 15 fits in
    // 64 bits.
    v = std::min<uint64_t>(v * radix + d, uint64_t(1) << 40);
  }
  return v;
}

// Returns at least one part, so callers may use `back()`: "" gives one empty part, "1.2." gives
// "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Catches parts such as "09", which parse_ipv4_number refuses because 9 is no octal digit. They
  // still count as numeric, so the host is rejected.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(uint8_t(c)); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, the last filling all the bytes the others leave: "127.1" gives
// 127.0.0.1.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With k parts, the last has 5 - k bytes to fill: the limit is 2^24 for "127.1", 2^8 for four
  // parts and 2^32 for one, which also turns away saturated values.
  if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return uint32_t(ipv4);
}

std::string serialize_ipv4(uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// Takes the text between the brackets. `piece` is the next 16-bit group to fill and `compress` the
// position just after a "::". Groups are written from left to right, and those after the gap are
// moved to the end once the input is used up.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::u32string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const size_t n = in.size();
  auto at = [&](size_t i) { return i < n ? in[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The gap counts as one piece, so "::" stands for at least one zero group and cannot be added
    // to eight written ones.
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal part, so they are read again.
      // The dotted form fills two pieces, hence the limit of six filled before it.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<uint32_t> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const uint32_t d = at(p) - '0';
          // Empty means no digit has been read yet. Once the value is 0, another digit would make
          // a leading zero, as in "01", and fails.
          if (!v4)
            v4 = d;
          else if (*v4 == 0)
            return std::nullopt;
          else
            v4 = *v4 * 10 + d;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: 192 then 168 gives 192 * 256 + 168 = 49320, which is
        // 0xC0A8.
        address[piece] = uint16_t(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by more input, so "1:" fails, while "1::" goes on to the
      // gap branch above.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = uint16_t(value);
    ++piece;
  }
  if (compress) {
    // Moves the groups after the gap to the end, last one first. For "1::2", piece is 3 and
    // compress is 2, so a single swap exchanges address[7] with address[2].
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and starting at length 1 leaves
    // a lone zero written as "0". Without a run, `best` stays 8 and matches no index.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The group before has already written its ':', so one more completes "::"; at index 0 both
      // are needed. 1:0:0:2:0:0:0:3 becomes "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

std::string UrlParseError::display() const {
  switch (kind) {
    case Kind::EmptyHost: return "empty host";
    case Kind::IdnaError: return "invalid international domain name";
    case Kind::InvalidDomainCharacter: return "invalid domain character";
    case Kind::InvalidIpv4Address: return "invalid IPv4 address";
    case Kind::InvalidIpv6Address: return "invalid IPv6 address";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::RelativeUrlWithoutBase: return "relative URL without a base";
    case Kind::RelativeUrlWithOpaqueBase: return "relative URL with a base that has an opaque path";
  }
  return "invalid URL";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// The URL Standard's "domain to ASCII" (not strict) of a percent-decoded UTF-8
// domain. An ASCII domain is only lowercased (its "xn--" labels are kept as they
// are, undecoded); any other goes through UTS #46
// ToASCII with CheckHyphens false, CheckBidi true, CheckJoiners true,
// UseSTD3ASCIIRules false, nontransitional processing and VerifyDnsLength false.
// None on failure, including an empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // ASCII input never reaches ICU and cannot fail here; an empty domain comes back empty, and
  // parse_host tests for that.
  if (std::all_of(domain.begin(), domain.end(), [](char c) { return uint8_t(c) < 0x80; })) {
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  // One converter for the process; ICU's converter is immutable and thread-safe.
  static const UIDNA* const idna = [] {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &ec);
    // The static keeps a failed open as null for the life of the process, so every later non-ASCII
    // domain fails too.
    return U_SUCCESS(ec) ? p : nullptr;
  }();
  if (!idna || domain.size() > size_t(INT32_MAX / 4)) return std::nullopt;
  // ICU has no switches for these checks; the Standard turns them off.
  constexpr uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(std::max<size_t>(64, domain.size() * 2), '\0');
  for (;;) {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                             int32_t(out.size()), &info, &ec);
    // On overflow ICU returns the length it needs, so the buffer grows to exactly that. Requiring
    // `n` to exceed the current size keeps the loop from repeating without progress.
    if (ec == U_BUFFER_OVERFLOW_ERROR && size_t(n) > out.size()) {
      out.resize(size_t(n));
      continue;
    }
    if (U_FAILURE(ec) || (info.errors & ~kNotChecked) != 0 || n == 0) return std::nullopt;
    out.resize(size_t(n));
    return out;
  }
}

}  // namespace

// The basic URL parser's state machine over the input's code points.
class UrlParser {
 public:
  // Query and Fragment dereference optional fields of the Url, so each transition into them must
  // first set that field to an empty string.
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  // `state_override` is either none or PathStart (the pathname setter).
  UrlParser(std::u32string_view input, Url& url, const Url* base, std::optional<State> state_override)
      : in_(input), url_(url), base_(base), override_(state_override) {}

  std::optional<Kind> run();

  using HostResult = Result<Url::Host, UrlParseError>;
  static HostResult parse_host(std::u32string_view input, bool is_opaque);

 private:
  // Reads the scheme stored so far, so it means something only after `scheme_` has been set or
  // copied from the base.
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool remaining_starts_with(ptrdiff_t p, char32_t c) const {
    return p + 1 < ptrdiff_t(in_.size()) && in_[p + 1] == c;
  }
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url_.path_[0]))
      return;
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  // Only a view, so the caller's string has to outlive run().
  std::u32string_view in_;
  Url& url_;
  const Url* base_;
  std::optional<State> override_;
};

// Brackets come first, then opaque hosts, then domains. A domain is decoded, checked as UTF-8 and
// converted to ASCII before the forbidden characters are tested, so the test sees the final form:
// "a%2Fb" is refused because decoding uncovers the '/'.
UrlParser::HostResult UrlParser::parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input[0] == '[') {
    // A lone "[" fails here as well, so `size() - 2` below cannot wrap around.
    if (input.back() != ']') return Err{UrlParseError{Kind::InvalidIpv6Address}};
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return Err{UrlParseError{Kind::InvalidIpv6Address}};
    return Url::Host{HostKind::Ipv6, serialize_ipv6(*a)};
  }
  if (is_opaque) {
    for (char32_t c : input)
      if (is_forbidden_host(c)) return Err{UrlParseError{Kind::InvalidDomainCharacter}};
    std::string text = encode(input, EncodeSet::C0Control);
    return Url::Host{text.empty() ? HostKind::Empty : HostKind::Opaque, std::move(text)};
  }
  std::string decoded = percent_decode(to_utf8(input));
  if (!utf8_valid(decoded)) return Err{UrlParseError{Kind::InvalidDomainCharacter}};
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return Err{UrlParseError{Kind::IdnaError}};
  std::string domain = std::move(*ascii);
  if (domain.empty()) return Err{UrlParseError{Kind::EmptyHost}};
  for (char c : domain)
    if (is_forbidden_domain(uint8_t(c))) return Err{UrlParseError{Kind::InvalidDomainCharacter}};
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return Err{UrlParseError{Kind::InvalidIpv4Address}};
    return Url::Host{HostKind::Ipv4, serialize_ipv4(*v4)};
  }
  return Url::Host{HostKind::Domain, std::move(domain)};
}

// Handles one code point per turn. A state that leaves its code point to the next state does
// `--p`, which the `++p` at the end of the loop cancels; an extra `++p` skips a second one. The
// end of input is a turn of its own with c == kEof, and the loop stops only if p is still at n
// after it, so stepping back there gives the next state its own look at the end.
std::optional<Kind> UrlParser::run() {
  State state = override_ ? *override_ : State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const ptrdiff_t n = ptrdiff_t(in_.size());
  ptrdiff_t p = 0;

  for (;;) {
    const char32_t c = (p >= 0 && p < n) ? in_[p] : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          url_.scheme_ = to_utf8(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // The text is not a scheme after all; the loop's `++p` turns this into 0, and the input
          // is read again from its start.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return Kind::RelativeUrlWithoutBase;
        // Only a fragment can be added to an opaque path: "#x" on "mailto:a" gives "mailto:a#x".
        if (base_->opaque_path_ && c != '#') return Kind::RelativeUrlWithOpaqueBase;
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Must come first: after NoScheme the scheme is still empty, and `special()` reads it
        // next.
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // A relative path drops the base's query and last segment: "c" on "/a/b?q" gives
            // "/a/c". An empty reference keeps both.
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/'))
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // The earlier '@' belonged to the credentials, so it is put back escaped: "a@b@h" ends
          // with username "a%40b" and host "h".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // Only the first ':' splits name from password. The flag outlives this loop, so later
            // ones are encoded into the password.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, cp,
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Kind::EmptyHost;
          // Goes back over the buffered text so that Host reads it again; the loop's `++p` makes
          // up the extra 1.
          p -= ptrdiff_t(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Kind::EmptyHost;
          auto host = parse_host(buffer, !special());
          if (!host) return host.error().kind;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return Kind::EmptyHost;
          auto host = parse_host(buffer, !special());
          if (!host) return host.error().kind;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Tested after each digit, so a long number cannot overflow `port`.
              if (port > 65535) return Kind::InvalidPort;
            }
            if (default_port(url_.scheme_) == port)
              url_.port_.reset();
            else
              url_.port_ = uint16_t(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return Kind::InvalidPort;
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.host_ = Url::Host{HostKind::Empty, ""};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(in_, size_t(p)))
              shorten_path();
            else
              url_.path_.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(in_, size_t(p)) &&
                !base_->path_.empty() && is_normalized_windows_drive_letter(base_->path_[0]))
              url_.path_.push_back(base_->path_[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = Url::Host{HostKind::Empty, ""};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return host.error().kind;
            if (host->kind == HostKind::Domain && host->text == "localhost")
              host = Url::Host{HostKind::Empty, ""};
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!override_ && c == '?') {
          url_.query_ = "";
          state = State::Query;
        } else if (!override_ && c == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        } else if (override_ && !url_.host_) {
          url_.path_.emplace_back();
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        // With an override, '?' and '#' do not end the path; they reach the encoding branch and
        // become "%3F" and "%23".
        if (c == kEof || slash || (!override_ && (c == '?' || c == '#'))) {
          if (is_double_dot(buffer)) {
            shorten_path();
            // A final ".." leaves a trailing slash: "/a/b/.." becomes "/a/" through this empty
            // segment.
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url_.path_.push_back(to_utf8(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          // The encoded form is ASCII, so the buffer stays one code point per byte.
          std::string enc;
          append_encoded(enc, c, EncodeSet::Path);
          buffer.append(enc.begin(), enc.end());
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded so that it survives.
          if (remaining_starts_with(p, '?') || remaining_starts_with(p, '#'))
            url_.opaque_ += "%20";
          else
            url_.opaque_ += ' ';
        } else if (c != kEof) {
          append_encoded(url_.opaque_, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          *url_.query_ += encode(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return std::nullopt;
}

namespace {

bool is_c0_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// Removes them everywhere, not just at the ends, so a URL broken over several lines reads as one.
std::u32string strip_tab_newline(std::u32string s) {
  std::erase_if(s, is_tab_or_newline);
  return s;
}

Result<Url, UrlParseError> parse_impl(std::string_view input, const Url* base) {
  std::u32string s = utf8_decode_lossy(input);
  size_t b = 0, e = s.size();
  while (b < e && is_c0_or_space(s[b])) ++b;
  while (e > b && is_c0_or_space(s[e - 1])) --e;
  s = strip_tab_newline(s.substr(b, e - b));
  Url url;
  if (auto err = UrlParser(s, url, base, std::nullopt).run()) return Err{UrlParseError{*err}};
  return url;
}

}  // namespace

Result<Url, UrlParseError> Url::parse(std::string_view input) { return parse_impl(input, nullptr); }

Result<Url, UrlParseError> Url::parse(std::string_view input, const Url& base) {
  return parse_impl(input, &base);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string_view> Url::host() const {
  if (!host_) return std::nullopt;
  return std::string_view(host_->text);
}

std::optional<HostKind> Url::host_kind() const {
  if (!host_) return std::nullopt;
  return host_->kind;
}

// `port_` is empty both when no port was written and when it equalled the default, so the scheme
// supplies the number.
std::optional<uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

// Joins the stored pieces without encoding anything. With scheme "foo", no host and the segments
// "" and "x", the result is "foo:/.//x", which parses back to the same path.
std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_->text;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  }
  // Keeps a path that starts with an empty segment from reading as a host.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += pathname();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

// A false result leaves the Url unchanged, since all checks run before the assignment. Switching
// between special and other schemes is refused, because their hosts and paths are parsed by
// different rules.
bool Url::set_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(uint8_t(scheme[0]))) return false;
  std::string s;
  for (char ch : scheme) {
    const auto c = uint8_t(ch);
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    s += char(ascii_lower(c));
  }
  if (is_special_scheme(s) != is_special()) return false;
  if ((has_credentials() || port_) && s == "file") return false;
  // A file URL may have an empty host; other special schemes may not.
  if (scheme_ == "file" && host_ && host_->kind == HostKind::Empty) return false;
  scheme_ = std::move(s);
  if (port_ && default_port(scheme_) == port_) port_.reset();
  return true;
}

// '@', ':' and '/' are escaped, so the name cannot run into the rest of the authority: "a@b" is
// stored as "a%40b". Empty text clears the name.
bool Url::set_username(std::string_view username) {
  if (!host_ || host_->kind == HostKind::Empty || scheme_ == "file") return false;
  username_ = encode(utf8_decode_lossy(username), EncodeSet::Userinfo);
  return true;
}

bool Url::set_password(std::string_view password) {
  if (!host_ || host_->kind == HostKind::Empty || scheme_ == "file") return false;
  password_ = encode(utf8_decode_lossy(password), EncodeSet::Userinfo);
  return true;
}

// Runs the parser on this object, so dot segments are resolved and the current scheme decides
// whether '\' is a slash. The old path is cleared first because the parser adds to what is there.
// The query and fragment stay untouched.
bool Url::set_pathname(std::string_view path) {
  if (opaque_path_) return false;
  path_.clear();
  const std::u32string s = strip_tab_newline(utf8_decode_lossy(path));
  // The path-start state cannot fail.
  (void)UrlParser(s, *this, nullptr, UrlParser::State::PathStart).run();
  return true;
}

// Takes the text without its '?'. None removes the query, while empty text leaves a bare '?' in
// href(). A '#' is escaped, as it would otherwise start the fragment.
void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  query_ = encode(strip_tab_newline(utf8_decode_lossy(*query)),
                  is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  fragment_ = encode(strip_tab_newline(utf8_decode_lossy(*fragment)), EncodeSet::Fragment);
}

// Adds a single segment: "a/b" is stored as "a%2Fb", so it cannot split in two. Escapes already in
// the text stay as they are.
bool Url::push_path_segment(std::string_view segment) {
  if (opaque_path_) return false;
  std::string enc;
  for (char32_t c : utf8_decode_lossy(segment)) {
    if (c == '/' || (c == '\\' && is_special()))
      append_percent_byte(enc, uint8_t(c));
    else
      append_encoded(enc, c, EncodeSet::Path);
  }
  const std::u32string as_code_points(enc.begin(), enc.end());
  // Refused before the path is touched, because parsing href() again would resolve such a segment
  // away.
  if (is_single_dot(as_code_points) || is_double_dot(as_code_points)) return false;
  // The path "/" is one empty segment; replacing it gives "/a" where appending would give "//a".
  if (path_.size() == 1 && path_[0].empty())
    path_[0] = std::move(enc);
  else
    path_.push_back(std::move(enc));
  return true;
}

// The '&' is written only after existing text: the first pair gives "a=1", the second "a=1&b=2".
void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query_) query_.emplace();
  if (!query_->empty()) *query_ += '&';
  *query_ += form_urlencode(name);
  *query_ += '=';
  *query_ += form_urlencode(value);
}

// Works on bytes, so a multi-byte character gives one escape per byte. A real '+' is escaped to
// stay distinct from a space: "a b+c" gives "a+b%2Bc".
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = uint8_t(ch);
    if (b == ' ')
      out += '+';
    else if (in_set(b, EncodeSet::Form))
      append_percent_byte(out, b);
    else
      out += ch;
  }
  return out;
}

std::string form_urlencoded_serialize(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Works as a first-pair test because each pair, even one of empty strings, writes at least
    // '='.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

// Works on a copy and keeps the scheme, host, port and the whole path; credentials, query and
// fragment are dropped.
std::string redacted_url(const Url& url) {
  Url copy = url;
  (void)copy.set_username("");
  (void)copy.set_password("");
  copy.set_query(std::nullopt);
  copy.set_fragment(std::nullopt);
  return copy.href();
}

}  // namespace zv::net

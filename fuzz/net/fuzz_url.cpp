// Parses arbitrary text as a URL (alone, or against a base given before a NUL
// byte) and checks that the serialization is printable ASCII (spaces only in
// opaque paths) and reads back as itself, also after the setters the library uses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/url.h"

namespace {

using zv::net::Url;

void check(const Url& u) {
  const std::string href = u.href();
  for (char c : href) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || (b == ' ' && !u.has_opaque_path())) __builtin_trap();
  }
  auto again = Url::parse(href);
  if (!again.ok() || again->href() != href) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nul = text.find('\0');
  zv::Result<Url, zv::net::UrlParseError> r = zv::Err{zv::net::UrlParseError{}};
  if (nul == std::string_view::npos) {
    r = Url::parse(text);
  } else {
    auto base = Url::parse(text.substr(0, nul));
    if (!base.ok()) return 0;
    check(*base);
    r = Url::parse(text.substr(nul + 1), *base);
  }
  if (!r.ok()) {
    (void)r.error().display();
    return 0;
  }
  Url u = std::move(*r);
  check(u);

  Url v = u;
  if (v.is_special()) {
    (void)v.set_scheme(v.scheme() == "https" ? "wss" : "http");
    check(v);
  }
  (void)v.push_path_segment("rtc");
  (void)v.push_path_segment(text.substr(0, std::min<size_t>(size, 8)));
  v.append_query_pair("join_request", text.substr(0, std::min<size_t>(size, 16)));
  check(v);
  (void)v.set_username("");
  (void)v.set_password("");
  v.set_query(std::nullopt);
  v.set_fragment(std::nullopt);
  check(v);
  (void)u.set_pathname(text.substr(nul == std::string_view::npos ? 0 : nul + 1));
  check(u);
  return 0;
}

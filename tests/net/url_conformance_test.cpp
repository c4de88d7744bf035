// The URL Standard's conformance data (tests/net/data/): the parser cases of
// urltestdata.json, "domain to ASCII" (toascii.json, IdnaTestV2.json), the setters
// that Url has (setters_tests.json) and percent-encoding (percent-encoding.json).
#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include "net/url.h"
#include "testing/result_matchers.h"

namespace zv::net {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

namespace json = boost::json;

std::string field(const json::object& o, const char* key) {
  return std::string(o.at(key).as_string());
}

struct Components {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;

  const std::string* get(std::string_view key) const {
    const std::pair<const char*, const std::string*> all[] = {
        {"href", &href},         {"protocol", &protocol}, {"username", &username},
        {"password", &password}, {"host", &host},         {"hostname", &hostname},
        {"port", &port},         {"pathname", &pathname}, {"search", &search},
        {"hash", &hash}};
    for (auto [name, value] : all)
      if (key == name) return value;
    return nullptr;
  }
};

Components components(const Url& u) {
  Components c;
  c.href = u.href();
  c.protocol = u.scheme() + ":";
  c.username = u.username();
  c.password = u.password();
  c.hostname = std::string(u.host().value_or(""));
  c.port = u.port() ? std::to_string(*u.port()) : "";
  c.host = c.hostname + (c.port.empty() ? "" : ":" + c.port);
  c.pathname = u.pathname();
  c.search = u.query().value_or("").empty() ? "" : "?" + std::string(*u.query());
  c.hash = u.fragment().value_or("").empty() ? "" : "#" + std::string(*u.fragment());
  return c;
}

// Reads a data set. A lone UTF-16 surrogate escape, which has no UTF-8 form,
// becomes U+FFFD, as a browser's string conversion does before its URL parser.
json::value load(const char* name) {
  const std::string path = std::string(ZV_URL_DATA_DIR) + "/" + name;
  std::ifstream f(path);
  EXPECT_TRUE(f.good()) << "conformance data missing: " << path;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  auto hex_at = [&](size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string fixed;
  fixed.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      fixed += "\\\\";
      ++i;
      continue;
    }
    const int u = hex_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int low = hex_at(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        fixed.append(text, i, 12);
        i += 11;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      fixed += "\\uFFFD";
      i += 5;
      continue;
    }
    fixed += text[i];
  }
  return json::parse(fixed);
}

TEST(UrlConformance, EveryCaseOfTheDataSet) {
  const json::array cases = load("urltestdata.json").as_array();
  int checked = 0;
  for (const json::value& v : cases) {
    if (!v.is_object()) continue;  // comment lines
    const json::object& o = v.as_object();
    const std::string input = field(o, "input");
    SCOPED_TRACE("input: " + input);

    std::optional<Url> base;
    if (!o.at("base").is_null()) {
      auto b = Url::parse(field(o, "base"));
      ASSERT_THAT(b, IsOk()) << "base " << field(o, "base") << ": " << b.error().display();
      base = std::move(*b);
    }
    auto r = base ? Url::parse(input, *base) : Url::parse(input);
    ++checked;
    if (o.contains("failure")) {
      EXPECT_THAT(r, IsErr()) << "parsed as " << r->href();
      continue;
    }
    ASSERT_THAT(r, IsOk()) << r.error().display() << " (expected " << field(o, "href") << ")";
    const Components got = components(*r);
    for (const char* key : {"href", "protocol", "username", "password", "host", "hostname", "port",
                            "pathname", "search", "hash"})
      EXPECT_EQ(*got.get(key), field(o, key)) << key;

    // The serialization reads back as itself.
    auto again = Url::parse(got.href);
    ASSERT_THAT(again, IsOk()) << got.href;
    EXPECT_EQ(again->href(), got.href);
  }
  std::cout << "checked " << checked << " case(s)\n";
}

// Cases of the "domain to ASCII" data sets that cannot pass here, by category. The
// data follows the UTS #46 tables of Unicode 17; ICU 72 (Debian 12) has those of
// Unicode 15.0. A failing case is put in the first category that claims it.
struct KnownFailure {
  const char* reason;
  std::function<bool(const std::u32string&)> applies;
  int toascii, idna_test_v2;  // expected number in each data set
};

bool has_any(const std::u32string& s, std::initializer_list<char32_t> cps) {
  return std::any_of(s.begin(), s.end(), [&](char32_t c) { return std::find(cps.begin(), cps.end(), c) != cps.end(); });
}

const KnownFailure kKnownFailures[] = {
    {"U+1E9E maps to U+00DF since Unicode 15.1; ICU 72 maps it to \"ss\"",
     [](const std::u32string& s) { return has_any(s, {0x1E9E}); }, 2, 2},
    {"disallowed in Unicode 15.0, mapped, valid or ignored since 15.1 (Georgian capitals, Hangul "
     "fillers, U+04C0, U+17B4, U+180E, U+2132, U+2183, U+206B, U+1D175, CJK compatibility ideographs)",
     [](const std::u32string& s) {
       return std::any_of(s.begin(), s.end(), [](char32_t c) { return c >= 0x10A0 && c <= 0x10C5; }) ||
              has_any(s, {0x04C0, 0x115F, 0x1160, 0x17B4, 0x180E, 0x206B, 0x2132, 0x2183, 0xFFA0, 0x1D175,
                          0x2F868, 0x2F874, 0x2F91F, 0x2F95F, 0x2F9BF});
     },
     5, 69},
    {"CJK ideographs of Unicode 17 (extension J), unassigned in ICU 72",
     [](const std::u32string& s) {
       return std::any_of(s.begin(), s.end(), [](char32_t c) { return c >= 0x323B0 && c <= 0x3347F; });
     },
     0, 3},
    {"the empty input, which a URL cannot carry as a host (UTS #46 maps it to itself)",
     [](const std::u32string& s) { return s.empty(); }, 0, 1},
};

std::u32string code_points(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = uint8_t(utf8[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n && i + k < utf8.size(); ++k) c = (c << 6) | (uint8_t(utf8[i + k]) & 0x3F);
    out += c;
    i += n;
  }
  return out;
}

// Runs a data set of host inputs and "domain to ASCII" results through the parser
// as the host of "https://{input}/x"; each case passes or is a known failure.
void check_domain_to_ascii(const char* name, int KnownFailure::*expected) {
  const json::array cases = load(name).as_array();
  std::map<const KnownFailure*, int> failures;
  int checked = 0;
  for (const json::value& v : cases) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    const std::string input = field(o, "input");
    const std::optional<std::string> expect =
        o.at("output").is_null() ? std::nullopt : std::optional(field(o, "output"));
    auto r = Url::parse("https://" + input + "/x");
    const std::optional<std::string> got =
        r.ok() ? std::optional(std::string(r->host().value_or(""))) : std::nullopt;
    ++checked;
    if (got == expect) continue;
    const std::u32string cps = code_points(input);
    const KnownFailure* known = nullptr;
    for (const KnownFailure& k : kKnownFailures)
      if (!known && k.applies(cps)) known = &k;
    if (known) {
      ++failures[known];
      continue;
    }
    ADD_FAILURE() << name << ": input " << json::serialize(json::value(input)) << "\n  expected "
                  << expect.value_or("(failure)") << "\n  got " << got.value_or("(failure)")
                  << (r.ok() ? "" : ": " + r.error().display());
  }
  for (const KnownFailure& k : kKnownFailures) {
    EXPECT_EQ(failures[&k], k.*expected) << "known failures: " << k.reason;
    if (failures[&k]) std::cout << "cannot pass " << failures[&k] << " case(s): " << k.reason << "\n";
  }
  std::cout << "checked " << checked << " case(s)\n";
}

TEST(UrlConformance, DomainToAsciiCases) { check_domain_to_ascii("toascii.json", &KnownFailure::toascii); }

TEST(UrlConformance, IdnaTestV2Cases) {
  check_domain_to_ascii("IdnaTestV2.json", &KnownFailure::idna_test_v2);
}

// The setters of the URL API as Url offers them; false when Url has none for it.
bool apply_setter(Url& u, const std::string& setter, std::string value) {
  if (setter == "protocol") {
    // The setter parses value + ":" from the scheme-start state: the scheme ends at
    // the first ":", tabs and newlines are dropped.
    std::erase_if(value, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    u.set_scheme(value.substr(0, value.find(':')));
  } else if (setter == "username") {
    u.set_username(value);
  } else if (setter == "password") {
    u.set_password(value);
  } else if (setter == "pathname") {
    u.set_pathname(value);
  } else if (setter == "search" || setter == "hash") {
    const char lead = setter == "search" ? '?' : '#';
    std::optional<std::string_view> v;
    if (!value.empty()) v = std::string_view(value).substr(value[0] == lead ? 1 : 0);
    if (setter == "search")
      u.set_query(v);
    else
      u.set_fragment(v);
  } else {
    return false;
  }
  return true;
}

TEST(UrlConformance, SettersThatUrlHas) {
  // Setters of the URL API that Url does not offer: the library never changes a
  // host, a port or the whole href of a parsed URL.
  const std::set<std::string> absent = {"host", "hostname", "port", "href"};
  const json::object all = load("setters_tests.json").as_object();
  int checked = 0;
  for (const auto& [setter, cases] : all) {
    if (setter == "comment") continue;
    for (const json::value& v : cases.as_array()) {
      if (!v.is_object()) continue;
      const json::object& o = v.as_object();
      SCOPED_TRACE(std::string(setter) + " = " + json::serialize(o.at("new_value")) + " on " + field(o, "href"));
      auto u = Url::parse(field(o, "href"));
      ASSERT_TRUE(u.ok()) << u.error().display();
      if (!apply_setter(*u, setter, field(o, "new_value"))) {
        EXPECT_TRUE(absent.contains(setter)) << "unlisted setter " << setter;
        continue;
      }
      const Components got = components(*u);
      for (const auto& [key, want] : o.at("expected").as_object()) {
        ASSERT_NE(got.get(key), nullptr) << key;
        EXPECT_EQ(*got.get(key), want.as_string()) << key;
      }
      ++checked;
    }
  }
  std::cout << "checked " << checked << " case(s); no setter for: host, hostname, port, href\n";
}

TEST(UrlConformance, PercentEncodingOfQueryAndFragment) {
  // Only the UTF-8 outputs apply: the library's URLs are UTF-8 throughout, where a
  // browser encodes the query of a document in a legacy encoding with that encoding.
  const json::array cases = load("percent-encoding.json").as_array();
  int checked = 0;
  for (const json::value& v : cases) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    const std::string input = field(o, "input");
    const std::string want = std::string(o.at("output").as_object().at("utf-8").as_string());
    auto u = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_THAT(u, ::zv::test::IsOk()) << input;
    EXPECT_EQ(u->query(), want) << input;
    EXPECT_EQ(u->fragment(), want) << input;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace zv::net

// The URL Standard's conformance data (urltestdata.json), every case.
#include <fstream>
#include <map>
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

json::array load_cases() {
  std::ifstream f(ZV_URL_TESTDATA);
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(ss.str()).as_array();
}

// Cases left out, by category, with their expected number. Only hosts that need
// internationalised-domain mapping are left out (the parser refuses them); every
// other case, on any scheme, is checked.
constexpr const char* kNonAsciiHost = "non-ASCII host (needs IDN mapping)";
constexpr const char* kPunycodeLabel = "\"xn--\" label (needs punycode validation)";
const std::map<std::string, int> kSkipped = {
    {kNonAsciiHost, 13},
    {kPunycodeLabel, 8},
};

std::string idn_category(std::string input) {
  for (char& c : input) c = char(std::tolower(static_cast<unsigned char>(c)));
  return input.find("xn--") != std::string::npos ? kPunycodeLabel : kNonAsciiHost;
}

TEST(UrlConformance, EveryCaseOfTheDataSet) {
  std::ifstream probe(ZV_URL_TESTDATA);
  ASSERT_TRUE(probe.good()) << "conformance data missing: " << ZV_URL_TESTDATA;
  const json::array cases = load_cases();

  std::map<std::string, int> skipped;
  int checked = 0;
  for (const json::value& v : cases) {
    if (!v.is_object()) continue;  // comment lines
    const json::object& o = v.as_object();
    const std::string input = field(o, "input");
    const bool expect_failure = o.contains("failure");
    SCOPED_TRACE("input: " + input);

    std::optional<Url> base;
    if (!o.at("base").is_null()) {
      auto b = Url::parse(field(o, "base"));
      ASSERT_THAT(b, IsOk()) << "base " << field(o, "base") << ": " << b.error().display();
      base = std::move(*b);
    }
    auto r = base ? Url::parse(input, *base) : Url::parse(input);

    if (expect_failure) {
      EXPECT_THAT(r, IsErr()) << "parsed as " << r->href();
      ++checked;
      continue;
    }
    if (!r.ok() && r.error().kind == UrlParseError::Kind::IdnaUnsupported) {
      ++skipped[idn_category(input)];
      continue;
    }
    ASSERT_THAT(r, IsOk()) << r.error().display() << " (expected " << field(o, "href") << ")";
    const Components got = components(*r);
    EXPECT_EQ(got.href, field(o, "href"));
    EXPECT_EQ(got.protocol, field(o, "protocol"));
    EXPECT_EQ(got.username, field(o, "username"));
    EXPECT_EQ(got.password, field(o, "password"));
    EXPECT_EQ(got.host, field(o, "host"));
    EXPECT_EQ(got.hostname, field(o, "hostname"));
    EXPECT_EQ(got.port, field(o, "port"));
    EXPECT_EQ(got.pathname, field(o, "pathname"));
    EXPECT_EQ(got.search, field(o, "search"));
    EXPECT_EQ(got.hash, field(o, "hash"));

    // The serialization reads back as itself.
    auto again = Url::parse(got.href);
    ASSERT_THAT(again, IsOk()) << got.href;
    EXPECT_EQ(again->href(), got.href);
    ++checked;
  }

  for (const auto& [category, expected] : kSkipped)
    EXPECT_EQ(skipped[category], expected) << "skipped: " << category;
  for (const auto& [category, count] : skipped) {
    EXPECT_TRUE(kSkipped.contains(category)) << "unlisted skip category: " << category;
    std::cout << "skipped " << count << " case(s): " << category << "\n";
  }
  std::cout << "checked " << checked << " case(s)\n";
}

}  // namespace
}  // namespace zv::net

// Differential test: our serialization against the URL class of Node.js on
// generated inputs. Skipped when node is not on the PATH.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "net/url.h"

namespace zv::net {
namespace {

namespace json = boost::json;

// A missing base stays distinct from an empty one: it reaches node as JSON null, and the input is
// parsed on its own.
struct Case {
  std::string input;
  std::optional<std::string> base;
};

// N is deduced from the array, and the distribution includes both of its bounds, hence N - 1. An
// entry listed several times in a table is drawn that much more often, which is how the tables
// favour the plain case.
template <size_t N>
const char* pick(std::mt19937& rng, const char* const (&items)[N]) {
  return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

// Every fifth case (i % 5 == 4, so 800 of 4000) is a relative reference with a base; the others
// are absolute URLs glued together from one entry of each table. The glued text need not be a
// valid URL, since agreeing on failures is part of the comparison.
std::vector<Case> generate(size_t count) {
  static const char* const kLead[] = {"", "", "", " ", "\t", "\x01", " \n"};
  static const char* const kSchemes[] = {"http", "https", "ws", "wss", "HTTP", "Wss", "hTtPs"};
  static const char* const kSeparators[] = {"://", "://", "://", ":/", ":", ":\\\\", ":///", ":\\/"};
  static const char* const kUserinfo[] = {"", "", "", "user@", "user:pass@", ":@", "u%20s:p@ss@",
                                          "a:b:c@", "@", "us er:\"p<>\"@", "\xc3\xa9:x@"};
  static const char* const kHosts[] = {
      "example.com", "EXAMPLE.com", "ex%41mple.com", "127.0.0.1", "0x7f.1", "0177.0.0.1",
      "4294967295", "4294967296", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "08", "0x", "1.0x.3",
      "[::1]", "[1:0::0:2]", "[::ffff:1.2.3.4]", "[0:0:0:0:0:0:0:0]", "[1::2::3]", "[1:2:3:4:5:6:7:8]",
      "[::1.2.3]", "[FEDC:BA98::3210]", "a..b", "", "a b", "a%", "a%2", "sub.example.co.uk.",
      "ex\tample", "foo\nbar", "a<b", "h^st", "a|b", "%30", "0.0.0.0x100", "999999999999",
      "\xc3\xa9.com", "xn--nxasmq6b.com"};
  static const char* const kPorts[] = {"", "", "", ":", ":80", ":443", ":0", ":65535", ":65536",
                                       ":08080", ":8a", ":99999999999999999999"};
  static const char* const kPaths[] = {
      "", "/", "/a/b", "/a/./b/../c", "/%2e%2E/x", "/a b", "/\\x\\y", "/\xc3\xa9", "//double",
      "/a/..", "/.", "/{}|^`", "/%zz", "/a/%2e", "/./../..", "/\"<>", "/a\x7f", "/x?/#"};
  static const char* const kQueries[] = {"", "", "?", "?a=b&c=d", "?q=a b'\"<>", "?\xc3\xa9",
                                         "?%", "?`{}", "?\x01"};
  static const char* const kFragments[] = {"", "", "#", "#frag", "#a b`<>", "#\xe2\x82\xac", "##"};
  static const char* const kBases[] = {"https://example.com/a/b?q#f", "http://u:p@h:8080/x/y/",
                                       "wss://[::1]/rtc", "ws://host"};
  static const char* const kRelative[] = {
      "../x", "?q=1", "#f", "//other/p", "/abs", "\\\\host\\p", "a/b", "", ".", "..", "..//x",
      "http:rel", "https:/x", "/\\h2/y", "./c?d#e", "%2e%2e/z", ":x", "ws:"};
  // The last index is sizeof kNoise - 2 because the array also holds the terminating NUL: 13
  // characters, sizeof 14, indices 0 to 12.
  static const char kNoise[] = " \t\\/?#@:[].%\x7f";

  // The fixed seed makes a build generate the same inputs on every run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(20261227);
  std::vector<Case> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Case c;
    if (i % 5 == 4) {
      // The std::string conversion is needed because pick returns a plain pointer, and two
      // pointers cannot be added.
      c.input = pick(rng, kRelative) + std::string(pick(rng, kQueries)) + pick(rng, kFragments);
      c.base = pick(rng, kBases);
    } else {
      c.input = std::string(pick(rng, kLead)) + pick(rng, kSchemes) + pick(rng, kSeparators) +
                pick(rng, kUserinfo) + pick(rng, kHosts) + pick(rng, kPorts) + pick(rng, kPaths) +
                pick(rng, kQueries) + pick(rng, kFragments);
    }
    if (i % 7 == 3 && !c.input.empty()) {  // one stray character somewhere
      // The upper bound is size() itself, so the character can also land after the last one.
      size_t at = std::uniform_int_distribution<size_t>(0, c.input.size())(rng);
      c.input.insert(at, 1, kNoise[std::uniform_int_distribution<size_t>(0, sizeof kNoise - 2)(rng)]);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Node's URL class predates the URL Standard's addition of "^" to the path
// percent-encode set; its href writes "^" where the standard (and the
// conformance data) writes "%5E". Returns our href with the path written the
// older way.
std::string with_older_path_caret(const Url& u) {
  std::string href = u.href();
  const std::string path = u.pathname();
  // Counts what follows the path. A query or fragment that is present but empty still has its "?"
  // or "#" in the href, so the test is for presence and not for length.
  size_t tail = 0;
  if (u.query()) tail += 1 + u.query()->size();
  if (u.fragment()) tail += 1 + u.fragment()->size();
  const size_t start = href.size() - tail - path.size();
  std::string older;
  for (size_t i = 0; i < path.size(); ++i) {
    // Near the end compare takes fewer than three characters and reports a difference, so no
    // bounds check is needed.
    if (path.compare(i, 3, "%5E") == 0) {
      older += '^';
      i += 2;
    } else {
      older += path[i];
    }
  }
  return href.replace(start, path.size(), older);
}

// Returns what the command writes to standard output, or an empty string if it cannot be started.
// The exit status is not passed on; the caller notices a failed run when the output does not parse
// as JSON.
std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// All cases go to a single node run through one temporary file, and the answers are matched to the
// cases by position.
TEST(UrlNodeDiff, SerializationMatchesNode) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  const std::vector<Case> cases = generate(4000);
  json::array in;
  for (const Case& c : cases) {
    json::object o;
    o["input"] = c.input;
    o["base"] = c.base ? json::value(*c.base) : json::value(nullptr);
    in.push_back(std::move(o));
  }
  // The process id keeps test processes running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("zv_url_node_diff_" + std::to_string(::getpid()) + ".json");
  {
    // The enclosing block destroys the stream, which flushes and closes the file before node reads
    // it.
    std::ofstream f(path);
    f << json::serialize(in);
  }
  const std::string output = run_capture("node '" ZV_URL_NODE_SCRIPT "' '" + path.string() + "'");
  std::filesystem::remove(path);
  json::error_code ec;
  json::value parsed = json::parse(output, ec);
  ASSERT_FALSE(ec) << "node output unreadable: " << output.substr(0, 200);
  const json::array& hrefs = parsed.as_array();
  // Checked before the loop, which indexes both arrays with the same i.
  ASSERT_EQ(hrefs.size(), cases.size());

  int mismatches = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Only a starting value; both branches below replace it. The base is dereferenced unchecked,
    // so every entry of kBases must be a URL that parses.
    Result<Url, UrlParseError> r = Err{UrlParseError{UrlParseError::Kind::RelativeUrlWithoutBase}};
    if (c.base)
      r = Url::parse(c.input, *Url::parse(*c.base));
    else
      r = Url::parse(c.input);
    const std::string ours = r.ok() ? r->href() : "(failure: " + r.error().display() + ")";
    const std::string theirs =
        hrefs[i].is_null() ? "(failure)" : std::string(hrefs[i].as_string());
    // Two failures count as agreement whatever our error kind is, as node's answer is then just
    // null.
    const bool same = r.ok() ? with_older_path_caret(*r) == theirs : hrefs[i].is_null();
    // The counter moves only on a mismatch. The first 20 are printed in full, the rest only add to
    // the total checked at the end.
    if (!same && ++mismatches <= 20) {
      ADD_FAILURE() << "input " << json::serialize(json::value(c.input))
                    << (c.base ? " base " + *c.base : "") << "\n  ours: " << ours
                    << "\n  node: " << theirs;
    }
  }
  EXPECT_EQ(mismatches, 0);
  std::cout << "compared " << cases.size() << " inputs\n";
}

}  // namespace
}  // namespace zv::net

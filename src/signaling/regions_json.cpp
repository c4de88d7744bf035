/*
 * Parses a region-settings body into typed values by walking the JSON tree from the outer response
 * through the region list to each URL. Each level accepts an object or a one-element array, and
 * the first error found below is passed up unchanged, so one bad region rejects the whole answer.
 * Nothing is kept between calls.
 */
#include "signaling/regions_json.h"

#include <fmt/format.h>

#include "base/json.h"

namespace zv::signaling {

namespace {

using json::Value;

Result<std::string, std::string> read_url(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  return Err(json::invalid_type(v, "a string"));
}

Result<RegionInfo, std::string> read_region(const Value& v) {
  constexpr std::string_view kExpected = "struct RegionInfo";
  if (const Value::Array* a = v.if_array()) {
    // The array form must hold exactly one element: ["a","b"] fails with "invalid length 2,
    // expected struct RegionInfo with 1 element".
    if (a->empty()) return Err(fmt::format("invalid length 0, expected {} with 1 element", kExpected));
    if (a->size() > 1) return Err(fmt::format("invalid length {}, expected {} with 1 element", a->size(), kExpected));
    auto url = read_url((*a)[0]);
    if (!url) return Err(std::move(url).error());
    return RegionInfo{std::move(url).value()};
  }
  const Value::Object* o = v.if_object();
  if (!o) return Err(json::invalid_type(v, kExpected));
  std::optional<std::string> url;
  for (const auto& m : *o) {
    if (m.key != "url") continue;
    // Tested before the value is read, so a second `url` key is reported as a duplicate even when
    // its value is not a string.
    if (url) return Err(json::duplicate_field("url"));
    auto u = read_url(m.value);
    if (!u) return Err(std::move(u).error());
    url = std::move(u).value();
  }
  if (!url) return Err(std::string("missing field `url`"));
  return RegionInfo{std::move(*url)};
}

Result<std::vector<RegionInfo>, std::string> read_regions(const Value& v) {
  const Value::Array* a = v.if_array();
  if (!a) return Err(json::invalid_type(v, "a sequence"));
  std::vector<RegionInfo> out;
  out.reserve(a->size());
  // An empty array skips the loop and gives an empty list, not an error.
  for (const Value& item : *a) {
    auto r = read_region(item);
    if (!r) return Err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace

Result<RegionsResponse, std::string> parse_regions_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return Err(parsed.error().display());
  const Value& v = *parsed;
  constexpr std::string_view kExpected = "struct RegionsResponse";
  // The array forms nest: [[["u"]]] is a response whose single field is the list [["u"]], which
  // holds one region with the URL "u".
  if (const Value::Array* a = v.if_array()) {
    if (a->empty()) return Err(fmt::format("invalid length 0, expected {} with 1 element", kExpected));
    if (a->size() > 1) return Err(fmt::format("invalid length {}, expected {} with 1 element", a->size(), kExpected));
    auto regions = read_regions((*a)[0]);
    if (!regions) return Err(std::move(regions).error());
    return RegionsResponse{std::move(regions).value()};
  }
  const Value::Object* o = v.if_object();
  if (!o) return Err(json::invalid_type(v, kExpected));
  // The optional tells a missing key from an empty list: {"regions": []} succeeds with no regions,
  // while {} is an error.
  std::optional<std::vector<RegionInfo>> regions;
  for (const auto& m : *o) {
    if (m.key != "regions") continue;
    if (regions) return Err(json::duplicate_field("regions"));
    auto r = read_regions(m.value);
    if (!r) return Err(std::move(r).error());
    regions = std::move(r).value();
  }
  if (!regions) return Err(std::string("missing field `regions`"));
  return RegionsResponse{std::move(*regions)};
}

}  // namespace zv::signaling

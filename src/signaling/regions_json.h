// The JSON body of a region-settings answer:
//   {"regions": [{"url": "..."}, ...]}
// Unknown keys are ignored, a key given twice or a missing one is an error, and
// each object may also be written as an array of its fields in order
// ([regions] and [url]).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::signaling {

struct RegionInfo {
  std::string url;
  friend bool operator==(const RegionInfo&, const RegionInfo&) = default;
};

struct RegionsResponse {
  std::vector<RegionInfo> regions;
  friend bool operator==(const RegionsResponse&, const RegionsResponse&) = default;
};

// The error is a text: the parser's ("syntax error at line 1 column 3") or a
// shape error ("missing field `regions`", "duplicate field `url`", ...).
Result<RegionsResponse, std::string> parse_regions_response(std::string_view body);

}  // namespace zv::signaling

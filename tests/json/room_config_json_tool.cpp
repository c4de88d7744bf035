// Reads lines "MessageName<TAB>json" and answers each with "ok<TAB>json"
// (the message read, then written again) or "err<TAB>message". Used by
// room_config_differential.py.
#include <iostream>
#include <map>
#include <string>

#include "protocol/json_mapping.h"

namespace {

using namespace zv::proto;

template <class M>
std::string reread(std::string_view text) {
  auto m = from_json<M>(text);
  if (!m) return "err\t" + m.error().message;
  auto out = to_json(*m);
  if (!out) return "err\t" + out.error().message;
  return "ok\t" + *out;
}

}  // namespace

int main() {
  const std::map<std::string, std::string (*)(std::string_view)> by_name = {
      {"RoomConfiguration", reread<RoomConfiguration>},
      {"RoomEgress", reread<RoomEgress>},
      {"RoomCompositeEgressRequest", reread<RoomCompositeEgressRequest>},
      {"AutoParticipantEgress", reread<AutoParticipantEgress>},
      {"AutoTrackEgress", reread<AutoTrackEgress>},
      {"RoomAgentDispatch", reread<RoomAgentDispatch>},
      {"EncodedFileOutput", reread<EncodedFileOutput>},
      {"SegmentedFileOutput", reread<SegmentedFileOutput>},
      {"StreamOutput", reread<StreamOutput>},
      {"ImageOutput", reread<ImageOutput>},
      {"WebhookConfig", reread<WebhookConfig>},
      {"FilterParams", reread<FilterParams>},
      {"S3Upload", reread<S3Upload>},
      {"GCPUpload", reread<GCPUpload>},
      {"AzureBlobUpload", reread<AzureBlobUpload>},
      {"AliOSSUpload", reread<AliOSSUpload>},
      {"ProxyConfig", reread<ProxyConfig>},
      {"EncodingOptions", reread<EncodingOptions>},
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t tab = line.find('\t');
    auto it = tab == std::string::npos ? by_name.end() : by_name.find(line.substr(0, tab));
    if (it == by_name.end()) {
      std::cout << "err\tunknown message\n";
      continue;
    }
    std::string answer = it->second(std::string_view(line).substr(tab + 1));
    for (char& c : answer)
      if (c == '\n') c = ' ';  // keep one answer per line (only error texts could hold one)
    std::cout << answer << '\n';
  }
  return 0;
}

// The messages of the room-configuration JSON tables by name, each read and written
// again through the mapping; for tests that pick a message by a name they are given.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/json_mapping.h"

namespace zv::test {

using namespace ::zv::proto;

// Reads `text` as an M and writes it again: the canonical text, or the first failure.
template <class M>
Result<std::string, std::string> reread(std::string_view text) {
  auto m = from_json<M>(text);
  if (!m) return Err(m.error().message);
  auto out = to_json(*m);
  if (!out) return Err(out.error().message);
  return std::move(*out);
}

using Reread = Result<std::string, std::string> (*)(std::string_view);

inline const std::map<std::string, Reread, std::less<>>& room_config_messages() {
  static const std::map<std::string, Reread, std::less<>> m = {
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
  return m;
}

}  // namespace zv::test

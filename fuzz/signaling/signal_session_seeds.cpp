// Writes the seeds of fuzz_signal_session into the directory given, one file
// per case, in the target's input format.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "signal_session_input.h"

using namespace zv;
using namespace zv::fuzzing;
using Message = proto::SignalResponse::Message;

namespace {

// M must be one of the response's message alternatives, since the assignment to r.message selects
// it. The result is the bare encoded response; join_session_input adds the length prefix later.
template <class M>
Bytes frame(M m) {
  proto::SignalResponse r;
  r.message = std::move(m);
  return proto::encode(r);
}

Bytes trickle() {
  proto::TrickleRequest t;
  t.candidate_init = "candidate:1 1 udp 1 127.0.0.1 9 typ host";
  return frame(Message::Trickle{t});
}
Bytes leave() {
  proto::LeaveRequest l;
  l.can_reconnect = true;
  l.reason = static_cast<proto::DisconnectReason>(2);
  l.action = static_cast<proto::LeaveRequest_Action>(1);
  return frame(Message::Leave{l});
}
Bytes pong() { return frame(Message::PongResp{proto::Pong{1700000000000, 1700000000005}}); }
Bytes update() {
  proto::ParticipantUpdate u;
  proto::ParticipantInfo p;
  p.sid = "PA_2";
  p.identity = "bob";
  u.participants.push_back(p);
  return frame(Message::Update{u});
}
// The value differs from the "tok" that the target connects with, so a session that ignored the
// refresh would fail the target's final token comparison.
Bytes refresh() { return frame(Message::RefreshToken{"tok2"}); }
Bytes reconnect() {
  proto::ReconnectResponse r;
  r.last_message_seq = 3;
  return frame(Message::Reconnect{r});
}
// The std::string parameter is built from a C string and ends at the first zero byte, so a literal
// with an embedded \x00 would be cut short. An empty literal gives a frame of length 0.
Bytes raw(std::string s) { return Bytes::copy_from(std::string_view(s)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  // In each entry the outer braces list links and the inner ones a link's frames. "join" has no
  // frames, so its file is the single flags byte 1. In "resume" the second link answers with a
  // Reconnect after an update the host must not see, the third is refused by its Leave, and the
  // fourth ends without an answer. "garbage" splits one literal before "abc" because those letters
  // would otherwise be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds = {
      {"join", join_session_input(kPrefixJoin, {{}})},
      {"join_framed", join_session_input(0, {{trickle(), proto::encode(valid_join(true)), trickle()}})},
      {"trickle", join_session_input(kPrefixJoin | kPings, {{trickle()}})},
      {"leave", join_session_input(kPrefixJoin, {{leave()}})},
      {"pong", join_session_input(kPrefixJoin | kPings, {{pong(), frame(Message::Pong{42})}})},
      {"update", join_session_input(kPrefixJoin | kSinglePeerConnection, {{update()}})},
      {"refresh", join_session_input(kPrefixJoin | kEndWithError, {{refresh()}})},
      {"garbage", join_session_input(kPrefixJoin, {{raw("\x0a\xff\xff"), raw(""), raw("\x82\x01\x03" "abc"), raw("\xf8\x01")}})},
      {"resume", join_session_input(kPrefixJoin, {{trickle()}, {update(), reconnect(), refresh()}, {leave(), reconnect()}, {}})},
  };
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is checked as well, since buffered bytes may reach the disk only there and a full
    // disk would otherwise go unnoticed.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

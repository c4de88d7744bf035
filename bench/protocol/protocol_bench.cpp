// Encode and decode of our messages beside Google protobuf on the same content.
// Each pair (Ours/Google) builds or parses a fresh message per iteration;
// "ctxsw/op" is per encode or decode.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/context_switches.h"
#include "protocol/messages.h"
#include "zvtest.pb.h"

namespace {

namespace p = zv::proto;

// ---- a data packet carrying one 15,000-byte chunk ----

std::string chunk_payload() {
  std::string s(15000, '\0');
  // The cast keeps the low eight bits: byte 0 is 7, byte 1 is 138 and byte 2 is 269 - 256 = 13. As
  // 131 is odd, any 256 neighbouring bytes hold each value once. The payload depends on nothing
  // but the index, so both sides get identical bytes from separate calls.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

// Has to match google_chunk_packet field for field, since check_same aborts the program when the
// two differ. A change to the identity, stream id, index or content goes into both functions.
p::DataPacket our_chunk_packet() {
  const std::string payload = chunk_payload();
  p::DataPacket m;
  m.participant_identity = "participant-identity-1";
  p::Chunk c;
  c.stream_id = "6f1c2a9e-3b7d-4e1f-9a2c-5d8e7f6a4b3c";
  c.chunk_index = 42;
  // The message needs bytes of its own, because payload is a local string that is gone once the
  // function returns.
  c.content = zv::Bytes::copy_from(payload);
  m.value = p::DataPacket::Value::Chunk{std::move(c)};
  return m;
}

zvtest::DataPacket google_chunk_packet() {
  zvtest::DataPacket m;
  m.set_participant_identity("participant-identity-1");
  // Selects the chunk case of the packet's value and returns a pointer into m. The packet owns
  // that message, so c is filled in place and not deleted.
  auto* c = m.mutable_chunk();
  c->set_stream_id("6f1c2a9e-3b7d-4e1f-9a2c-5d8e7f6a4b3c");
  c->set_chunk_index(42);
  c->set_content(chunk_payload());
  return m;
}

// ---- a stream header with five attributes ----

p::DataPacket our_header_packet() {
  p::Header h;
  h.stream_id = "6f1c2a9e-3b7d-4e1f-9a2c-5d8e7f6a4b3c";
  h.timestamp = 1735300000123;
  h.topic = "chat-topic";
  h.mime_type = "text/plain";
  h.total_length = 1234;
  // Fills attribute-key-0 to attribute-key-4 with the values of the same number. The loop in
  // google_header_packet must make the same five pairs.
  for (int i = 0; i < 5; ++i) h.attributes["attribute-key-" + std::to_string(i)] = "attribute-value-" + std::to_string(i);
  p::TextHeader t;
  t.version = 1;
  h.content_header = p::Header::ContentHeader::TextHeader{std::move(t)};
  p::DataPacket m;
  m.participant_identity = "participant-identity-1";
  m.destination_identities = {"someone-else"};
  m.value = p::DataPacket::Value::Header{std::move(h)};
  return m;
}

zvtest::DataPacket google_header_packet() {
  zvtest::DataPacket m;
  m.set_participant_identity("participant-identity-1");
  m.add_destination_identities("someone-else");
  auto* h = m.mutable_header();
  h->set_stream_id("6f1c2a9e-3b7d-4e1f-9a2c-5d8e7f6a4b3c");
  h->set_timestamp(1735300000123);
  h->set_topic("chat-topic");
  h->set_mime_type("text/plain");
  h->set_total_length(1234);
  // Protobuf promises no order for map entries on the wire, so the encoded bytes of the two sides
  // may differ here. That is why check_same compares decoded messages and not bytes.
  for (int i = 0; i < 5; ++i)
    (*h->mutable_attributes())["attribute-key-" + std::to_string(i)] = "attribute-value-" + std::to_string(i);
  // Asking for the mutable text header also makes it the chosen content of the header, which our
  // side does by assigning ContentHeader::TextHeader. Setting the version alone is enough to
  // match.
  h->mutable_text_header()->set_version(1);
  return m;
}

// ---- a publish response ----

p::PublishDataTrackResponse our_publish_response() {
  p::PublishDataTrackResponse r;
  // Designated initializers have to follow the order in which the struct declares its members, so
  // a field added to this list goes in its declared place.
  r.info = p::DataTrackInfo{
      .pub_handle = 17,
      .sid = "DTR_abcdefghijkl",
      .name = "sensor-track",
      .encryption = p::Encryption::Type::Gcm,
      .frame_encoding = p::DataTrackFrameEncoding{p::DataTrackFrameEncoding::Value::WellKnown{
          p::DataTrackFrameEncoding::WellKnown::Protobuf}},
      .schema = p::DataTrackSchemaId{.name = "pkg.Sensor",
                                     .encoding = p::DataTrackSchemaEncoding{p::DataTrackSchemaEncoding::Value::WellKnown{
                                         p::DataTrackSchemaEncoding::WellKnown::Protobuf}}}};
  return r;
}

zvtest::PublishDataTrackResponse google_publish_response() {
  zvtest::PublishDataTrackResponse r;
  auto* i = r.mutable_info();
  i->set_pub_handle(17);
  i->set_sid("DTR_abcdefghijkl");
  i->set_name("sensor-track");
  i->set_encryption(zvtest::Encryption::GCM);
  i->mutable_frame_encoding()->set_well_known(zvtest::DataTrackFrameEncoding::FE_PROTOBUF);
  // The first mutable_schema call creates the schema and the next returns the same one, so the
  // name and the encoding end up in a single message.
  i->mutable_schema()->set_name("pkg.Sensor");
  i->mutable_schema()->mutable_encoding()->set_well_known(zvtest::DataTrackSchemaEncoding::SE_PROTOBUF);
  return r;
}

// ---- a join response with 50 participants of 5 tracks each ----

p::TrackInfo our_track(int pi, int ti) {
  // Track 0 is the audio track and higher numbers are video. For example, pi 3 and ti 2 give the
  // sid "TR_3_2abcdefgh", the name "camera-2", mid "2", 1280 x 720 and three layers; ti 0 gives
  // "microphone" with zero size and no layers.
  p::TrackInfo t;
  t.sid = "TR_" + std::to_string(pi) + "_" + std::to_string(ti) + "abcdefgh";
  t.type = ti == 0 ? p::TrackType::Audio : p::TrackType::Video;
  t.name = ti == 0 ? "microphone" : "camera-" + std::to_string(ti);
  t.width = ti == 0 ? 0 : 1280;
  t.height = ti == 0 ? 0 : 720;
  t.simulcast = ti != 0;
  t.source = ti == 0 ? p::TrackSource::Microphone : p::TrackSource::Camera;
  t.mime_type = ti == 0 ? "audio/opus" : "video/VP8";
  t.mid = std::to_string(ti);
  t.stream = "camera";
  t.version = p::TimedVersion{.unix_micro = 1735300000123456, .ticks = ti};
  if (ti != 0) {
    // Each step doubles the size and the bitrate: 320 x 180 at 150000, 640 x 360 at 300000, 1280 x
    // 720 at 600000. The last layer equals the track's own width and height, so a change to one
    // calls for a change to the other.
    for (int q = 0; q < 3; ++q) {
      p::VideoLayer l;
      l.quality = static_cast<p::VideoQuality>(q);
      l.width = 320u << q;
      l.height = 180u << q;
      l.bitrate = 150000u << q;
      l.ssrc = 1000u + static_cast<unsigned>(q);
      t.layers.push_back(std::move(l));
    }
  }
  p::SimulcastCodecInfo c;
  // The codec entry repeats values of the track, so it must be built after t.sid, t.mime_type and
  // t.mid are set; earlier it would copy empty strings.
  c.mime_type = t.mime_type;
  c.mid = t.mid;
  c.cid = "cid-" + t.sid;
  t.codecs.push_back(std::move(c));
  if (ti == 0) t.audio_features = {p::AudioTrackFeature::TfEchoCancellation, p::AudioTrackFeature::TfNoiseSuppression};
  return t;
}

p::ParticipantInfo our_participant(int pi) {
  p::ParticipantInfo m;
  m.sid = "PA_" + std::to_string(pi) + "xyzxyzxyz";
  m.identity = "participant-" + std::to_string(pi);
  m.state = p::ParticipantInfo::State::Active;
  // One audio track and four video tracks, so a participant carries 4 * 3 = 12 layers.
  for (int t = 0; t < 5; ++t) m.tracks.push_back(our_track(pi, t));
  m.metadata = "{\"role\":\"speaker\"}";
  m.joined_at = 1735300000;
  m.joined_at_ms = 1735300000123;
  m.name = "Participant " + std::to_string(pi);
  m.version = 7;
  p::ParticipantPermission perm;
  perm.can_subscribe = perm.can_publish = perm.can_publish_data = true;
  perm.can_publish_sources = {p::TrackSource::Camera, p::TrackSource::Microphone};
  m.permission = std::move(perm);
  m.region = "eu-central";
  m.is_publisher = true;
  // The seat, like the sid, identity and name, varies with pi, so the participants are not copies
  // of one another.
  m.attributes = {{"team", "blue"}, {"seat", std::to_string(pi)}};
  m.client_protocol = 1;
  m.capabilities = {p::ClientInfo::Capability::CapPacketTrailer, p::ClientInfo::Capability::CapCompressionDeflateRaw};
  return m;
}

p::SignalResponse our_join_response() {
  p::JoinResponse j;
  p::Room room;
  room.sid = "RM_abcdefghijkl";
  room.name = "benchmark-room";
  room.empty_timeout = 300;
  room.creation_time = 1735300000;
  room.enabled_codecs = {{.mime = "audio/opus", .fmtp_line = "minptime=10;useinbandfec=1"}, {.mime = "video/VP8", .fmtp_line = ""}};
  // The 50 participants of the loop below plus j.participant. Keep it in step with the loop bound.
  room.num_participants = 51;
  j.room = std::move(room);
  // 1000 lies outside the loop's range of 0 to 49, so this participant's sid and identity do not
  // collide with the others.
  j.participant = our_participant(1000);
  // With j.participant the message holds 51 participants, 255 tracks and 51 * 12 = 612 video
  // layers, which makes it the case dominated by many small nested messages.
  for (int i = 0; i < 50; ++i) j.other_participants.push_back(our_participant(i));
  j.server_version = "1.8.0";
  j.ice_servers = {{.urls = {"turn:turn.example.net:443?transport=tcp"}, .username = "u", .credential = "c"}};
  j.ping_timeout = 15;
  j.ping_interval = 5;
  j.server_info = p::ServerInfo{.version = "1.8.0", .protocol = 16, .region = "eu-central", .node_id = "ND_1"};
  p::SignalResponse r;
  r.message = p::SignalResponse::Message::Join{std::move(j)};
  return r;
}

zvtest::SignalResponse google_join_response() {
  zvtest::SignalResponse g;
  // Unlike the other Google messages, this one is not filled by hand but parsed from our own
  // encoding. A change to our_join_response is therefore picked up here without a second edit.
  const zv::Bytes b = p::encode(our_join_response());
  // A failed parse would leave a partly filled reference to measure against, so the program stops
  // instead. ParseFromArray takes its length as an int, hence the cast.
  if (!g.ParseFromArray(b.data(), static_cast<int>(b.size()))) std::abort();
  return g;
}

// ---- the benchmark bodies ----

template <class M>
void ours_encode(benchmark::State& state, const M& m) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    // The buffer is created and released within the iteration, so its allocation counts towards
    // the time. The message m is built by the caller and stays outside it.
    zv::Bytes b = p::encode(m);
    benchmark::DoNotOptimize(b.data());
  }
  switches.report(state);
}

// The counterpart of ours_encode: SerializeAsString also returns a new string per iteration, so
// both sides pay for their output buffer.
template <class G>
void google_encode(benchmark::State& state, const G& m) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    std::string s = m.SerializeAsString();
    benchmark::DoNotOptimize(s.data());
  }
  switches.report(state);
}

template <class M>
void ours_decode(benchmark::State& state, const zv::Bytes& in) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto r = p::decode<M>(in);
    // SkipWithError marks the run as failed but does not leave the loop body, so the line after it
    // still runs. It hands over r as a whole and must not dereference it.
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  switches.report(state);
}

template <class G>
void google_decode(benchmark::State& state, const std::string& in) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    // Declared inside the loop so that no parse can reuse memory kept from the one before.
    // Construction and destruction are part of the measured time, as they are for r in
    // ours_decode.
    G m;
    if (!m.ParseFromString(in)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  switches.report(state);
}

// Google protobuf as arena users run it: one arena per decoded message.
template <class G>
void google_decode_arena(benchmark::State& state, const std::string& in) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    // The arena must outlive m, which lives in its memory. Its destructor at the end of the
    // iteration releases the whole message at once, and that cost is timed too.
    google::protobuf::Arena arena;
    // The arena owns the returned message, so there is no delete; deleting it by hand would be an
    // error.
    G* m = google::protobuf::Arena::CreateMessage<G>(&arena);
    if (!m->ParseFromString(in)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  switches.report(state);
}

// Ours from a buffer it does not own: the input is copied first, so the
// payload is copied once, as Google copies it into its string.
template <class M>
void ours_decode_copied(benchmark::State& state, const std::string& in) {
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    // The copy is made inside the loop on purpose, so that its allocation and memcpy count towards
    // our time.
    auto r = p::decode<M>(zv::Bytes::copy_from(in));
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  switches.report(state);
}

// Both sides must hold the same content: the reference's bytes decode to our message.
template <class M, class G>
void check_same(const M& ours, const G& google, const char* what) {
  auto r = p::decode<M>(zv::Bytes::copy_from(google.SerializeAsString()));
  // The test of r comes first, because *r may be read only when the decode succeeded.
  if (!r || !(*r == ours)) {
    std::fprintf(stderr, "%s: the two sides differ\n", what);
    std::abort();
  }
}

// Defines and registers five benchmarks for one message. The inputs are function-local statics
// because the library may call a benchmark function several times while it looks for an iteration
// count; they are built once, before the timed loop. The three decoders read bytes serialized by
// Google, so they parse the same input. Do not put a // comment inside the macro: the trailing
// backslash would pull the next line into it.
#define ZV_PAIR(Name, OurMsg, GoogleMsg, ours_make, google_make)                                  \
  void Name##_Encode_Ours(benchmark::State& s) {                                                  \
    static const auto m = ours_make();                                                            \
    ours_encode(s, m);                                                                            \
  }                                                                                               \
  void Name##_Encode_Google(benchmark::State& s) {                                                \
    static const auto m = google_make();                                                          \
    google_encode(s, m);                                                                          \
  }                                                                                               \
  void Name##_Decode_Ours(benchmark::State& s) {                                                  \
    static const zv::Bytes in = zv::Bytes::copy_from(google_make().SerializeAsString());          \
    ours_decode<OurMsg>(s, in);                                                                   \
  }                                                                                               \
  void Name##_Decode_Google(benchmark::State& s) {                                                \
    static const std::string in = google_make().SerializeAsString();                              \
    google_decode<GoogleMsg>(s, in);                                                              \
  }                                                                                               \
  void Name##_Decode_GoogleArena(benchmark::State& s) {                                           \
    static const std::string in = google_make().SerializeAsString();                              \
    google_decode_arena<GoogleMsg>(s, in);                                                        \
  }                                                                                               \
  BENCHMARK(Name##_Encode_Ours);                                                                  \
  BENCHMARK(Name##_Encode_Google);                                                                \
  BENCHMARK(Name##_Decode_Ours);                                                                  \
  BENCHMARK(Name##_Decode_Google);                                                                \
  BENCHMARK(Name##_Decode_GoogleArena);

// Only the decode benchmarks need the two type arguments, as decoding cannot deduce its result
// type; the encoders deduce theirs from the made message. The first argument becomes the prefix of
// the five benchmark names.
ZV_PAIR(ChunkPacket15000, p::DataPacket, zvtest::DataPacket, our_chunk_packet, google_chunk_packet)
ZV_PAIR(HeaderPacket5Attrs, p::DataPacket, zvtest::DataPacket, our_header_packet, google_header_packet)
ZV_PAIR(PublishDataTrackResponse, p::PublishDataTrackResponse, zvtest::PublishDataTrackResponse,
        our_publish_response, google_publish_response)
ZV_PAIR(JoinResponse50x5, p::SignalResponse, zvtest::SignalResponse, our_join_response, google_join_response)

// The chunk with its payload copied on both sides.
void ChunkPacket15000_DecodeCopied_Ours(benchmark::State& s) {
  static const std::string in = google_chunk_packet().SerializeAsString();
  ours_decode_copied<p::DataPacket>(s, in);
}
// Read this beside ChunkPacket15000_Decode_Google, which parses the same serialized packet.
BENCHMARK(ChunkPacket15000_DecodeCopied_Ours);

// The two sides are built from the same content.
const bool kChecked = [] {
  // The lambda runs while the namespace's variables are initialized, ahead of the benchmark runs,
  // so a mismatch aborts the program before any figure is printed.
  check_same(our_chunk_packet(), google_chunk_packet(), "chunk packet");
  check_same(our_header_packet(), google_header_packet(), "header packet");
  check_same(our_publish_response(), google_publish_response(), "publish response");
  // As the reference is parsed from our bytes, this compares a round trip: our encode, Google's
  // parse and serialize, then our decode must give back the message we started with.
  check_same(our_join_response(), google_join_response(), "join response");
  // The value carries no result, since a failed check never returns; it gives the constant
  // something to be initialized with.
  return true;
}();

}  // namespace

BENCHMARK_MAIN();

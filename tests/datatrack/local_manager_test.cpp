// The local data-track manager through the C interface, as a host uses it: the
// host relays the manager's signal requests to the SFU and its responses back,
// pushes frames and moves the packets onto its data channel.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "datatrack/local_host.h"
#include "datatrack/packet.h"
#include "testing/result_matchers.h"
#include "zorvane_ffi.h"

namespace {

using namespace ::zv::test;
using zv::proto::RequestResponse_Reason;
using zv::proto::SignalRequest;

// Case indexes, counted from 1, in the error buffer of try_push; push_error returns them for
// comparison.
constexpr int32_t kTrackUnpublished = 1;
constexpr int32_t kQueueFull = 2;

// A manager with its host delegate; released at the end unless the test did.
struct Fixture {
  // Made before the constructor body runs, because new_manager needs a delegate to call.
  std::shared_ptr<Delegate> delegate = Delegate::make();
  std::shared_ptr<Encryption> encryption;
  // Zero means there is no handle left to free, which is what the destructor tests.
  uint64_t manager = 0;

  explicit Fixture(bool with_encryption = false) {
    // Records of an earlier test's manager are dropped first, so that a later wait_log cannot be
    // satisfied by one of them.
    reset_logs();
    if (with_encryption) encryption = Encryption::make();
    // Without encryption the pointer is null, which is also new_manager's default for having no
    // provider.
    manager = new_manager(*delegate, encryption.get());
  }
  ~Fixture() {
    if (manager) free_manager(manager);
  }
  // The exchange zeroes the member as the handle is handed over, so the destructor does not free
  // the same handle a second time.
  void release() { free_manager(std::exchange(manager, 0)); }
};

// Another kind of request records a failure and yields an empty request, so the test goes on to
// its other checks instead of dereferencing null.
zv::proto::PublishDataTrackRequest publish_request(const SignalRequest& r) {
  auto* p = std::get_if<SignalRequest::Message::PublishDataTrackRequest>(&r.message);
  EXPECT_NE(p, nullptr) << "not a publish request";
  return p ? p->value : zv::proto::PublishDataTrackRequest{};
}

// Gives nullopt for any other kind of request. Compared with a handle that is simply unequal, so
// callers can run it over a mixed list of requests.
std::optional<uint32_t> unpublish_handle(const SignalRequest& r) {
  auto* u = std::get_if<SignalRequest::Message::UnpublishDataTrackRequest>(&r.message);
  if (!u) return std::nullopt;
  return u->value.pub_handle;
}

// The error buffer of try_push holds only the i32 case index.
int32_t push_error(const Outcome& o) {
  // Code 1 is the declared error; with another code the buffer would not hold a case index.
  EXPECT_EQ(o.code, 1);
  Dec d(o.buffer);
  int32_t index = d.i32();
  EXPECT_THAT(d, ::zv::test::IsOk());
  // Nothing may follow the four bytes of the index: this error carries no text, unlike those that
  // flat_error reads.
  EXPECT_EQ(d.remaining(), 0u);
  return index;
}

// Keeps the order of the batch. A packet that does not parse is reported and left out, so a later
// size check fails as well.
std::vector<zv::datatrack::DataTrackPacket> parse(const std::vector<ByteList>& batch) {
  std::vector<zv::datatrack::DataTrackPacket> out;
  for (const auto& b : batch) {
    auto p = zv::datatrack::deserialize(zv::Bytes::copy_from(std::span<const uint8_t>(b)));
    EXPECT_THAT(p, IsOk());
    if (p.ok()) out.push_back(std::move(*p));
  }
  return out;
}

// Concatenates payloads in the order given and does not sort by packet, so comparing the result
// with the pushed frame also checks the order of sending.
ByteList joined(const std::vector<zv::datatrack::DataTrackPacket>& packets) {
  ByteList out;
  for (const auto& p : packets) out.insert(out.end(), p.payload.data(), p.payload.data() + p.payload.size());
  return out;
}

// Bytes run 3, 10, 17 and so on, wrapping at 256 (index 36 gives 255, index 37 gives 6). The
// sequence repeats only after 256 bytes, so packets that are lost or swapped show up in a
// comparison.
ByteList pattern(size_t n) {
  ByteList b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// ---- publication -----------------------------------------------------------------

TEST(LocalManager, PublishPushAndUnpublish) {
  Fixture f;
  auto pending = start_publish(f.manager, {.name = "telemetry", .frame_encoding = 7});  // Json
  // The publication stays open until the SFU answers, so it runs on its own thread while this one
  // waits for the request and plays the SFU.
  auto req = publish_request(f.delegate->wait_request(1));
  EXPECT_EQ(req.pub_handle, 1u);
  EXPECT_EQ(req.name, "telemetry");
  EXPECT_EQ(req.encryption_or_default(), zv::proto::Encryption_Type::None);
  ASSERT_TRUE(req.frame_encoding.has_value());
  EXPECT_FALSE(req.schema.has_value());

  auto info = proto_info(1, "DTR_a", "telemetry");
  // proto_info takes no encoding, so the answer copies the one requested; the index 7 passed to
  // start_publish is then expected back from track_info.
  info.frame_encoding = req.frame_encoding;
  ASSERT_EQ(handle_publish_response(f.manager, publish_response(info)).code, 0);
  Outcome published = pending.get();
  ASSERT_EQ(published.code, 0);
  const uint64_t track = published.value;

  Info i = track_info(track);
  EXPECT_EQ(i.sid, "DTR_a");
  EXPECT_EQ(i.name, "telemetry");
  EXPECT_FALSE(i.uses_e2ee);
  EXPECT_EQ(i.frame_encoding, 7);
  EXPECT_FALSE(i.schema.has_value());
  EXPECT_TRUE(is_published(track));

  // One byte more than a packet holds: Start and Final, both with the user timestamp.
  const ByteList payload = pattern(16000 - 24 + 1);
  // A header with a user timestamp takes 24 bytes, leaving 15976 of a 16000-byte packet for
  // payload. These 15977 bytes therefore need a second packet.
  ASSERT_EQ(try_push(track, payload, 99).code, 0);
  auto packets = parse(f.delegate->wait_batch(1));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].marker, zv::datatrack::FrameMarker::Start);
  EXPECT_EQ(packets[1].marker, zv::datatrack::FrameMarker::Final);
  for (const auto& p : packets) {
    EXPECT_EQ(p.handle.value(), 1);
    EXPECT_EQ(p.user_timestamp, 99u);
    EXPECT_FALSE(p.e2ee.has_value());
  }
  EXPECT_EQ(joined(packets), payload);

  unpublish(track);
  // The change is visible to the caller at once: neither this check nor the refused push below
  // waits for the manager to tell the SFU.
  EXPECT_FALSE(is_published(track));
  EXPECT_EQ(push_error(try_push(track, pattern(10))), kTrackUnpublished);
  EXPECT_EQ(wait_for_unpublish(track).get().code, 0);
  // Checked before free_track, because releasing the last handle also asks for an unpublish and
  // would hide a missing request here.
  EXPECT_EQ(unpublish_handle(f.delegate->wait_request(2)), 1u);
  free_track(track);
}

TEST(LocalManager, AWaitForUnpublishOutlivesTheTrackItWaitsFor) {
  Fixture f;
  const uint64_t track = publish_confirmed(f.manager, *f.delegate, 1, {.name = "gone"}, "DTR_gone");
  // The future is made, then the last handle goes before the future is first polled.
  const uint64_t waiting = zorvane_ffi_fn_method_localdatatrack_wait_for_unpublish(clone_track(track));
  free_track(track);
  // Code 0 shows that the future holds what it needs by itself and still completes after the
  // track's handles are gone.
  EXPECT_EQ(host::finish_void(waiting).code, 0);
}

TEST(LocalManager, HandlesCountUpAndAreNeverReused) {
  Fixture f;
  uint64_t a = publish_confirmed(f.manager, *f.delegate, 1, {.name = "a"}, "DTR_a");
  uint64_t b = publish_confirmed(f.manager, *f.delegate, 2, {.name = "b"}, "DTR_b");
  free_track(a);  // releasing the last reference unpublishes
  // Waiting here fixes the numbering: the unpublish is request 3, so the publication of "c" is
  // request 4. It also means handle 1 is already given up when "c" asks for one.
  EXPECT_EQ(unpublish_handle(f.delegate->wait_request(3)), 1u);
  uint64_t c = publish_confirmed(f.manager, *f.delegate, 4, {.name = "c"}, "DTR_c");
  auto reqs = f.delegate->requests();
  // The vector counts from 0 and wait_request from 1, so requests 2 and 4 are at positions 1 and
  // 3.
  EXPECT_EQ(publish_request(reqs[1]).pub_handle, 2u);
  // The new track gets 3 although 1 is no longer in use.
  EXPECT_EQ(publish_request(reqs[3]).pub_handle, 3u);
  free_track(b);
  free_track(c);
}

TEST(LocalManager, SchemaWithoutFrameEncodingFailsAtOnceAndSendsNothing) {
  Fixture f;
  // The future is read without any answer from the SFU, which works only because the options are
  // refused before a request goes out.
  Outcome o = start_publish(f.manager, {.name = "x", .schema = Schema{"pkg.Msg", 1}}).get();
  ASSERT_EQ(o.code, 1);
  FlatError e = flat_error(o.buffer);
  EXPECT_EQ(e.index, 7);  // InvalidSchema
  EXPECT_EQ(e.text, "Frame encoding is required when providing schema ID");
  // The next publication's request is the first the host sees.
  auto next = start_publish(f.manager, {.name = "y"});
  EXPECT_EQ(publish_request(f.delegate->wait_request(1)).name, "y");
  // Nobody confirms "y", so releasing the manager is what completes its future; otherwise the get
  // below would sit out the publish timeout.
  f.release();
  EXPECT_EQ(flat_error(next.get().buffer).index, 6);  // Disconnected
}

TEST(LocalManager, SchemaAndEncodingReachTheSfuAndTheTrackInfo) {
  Fixture f;
  auto pending = start_publish(f.manager, {.name = "ros", .schema = Schema{"geometry", 9, "my-idl"},
                                           .frame_encoding = 9, .custom_encoding = "my-wire"});
  // The custom texts travel from the options into this request, back in the confirmation and out
  // through track_info, so the checks below cover the conversions in both directions.
  auto req = publish_request(f.delegate->wait_request(1));
  // Both have to be present before they are copied into the answer, or the later checks would fail
  // for a misleading reason.
  ASSERT_TRUE(req.schema && req.frame_encoding);
  auto info = proto_info(req.pub_handle, "DTR_r", "ros");
  info.schema = req.schema;
  info.frame_encoding = req.frame_encoding;
  ASSERT_EQ(handle_publish_response(f.manager, publish_response(info)).code, 0);
  uint64_t track = pending.get().value;
  Info i = track_info(track);
  ASSERT_TRUE(i.schema.has_value());
  EXPECT_EQ(i.schema->name, "geometry");
  EXPECT_EQ(i.schema->encoding, 9);
  EXPECT_EQ(i.schema->custom, "my-idl");
  EXPECT_EQ(i.frame_encoding, 9);
  EXPECT_EQ(i.custom_encoding, "my-wire");
  free_track(track);
}

TEST(LocalManager, AnEncodingIndexThatNamesNoCaseFailsTheConversion) {
  Fixture f;
  struct Case {
    Options options;
    std::string text;
  };
  // Valid indexes run from 1 to 9, so 10 and 0 lie just outside on either side. The second case
  // has a valid frame encoding, which leaves the schema's encoding as the only bad value.
  const Case cases[] = {
      {{.name = "x", .frame_encoding = 10}, "Invalid DataTrackFrameEncoding enum value: 10"},
      {{.name = "x", .schema = Schema{"s", 0}, .frame_encoding = 3}, "Invalid DataTrackSchemaEncoding enum value: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome o = start_publish(f.manager, c.options).get();
    // Status 2 rather than 1: the argument fails to convert before the manager sees it, so the
    // buffer is plain text with no case index in front.
    ASSERT_EQ(o.code, 2);
    EXPECT_EQ(std::string(o.buffer.begin(), o.buffer.end()), "Failed to convert arg 'options':\n" + c.text);
  }
  EXPECT_TRUE(f.delegate->requests().empty());
}

TEST(LocalManager, SfuRejectionsFailThePublication) {
  struct Case {
    RequestResponse_Reason reason;
    int32_t index;
    std::string text;
  };
  // Three reasons have an error case of their own and drop the SFU's message. The other two share
  // case 8, whose text carries that message, here "too many tracks".
  const Case cases[] = {
      {RequestResponse_Reason::NotAllowed, 1, "Data track publishing unauthorized"},
      {RequestResponse_Reason::DuplicateName, 2, "Track name already taken"},
      {RequestResponse_Reason::InvalidName, 3, "Track name invalid"},
      {RequestResponse_Reason::LimitExceeded, 8, "SFU rejected: too many tracks"},
      {RequestResponse_Reason::NotFound, 8, "SFU rejected: too many tracks"},
  };
  Fixture f;
  // Counts requests across the cases, since they share one manager and each publication sends one
  // request.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pending = start_publish(f.manager, {.name = "t"});
    auto req = publish_request(f.delegate->wait_request(++n));
    // The answer has to name the handle from the request, which differs from case to case because
    // handles are not reused.
    ASSERT_EQ(handle_request_response(f.manager, request_response(req.pub_handle, c.reason, "too many tracks")).code,
              0);
    Outcome o = pending.get();
    ASSERT_EQ(o.code, 1);
    FlatError e = flat_error(o.buffer);
    EXPECT_EQ(e.index, c.index);
    EXPECT_EQ(e.text, c.text);
  }
}

TEST(LocalManager, AnAcceptingRequestResponseLeavesThePublicationPending) {
  Fixture f;
  auto pending = start_publish(f.manager, {.name = "t"});
  auto req = publish_request(f.delegate->wait_request(1));
  for (auto reason : {RequestResponse_Reason::Ok, RequestResponse_Reason::Queued,
                      static_cast<RequestResponse_Reason>(99)}) {  // a number that names no reason reads as Ok
    // Code 0 says only that the response was accepted, which is why the state of the publication
    // is checked separately below.
    ASSERT_EQ(handle_request_response(f.manager, request_response(req.pub_handle, reason, "fine")).code, 0);
  }
  // Still pending: the later confirmation completes it, and nothing asks to unpublish.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(handle_publish_response(f.manager, publish_response(proto_info(req.pub_handle, "DTR_t", "t"))).code, 0);
  Outcome o = pending.get();
  ASSERT_EQ(o.code, 0);
  EXPECT_TRUE(is_published(o.value));
  // One entry in the sync state and one request in total: the confirmed track is kept, and no
  // unpublish or repeated publish was sent.
  EXPECT_EQ(sync_state(f.manager).size(), 1u);
  EXPECT_EQ(f.delegate->requests().size(), 1u);
  free_track(o.value);
}

TEST(LocalManager, RequestResponsesAboutOtherRequestsChangeNothing) {
  Fixture f;
  auto pending = start_publish(f.manager, {.name = "t"});
  auto req = publish_request(f.delegate->wait_request(1));

  zv::proto::RequestResponse about_unpublish;
  about_unpublish.reason = RequestResponse_Reason::NotAllowed;
  // The handle is that of the pending publication but the request concerned is an unpublish, so
  // the refusal must not be applied to the publication.
  about_unpublish.request = zv::proto::RequestResponse::Request::UnpublishDataTrack{{req.pub_handle}};
  zv::proto::SignalResponse r;
  r.message = zv::proto::SignalResponse::Message::RequestResponse{about_unpublish};
  EXPECT_EQ(handle_request_response(f.manager, encode_response(r)).code, 0);
  // Handle 0 is reserved, and 70000 below does not fit the 16 bits of a handle. Both responses are
  // accepted with code 0 and have no effect.
  EXPECT_EQ(handle_request_response(f.manager, request_response(0, RequestResponse_Reason::NotAllowed)).code, 0);
  EXPECT_EQ(handle_request_response(f.manager, request_response(70000, RequestResponse_Reason::NotAllowed)).code, 0);

  // A refusal wrongly applied above would already have failed the publication, and this
  // confirmation could not complete it.
  ASSERT_EQ(handle_publish_response(f.manager, publish_response(proto_info(req.pub_handle, "DTR_t", "t"))).code, 0);
  Outcome o = pending.get();
  ASSERT_EQ(o.code, 0);
  free_track(o.value);
}

TEST(LocalManager, UnusableSignalResponsesFailWithTheirCase) {
  zv::proto::SignalResponse join;
  join.message = zv::proto::SignalResponse::Message::Join{};
  zv::proto::SignalResponse no_info;
  no_info.message = zv::proto::SignalResponse::Message::PublishDataTrackResponse{};
  struct Case {
    const char* what;
    ByteList res;
    bool publish;  // handle_sfu_publish_response, else handle_sfu_request_response
    int32_t index;
    std::string text;  // the whole text, or its prefix for Decode
  };
  // Empty input is a valid protobuf message with no field set, so it gives case 2, not the
  // decoding error of case 1. A publish response is well formed too, but handed to the other call
  // it is of an unsupported type.
  const Case cases[] = {
      {"not protobuf", {0xFF, 0xFF, 0xFF}, true, 1, "Response decoding failed: "},
      {"not protobuf", {0xFF, 0xFF, 0xFF}, false, 1, "Response decoding failed: "},
      {"no message", {}, true, 2, "Response container has no message"},
      {"no message", {}, false, 2, "Response container has no message"},
      {"join response", encode_response(join), true, 3, "Unsupported response type in this context"},
      {"join response", encode_response(join), false, 3, "Unsupported response type in this context"},
      {"publish response", publish_response(proto_info(1, "DTR_x", "x")), false, 3,
       "Unsupported response type in this context"},
      {"missing info", encode_response(no_info), true, 4, "Missing info"},
      {"handle 0", publish_response(proto_info(0, "bad", "x")), true, 4, "0x0 is reserved"},
      {"bad sid", publish_response(proto_info(5, "TR_x", "x")), true, 4, "Invalid data track SID"},
      {"custom e2ee", [] {
         auto i = proto_info(5, "DTR_x", "x");
         i.encryption = zv::proto::Encryption_Type::Custom;
         return publish_response(i);
       }(), true, 4, "Unsupported E2EE type: Custom"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.publish ? " (publish)" : " (request)"));
    Outcome o = c.publish ? handle_publish_response(f.manager, c.res) : handle_request_response(f.manager, c.res);
    ASSERT_EQ(o.code, 1);
    FlatError e = flat_error(o.buffer);
    EXPECT_EQ(e.index, c.index);
    // A decoding error ends with the decoder's own detail, so only the prefix is fixed; the size
    // check makes sure that some detail follows it.
    if (c.index == 1) {
      EXPECT_TRUE(e.text.starts_with(c.text)) << e.text;
      EXPECT_GT(e.text.size(), c.text.size());
    } else {
      EXPECT_EQ(e.text, c.text);
    }
  }
  // A confirmation nobody waits for is answered with an unpublish request.
  EXPECT_EQ(handle_publish_response(f.manager, publish_response(proto_info(9, "DTR_z", "z"))).code, 0);
  // Handle 9 was never given to a publication. As this is the host's first request, it also shows
  // that the failed responses above led to none.
  EXPECT_EQ(unpublish_handle(f.delegate->wait_request(1)), 9u);
}

TEST(LocalManager, TimeoutThenALateConfirmationIsAnsweredWithAnUnpublish) {
  Fixture f;
  auto pending = start_publish(f.manager, {.name = "slow"});
  auto req = publish_request(f.delegate->wait_request(1));
  Outcome o = pending.get();  // 10 s without an answer
  ASSERT_EQ(o.code, 1);
  FlatError e = flat_error(o.buffer);
  EXPECT_EQ(e.index, 4);
  EXPECT_EQ(e.text, "Publish data track timed-out");
  // The timeout has ended the publication, so the confirmation finds no one waiting. It is still
  // accepted with code 0.
  ASSERT_EQ(handle_publish_response(f.manager, publish_response(proto_info(req.pub_handle, "DTR_s", "slow"))).code, 0);
  // The unpublish keeps the SFU from holding a track that no caller here owns.
  EXPECT_EQ(unpublish_handle(f.delegate->wait_request(2)), req.pub_handle);
}

TEST(LocalManager, SyncStateListsOnlyConfirmedTracksWithTheirCurrentSid) {
  Fixture f;
  uint64_t a = publish_confirmed(f.manager, *f.delegate, 1, {.name = "a"}, "DTR_a");
  uint64_t b = publish_confirmed(f.manager, *f.delegate, 2, {.name = "b", .frame_encoding = 5}, "DTR_b");
  // Left unconfirmed on purpose: its request has reached the host, yet it must be absent from the
  // sync state.
  auto pending = start_publish(f.manager, {.name = "c"});
  (void)f.delegate->wait_request(3);

  // Keyed by handle so that the checks do not depend on the order in which the tracks are listed.
  std::map<uint32_t, zv::proto::DataTrackInfo> infos;
  for (const auto& bytes : sync_state(f.manager)) {
    auto r = zv::proto::decode<zv::proto::PublishDataTrackResponse>(zv::Bytes::copy_from(std::span<const uint8_t>(bytes)));
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(r->info.has_value());
    infos[r->info->pub_handle] = *r->info;
  }
  // Checked before the lookups below, because operator[] on a map inserts an empty entry for a
  // missing key and would change the size.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].sid, "DTR_a");
  EXPECT_EQ(infos[1].name, "a");
  EXPECT_EQ(infos[2].sid, "DTR_b");
  EXPECT_TRUE(infos[2].frame_encoding.has_value());
  EXPECT_EQ(infos[2].encryption_or_default(), zv::proto::Encryption_Type::None);
  free_track(a);
  free_track(b);
  // Ends the publication of "c", which would otherwise stay open until its timeout.
  f.release();
  EXPECT_EQ(flat_error(pending.get().buffer).index, 6);
}

// ---- republish -------------------------------------------------------------------

// A confirmed track of handle 1 whose republish request the host has received.
uint64_t republishing_track(Fixture& f) {
  uint64_t track = publish_confirmed(f.manager, *f.delegate, 1, {.name = "t"}, "DTR_old");
  republish(f.manager);
  // Seeing request 2 proves that the manager has begun the republish. The helper leaves it
  // unanswered, so the caller gets a track that is still waiting for its new SID.
  auto again = publish_request(f.delegate->wait_request(2));
  EXPECT_EQ(again.pub_handle, 1u);
  EXPECT_EQ(again.name, "t");
  return track;
}

TEST(LocalManager, RepublishSwapsTheSidAndRefusesFramesMeanwhile) {
  Fixture f;
  uint64_t track = republishing_track(f);
  // The track is not gone, only unable to send, so the refusal is the queue-full case and the old
  // SID stays readable.
  EXPECT_EQ(push_error(try_push(track, pattern(5))), kQueueFull);
  EXPECT_TRUE(is_published(track));
  EXPECT_EQ(track_info(track).sid, "DTR_old");

  ASSERT_EQ(handle_publish_response(f.manager, publish_response(proto_info(1, "DTR_new", "t"))).code, 0);
  // The confirmation is handled by the manager task: wait until pushing works again.
  for (int i = 0; i < 2000 && try_push(track, pattern(5)).code != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop gives up after about 10 s (2000 tries, 5 ms apart). Once a push succeeds the
  // republish is over, so the new SID must be visible.
  EXPECT_EQ(track_info(track).sid, "DTR_new");
  EXPECT_EQ(parse(f.delegate->wait_batch(1)).size(), 1u);
  free_track(track);
}

TEST(LocalManager, RepublishAsksForEncryptionByTheTrackNotByTheManager) {
  Fixture f(/*with_encryption=*/true);
  auto pending = start_publish(f.manager, {.name = "t"});
  auto first = publish_request(f.delegate->wait_request(1));
  // For a first publication the manager's provider decides what is asked for; the SFU's answer
  // then decides what the track does.
  EXPECT_EQ(first.encryption_or_default(), zv::proto::Encryption_Type::Gcm);  // the manager has a provider
  // The SFU confirms the track without encryption.
  ASSERT_EQ(handle_publish_response(f.manager, publish_response(proto_info(1, "DTR_t", "t", false))).code, 0);
  uint64_t track = pending.get().value;
  EXPECT_FALSE(track_info(track).uses_e2ee);
  ASSERT_EQ(try_push(track, pattern(100)).code, 0);
  auto packets = parse(f.delegate->wait_batch(1));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_FALSE(packets[0].e2ee.has_value());
  // The provider is there but was not called for the frame, matching the packet without an
  // encryption header.
  EXPECT_EQ(f.encryption->calls(), 0);

  republish(f.manager);
  // Asking for Gcm again would contradict what the track already sends, so the request follows the
  // track's confirmed state.
  EXPECT_EQ(publish_request(f.delegate->wait_request(2)).encryption_or_default(), zv::proto::Encryption_Type::None);
  free_track(track);
}

TEST(LocalManager, UnpublishDuringARepublishStaysUnpublished) {
  Fixture f;
  uint64_t track = republishing_track(f);
  unpublish(track);
  // The unpublish and this confirmation are handled in either order. If the confirmation wins it
  // must not bring the track back.
  ASSERT_EQ(handle_publish_response(f.manager, publish_response(proto_info(1, "DTR_new", "t"))).code, 0);
  EXPECT_EQ(wait_for_unpublish(track).get().code, 0);
  // Whichever reached the manager first, the handle ends unpublished at the SFU.
  (void)f.delegate->wait_request(3);
  EXPECT_TRUE(sync_state(f.manager).empty());
  EXPECT_FALSE(is_published(track));
  EXPECT_EQ(push_error(try_push(track, pattern(5))), kTrackUnpublished);
  // The position of the unpublish among the requests depends on that order, so the whole list is
  // searched.
  bool asked = false;
  for (const auto& r : f.delegate->requests()) asked |= unpublish_handle(r) == 1u;
  EXPECT_TRUE(asked);
  free_track(track);
}

TEST(LocalManager, AFailedRepublishUnpublishesTheTrack) {
  Fixture f;
  uint64_t track = republishing_track(f);
  ASSERT_EQ(handle_request_response(f.manager, request_response(1, RequestResponse_Reason::NotAllowed)).code, 0);
  // No publish call is waiting any more to receive the error; the refusal shows as the end of the
  // track and as a log record.
  EXPECT_EQ(wait_for_unpublish(track).get().code, 0);
  EXPECT_EQ(push_error(try_push(track, pattern(5))), kTrackUnpublished);
  EXPECT_TRUE(wait_log([](const LogRecord& r) { return r.message == "Republish failed for track 1"; }));
  free_track(track);
}

TEST(LocalManager, ADuplicateConfirmationKeepsTheTrack) {
  Fixture f;
  uint64_t track = publish_confirmed(f.manager, *f.delegate, 1, {.name = "t"}, "DTR_t");
  ASSERT_EQ(handle_publish_response(f.manager, publish_response(proto_info(1, "DTR_t", "t"))).code, 0);
  // Waiting for the record makes sure the duplicate has been handled before the track is examined;
  // code 0 above does not promise that.
  EXPECT_TRUE(wait_log([](const LogRecord& r) { return r.message == "Track 1 already active" && r.level == 2; }));
  EXPECT_EQ(sync_state(f.manager).size(), 1u);
  ASSERT_EQ(try_push(track, pattern(5)).code, 0);
  EXPECT_EQ(parse(f.delegate->wait_batch(1)).size(), 1u);
  // Still known to the manager: republished, and ended by the shutdown.
  republish(f.manager);
  EXPECT_EQ(publish_request(f.delegate->wait_request(2)).pub_handle, 1u);
  f.release();
  // The shutdown can end only tracks the manager still knows, so completion here shows that the
  // duplicate did not make it lose this one.
  EXPECT_EQ(wait_for_unpublish(track).get().code, 0);
  free_track(track);
}

// ---- shutdown --------------------------------------------------------------------

TEST(LocalManager, ReleaseFailsPendingPublicationsAndEndsTracksWithoutUnpublishRequests) {
  Fixture f;
  uint64_t track = publish_confirmed(f.manager, *f.delegate, 1, {.name = "a"}, "DTR_a");
  auto pending = start_publish(f.manager, {.name = "b"});
  (void)f.delegate->wait_request(2);
  f.release();
  Outcome o = pending.get();
  ASSERT_EQ(o.code, 1);
  FlatError e = flat_error(o.buffer);
  EXPECT_EQ(e.index, 6);
  EXPECT_EQ(e.text, "Room disconnected");
  EXPECT_EQ(wait_for_unpublish(track).get().code, 0);
  EXPECT_EQ(push_error(try_push(track, pattern(5))), kTrackUnpublished);
  // Waits for the manager to let go of the delegate, after which no further request can arrive and
  // the counts below are final.
  f.delegate->wait_freed();
  EXPECT_EQ(f.delegate->frees(), 1);
  EXPECT_EQ(f.delegate->requests().size(), 2u);  // the two publish requests only
  free_track(track);
}

TEST(LocalManager, ShutdownWithMoreActiveTracksThanTheInputHoldsReturns) {
  Fixture f;
  std::vector<uint64_t> tracks;
  // The loop starts at 1 so that i is also the number of the request to wait for. The count has to
  // stay above the capacity of the manager's input, or the test no longer covers that case.
  for (size_t i = 1; i <= 600; ++i)
    tracks.push_back(publish_confirmed(f.manager, *f.delegate, i, {.name = "t" + std::to_string(i)},
                                       "DTR_" + std::to_string(i)));
  f.release();
  // A shutdown that blocks on its own full input would never log this, so the limit turns a hang
  // into a failure. It is longer than the default because 600 tracks have to end.
  EXPECT_TRUE(wait_log([](const LogRecord& r) { return r.message == "Task ended"; }, std::chrono::seconds(30)));
  for (uint64_t t : tracks) {
    EXPECT_FALSE(is_published(t));
    free_track(t);
  }
  f.delegate->wait_freed();
  // With the whole connection going away, ending the tracks sends no unpublish for them, and
  // freeing their handles afterwards adds none.
  for (const auto& r : f.delegate->requests()) EXPECT_FALSE(unpublish_handle(r).has_value());
}

// ---- frames ----------------------------------------------------------------------

TEST(LocalManager, AFrameReceiversCannotReassembleIsRefusedAtTheSender) {
  Fixture f;
  uint64_t track = publish_confirmed(f.manager, *f.delegate, 1, {.name = "t"}, "DTR_t");
  // With 15988 payload bytes to a packet, 3 MiB would take 197 packets.
  EXPECT_EQ(push_error(try_push(track, pattern(3 * 1024 * 1024))), kQueueFull);
  // The largest frame 128 packets carry goes through; one byte more does not.
  const size_t largest = 128 * (16000 - 12);
  // Without a timestamp the header is 12 bytes, so the limit is 128 * 15988 = 2046464 bytes. One
  // more byte would need packet 129.
  EXPECT_EQ(push_error(try_push(track, pattern(largest + 1))), kQueueFull);
  ASSERT_EQ(try_push(track, pattern(largest)).code, 0);
  auto packets = parse(f.delegate->wait_batch(1));
  EXPECT_EQ(packets.size(), 128u);
  EXPECT_EQ(joined(packets), pattern(largest));
  // The two refused frames were turned away whole, with no part of them sent.
  EXPECT_EQ(f.delegate->batch_count(), 1u);
  free_track(track);
}

TEST(LocalManager, EncryptedFramesAndProviderFailuresCostOneFrameEach) {
  Fixture f(/*with_encryption=*/true);
  uint64_t track = publish_confirmed(f.manager, *f.delegate, 1, {.name = "t"}, "DTR_t", /*e2ee=*/true);
  EXPECT_TRUE(track_info(track).uses_e2ee);
  // Each encrypt call takes one queued outcome in this order, so the first three frames fail and
  // the fourth finds the queue empty and succeeds.
  f.encryption->queue(Encryption::Outcome::Declared);
  f.encryption->queue(Encryption::Outcome::Unexpected);
  f.encryption->queue(Encryption::Outcome::LongIv);
  // The push reports code 0 even when the provider fails; such a failure appears only in the log
  // and in the missing batch.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(try_push(track, pattern(20000), 5).code, 0);
  // Only the fourth frame is sent: two packets with one key index and IV, a 40-byte header.
  auto batch = f.delegate->wait_batch(1);
  auto packets = parse(batch);
  // A 40-byte header leaves 15960 bytes per packet, so 20000 bytes need two.
  ASSERT_EQ(packets.size(), 2u);
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(packets[i].e2ee.has_value());
    EXPECT_EQ(packets[i].e2ee->key_index, 7);
    EXPECT_EQ(packets[i].e2ee, packets[0].e2ee);
    EXPECT_EQ(batch[i].size(), 40 + packets[i].payload.size());
    EXPECT_EQ(packets[i].frame_number, 0) << "failed frames use no frame number";
  }
  ByteList expected = pattern(20000);
  // The test provider XORs with its key index, which is 7.
  for (auto& b : expected) b ^= 7;
  EXPECT_EQ(joined(packets), expected);
  // Four calls for four frames, although the last became two packets: a frame is encrypted once as
  // a whole and then split, which is why its packets share one IV.
  EXPECT_EQ(f.encryption->calls(), 4);
  for (const char* reason : {"Encryption failed: key not ready", "Encryption failed: provider crashed"}) {
    EXPECT_TRUE(wait_log([&](const LogRecord& r) {
      return r.message == std::string("Process failed: ") + reason && r.target == "zorvane_datatrack::local::manager";
    })) << reason;
  }
  // The third outcome answers with a 16-byte IV, which is refused before anything is sent.
  EXPECT_TRUE(wait_log([](const LogRecord& r) { return r.message.find("IV must be exactly 12 bytes") != std::string::npos; }));
  EXPECT_EQ(f.delegate->batch_count(), 1u);
  free_track(track);
  f.release();
  f.delegate->wait_freed();
}

TEST(LocalManager, AFailingDelegateCallIsLoggedAndTheNextOutputStillArrives) {
  Fixture f;
  f.delegate->fail_signal_requests(1);
  // The helper waits for request 1, which the delegate counts even though it fails the call; the
  // confirmation then completes the publication as usual.
  uint64_t track = publish_confirmed(f.manager, *f.delegate, 1, {.name = "t"}, "DTR_t");
  EXPECT_TRUE(wait_log([](const LogRecord& r) {
    return r.level == 2 && r.message.find("host is busy") != std::string::npos;
  }));
  unpublish(track);
  // The failed call keeps number 1, so the unpublish is request 2.
  EXPECT_EQ(unpublish_handle(f.delegate->wait_request(2)), 1u);
  free_track(track);
}

TEST(LocalManager, EveryRecordOfTheManagerHasItsTarget) {
  {
    // The inner scope destroys the fixture and so frees the manager, without which "Task ended"
    // would not be logged.
    Fixture f;
    uint64_t track = publish_confirmed(f.manager, *f.delegate, 1, {.name = "t"}, "DTR_t");
    ASSERT_EQ(try_push(track, pattern(10)).code, 0);
    (void)f.delegate->wait_batch(1);
    free_track(track);
    (void)f.delegate->wait_request(2);
  }
  // Reading up to the manager's last record also collects those before it, so logs() below has
  // them.
  ASSERT_TRUE(wait_log([](const LogRecord& r) { return r.message == "Task ended"; }));
  size_t seen = 0;
  for (const auto& r : logs()) {
    if (r.target.starts_with("zorvane_datatrack")) {
      EXPECT_EQ(r.target, "zorvane_datatrack::local::manager") << r.message;
      ++seen;
    }
  }
  // The lower bound keeps the loop from passing without having compared anything.
  EXPECT_GE(seen, 5u);  // task started, input events, track task started and ended, task ended
}

// ---- races -------------------------------------------------------------------------

// Pushes from several threads (encrypting on those threads in every other pair of
// rounds) race unpublish and the manager's release; every push gets a defined
// answer and every object goes away.
TEST(LocalManager, PushesRaceUnpublishAndRelease) {
  for (int round = 0; round < 20; ++round) {
    // The choices repeat every 12 rounds and so cover every combination: round 3 encrypts,
    // unpublishes and releases, while round 6 encrypts, republishes and releases.
    const bool e2ee = round % 4 >= 2;
    Fixture f(e2ee);
    uint64_t track = publish_confirmed(f.manager, *f.delegate, 1, {.name = "t"}, "DTR_t", e2ee);
    std::atomic<bool> go{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t) {
      pushers.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          Outcome o = try_push(track, pattern(100 + t));
          if (o.code != 0) {
            int32_t e = push_error(o);
            // Queue full also covers a republish under way, so both answers are legitimate in any
            // round. Another index would be an undefined result.
            EXPECT_TRUE(e == kQueueFull || e == kTrackUnpublished);
          }
        }
      });
    }
    go = true;
    if (round % 2) {
      unpublish(track);
    } else {
      republish(f.manager);
    }
    if (round % 3 == 0) f.release();
    // The pushers use the track handle without a clone of their own, so they have to finish before
    // it is freed.
    for (auto& p : pushers) p.join();
    free_track(track);
    if (e2ee) {
      // The manager's tasks may still hold the provider at this moment, so 0 is allowed; 2 would
      // mean a double free.
      EXPECT_LE(f.encryption->frees(), 1);
    }
  }
}

// Publications race the release of the manager: each fails with Disconnected or
// (when confirmed first) yields a track that the shutdown ends.
TEST(LocalManager, PublicationsRaceTheRelease) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    std::vector<std::future<Outcome>> pending;
    for (int i = 0; i < 5; ++i) pending.push_back(start_publish(f.manager, {.name = "t" + std::to_string(i)}));
    // The clone is made in the capture, on this thread and before the release, so the confirmer
    // owns a handle that f.release() cannot invalidate.
    std::thread confirmer([&, m = clone_manager(f.manager)] {
      for (uint32_t h = 1; h <= 5; ++h)
        (void)handle_publish_response(m, publish_response(proto_info(h, "DTR_" + std::to_string(h), "t")));
      // The manager goes away when both handles are freed, so this call or f.release() may be the
      // one that starts the shutdown.
      free_manager(m);
    });
    // Odd rounds give the confirmer a chance to run first, which varies how many publications are
    // confirmed before the release.
    if (round % 2) std::this_thread::yield();
    f.release();
    confirmer.join();
    for (auto& p : pending) {
      Outcome o = p.get();
      if (o.code == 0) {
        // Needs no unpublish call: the shutdown has to end the track, or this get would not
        // return.
        EXPECT_EQ(wait_for_unpublish(o.value).get().code, 0);
        free_track(o.value);
      } else {
        ASSERT_EQ(o.code, 1);
        // A confirmation that arrives before its publication exists is of no use to it; that
        // publication stays open until the shutdown fails it with Disconnected.
        EXPECT_EQ(flat_error(o.buffer).index, 6);
      }
    }
    // Each round ends only when its manager has let go of the delegate, so a leaked reference is
    // caught in the round that caused it.
    f.delegate->wait_freed();
  }
}

}  // namespace

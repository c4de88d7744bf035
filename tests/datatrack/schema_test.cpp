/*
 * Pins down which frame and schema encodings may be declared together, how encodings map to their
 * well-known numbers, which strings pass as a track SID, and the exact text of the errors. The
 * pair test runs the full product of two kind tables through a helper that reduces the validator's
 * result to an optional error kind, so acceptance and each kind of refusal are compared in the
 * same way. The number tests check writing and reading separately, because reading also accepts
 * numbers that writing never produces. The tests share only constants and can run in any order.
 */
#include "datatrack/schema.h"

#include <set>

#include <gtest/gtest.h>

#include "datatrack/errors.h"
#include "datatrack/track.h"
#include "testing/result_matchers.h"

namespace zv::datatrack {
namespace {

using ::zv::test::IsErr;

using FK = DataTrackFrameEncoding::Kind;
using SK = DataTrackSchemaEncoding::Kind;
using SE = SchemaError::Kind;

// The pair test walks these two tables, so a kind missing here goes untested without any failure.
constexpr FK kFrameKinds[] = {FK::Ros1, FK::Cdr, FK::Protobuf, FK::Flatbuffer,
                              FK::Cbor, FK::Msgpack, FK::Json, FK::Other, FK::Custom};
constexpr SK kSchemaKinds[] = {SK::Protobuf, SK::Flatbuffer, SK::Ros1Msg, SK::Ros2Msg, SK::Ros2Idl,
                               SK::OmgIdl, SK::JsonSchema, SK::Other, SK::Custom};

// Custom carries a text and is built with `named`; the other kinds are complete with the kind
// alone.
DataTrackFrameEncoding frame(FK k) {
  return k == FK::Custom ? DataTrackFrameEncoding::named("my-codec") : DataTrackFrameEncoding::of(k);
}
DataTrackSchemaId schema(SK k) {
  return {"pkg.Msg", k == SK::Custom ? DataTrackSchemaEncoding::named("my-idl") : DataTrackSchemaEncoding::of(k)};
}

// An empty result means the pair was accepted. The error is wrapped in an optional so that both
// arms of the conditional have a common type.
std::optional<SE> outcome(const std::optional<DataTrackFrameEncoding>& f, const std::optional<DataTrackSchemaId>& s) {
  auto r = validate_schema_encoding(f, s);
  return r.ok() ? std::nullopt : std::optional(r.error().kind);
}

// The expected result is worked out from two small sets and compared for all 9 x 9 pairs, plus the
// cases where one side or both are absent.
TEST(SchemaValidation, EveryPair) {
  // The pairs a publisher may declare; Other and Custom frames take any schema.
  const std::set<std::pair<FK, SK>> allowed = {
      {FK::Ros1, SK::Ros1Msg},   {FK::Cdr, SK::Ros2Msg},          {FK::Cdr, SK::Ros2Idl},
      {FK::Cdr, SK::OmgIdl},     {FK::Protobuf, SK::Protobuf},    {FK::Flatbuffer, SK::Flatbuffer},
      {FK::Json, SK::JsonSchema},
  };
  // These kinds are refused without a schema. Json is not among them although it has a matching
  // schema, so it may stand alone or with JsonSchema. Cbor and Msgpack are in neither set:
  // accepted alone, refused with any schema.
  const std::set<FK> needs_schema = {FK::Ros1, FK::Cdr, FK::Protobuf, FK::Flatbuffer};

  EXPECT_EQ(outcome(std::nullopt, std::nullopt), std::nullopt);
  // A schema without a frame encoding gets its own error, whatever the schema's kind.
  for (SK s : kSchemaKinds) EXPECT_EQ(outcome(std::nullopt, schema(s)), SE::MissingFrameEncoding);
  for (FK f : kFrameKinds) {
    SCOPED_TRACE(static_cast<int>(f));
    // Cdr alone gives MissingSchemaId, while Json, Cbor or Custom alone pass.
    EXPECT_EQ(outcome(frame(f), std::nullopt),
              needs_schema.count(f) ? std::optional(SE::MissingSchemaId) : std::nullopt);
    for (SK s : kSchemaKinds) {
      SCOPED_TRACE(static_cast<int>(s));
      // Cdr with Ros2Idl is in the set and passes; Cdr with Ros1Msg is not and gives Incompatible;
      // Custom passes with each schema kind.
      const bool ok = f == FK::Other || f == FK::Custom || allowed.count({f, s});
      EXPECT_EQ(outcome(frame(f), schema(s)), ok ? std::nullopt : std::optional(SE::Incompatible));
    }
  }
}

TEST(SchemaValidation, Texts) {
  EXPECT_EQ(SchemaError{SE::MissingFrameEncoding}.display(), "Frame encoding is required when providing schema ID");
  EXPECT_EQ(SchemaError{SE::MissingSchemaId}.display(),
            "Schema ID is required for frame encoding that is not self-describing");
  EXPECT_EQ(SchemaError{SE::Incompatible}.display(), "Specified schema and frame encodings are incompatible");
}

TEST(Encodings, WellKnownNumbers) {
  // Writing: position in declaration order plus 1, Other as 0.
  const std::pair<FK, int32_t> frames[] = {{FK::Ros1, 1},   {FK::Cdr, 2},     {FK::Protobuf, 3},
                                           {FK::Flatbuffer, 4}, {FK::Cbor, 5}, {FK::Msgpack, 6},
                                           {FK::Json, 7},   {FK::Other, 0}};
  for (auto [k, n] : frames) {
    EXPECT_EQ(DataTrackFrameEncoding::of(k).well_known(), n);
    // Reading 0 is left to the loop at the end, together with the other numbers that give Other.
    if (n != 0) {
      EXPECT_EQ(DataTrackFrameEncoding::from_well_known(n), DataTrackFrameEncoding::of(k));
    }
  }
  const std::pair<SK, int32_t> schemas[] = {{SK::Protobuf, 1}, {SK::Flatbuffer, 2}, {SK::Ros1Msg, 3},
                                            {SK::Ros2Msg, 4},  {SK::Ros2Idl, 5},    {SK::OmgIdl, 6},
                                            {SK::JsonSchema, 7}, {SK::Other, 0}};
  for (auto [k, n] : schemas) {
    EXPECT_EQ(DataTrackSchemaEncoding::of(k).well_known(), n);
    if (n != 0) {
      EXPECT_EQ(DataTrackSchemaEncoding::from_well_known(n), DataTrackSchemaEncoding::of(k));
    }
  }
  // Reading: 0 and every number outside 1..7 give Other.
  for (int32_t n : {0, 8, 9, 1000, -1}) {
    // Reading has no failure: a number from a newer peer, or a negative one, must still yield a
    // usable encoding.
    EXPECT_EQ(DataTrackFrameEncoding::from_well_known(n).kind, FK::Other) << n;
    EXPECT_EQ(DataTrackSchemaEncoding::from_well_known(n).kind, SK::Other) << n;
  }
  // Custom encodings compare by their text.
  EXPECT_EQ(DataTrackFrameEncoding::named("a"), DataTrackFrameEncoding::named("a"));
  // Equal kinds are not enough; the text has to match as well.
  EXPECT_NE(DataTrackFrameEncoding::named("a"), DataTrackFrameEncoding::named("b"));
}

TEST(DataTrackSid, Prefix) {
  EXPECT_TRUE(DataTrackSid::try_from("DTR_abc").ok());
  // The prefix alone is accepted, so nothing is required after the underscore.
  EXPECT_TRUE(DataTrackSid::try_from("DTR_").ok());
  // Near misses: empty, prefix without its underscore, lower case, another prefix, and a leading
  // space. The match is case-sensitive, starts at the first character and trims nothing.
  for (const char* bad : {"", "DTR", "dtr_abc", "TR_abc", " DTR_x"}) {
    auto r = DataTrackSid::try_from(bad);
    ASSERT_THAT(r, IsErr()) << bad;
    EXPECT_EQ(r.error().display(), "Invalid data track SID");
  }
}

TEST(DataTrackErrors, Texts) {
  using P = PublishError::Kind;
  // The fixed kinds have fixed texts. A schema error shows the text of the error inside it, and an
  // internal error shows its message unchanged, with no prefix.
  const std::pair<PublishError, const char*> publish[] = {
      {PublishError::of(P::NotAllowed), "Data track publishing unauthorized"},
      {PublishError::of(P::DuplicateName), "Track name already taken"},
      {PublishError::of(P::InvalidName), "Track name invalid"},
      {PublishError::of(P::Timeout), "Publish data track timed-out"},
      {PublishError::of(P::LimitReached), "Data track publication limit reached"},
      {PublishError::of(P::Disconnected), "Room disconnected"},
      {PublishError::invalid_schema({SE::MissingSchemaId}),
       "Schema ID is required for frame encoding that is not self-describing"},
      {PublishError::internal("SFU rejected: nope"), "SFU rejected: nope"},
  };
  for (const auto& [e, text] : publish) EXPECT_EQ(e.display(), text);

  using D = DataTrackSubscribeError::Kind;
  EXPECT_EQ(DataTrackSubscribeError::of(D::Unpublished).display(),
            "The track has been unpublished and is no longer available");
  EXPECT_EQ(DataTrackSubscribeError::of(D::Timeout).display(), "Request to subscribe to data track timed-out");
  EXPECT_EQ(DataTrackSubscribeError::of(D::Disconnected).display(), "Cannot subscribe to data track when disconnected");
  EXPECT_EQ(DataTrackSubscribeError::internal("Cannot subscribe to unknown track").display(),
            "Cannot subscribe to unknown track");

  EXPECT_EQ(display(PushFrameErrorReason::TrackUnpublished), "Track is no longer published");
  EXPECT_EQ(display(PushFrameErrorReason::QueueFull), "Frame was dropped due to the pipeline queue being full");

  // Only the decoding error puts a prefix before the given detail; the internal one passes its
  // message through.
  EXPECT_EQ(HandleSignalResponseError::decode("failed to decode Protobuf message: x").display(),
            "Response decoding failed: failed to decode Protobuf message: x");
  EXPECT_EQ(HandleSignalResponseError::empty_message().display(), "Response container has no message");
  EXPECT_EQ(HandleSignalResponseError::unsupported_type().display(), "Unsupported response type in this context");
  EXPECT_EQ(HandleSignalResponseError::internal("Missing info").display(), "Missing info");
}

}  // namespace
}  // namespace zv::datatrack

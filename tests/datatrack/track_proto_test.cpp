/*
 * Converts track descriptions from protobuf messages to the library's own type and back, and
 * checks the values, the errors and, in one case, the encoded bytes. Each reading case starts from
 * a small valid message and changes the fields under test, so a result can be traced to them.
 * Reading is tolerant of unknown numbers but strict about handles, SIDs and custom encryption. The
 * round trips at the end tie both directions together, after separate tests have fixed what each
 * one does.
 */
#include "datatrack/track_proto.h"

#include <gtest/gtest.h>

#include "datatrack/test_util.h"
#include "testing/result_matchers.h"

namespace zv::datatrack {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using FK = DataTrackFrameEncoding::Kind;
using SK = DataTrackSchemaEncoding::Kind;
using PF = proto::DataTrackFrameEncoding;
using PS = proto::DataTrackSchemaEncoding;

// The cast lets a test build a number that has no enumerator, as a message from a newer peer could
// carry.
PF pf_well_known(int32_t n) { return {PF::Value::WellKnown{static_cast<PF::WellKnown>(n)}}; }
PF pf_custom(std::string s) { return {PF::Value::Custom{std::move(s)}}; }
PS ps_well_known(int32_t n) { return {PS::Value::WellKnown{static_cast<PS::WellKnown>(n)}}; }

// The fields a successful conversion needs. Encryption, frame encoding and schema stay at their
// defaults, which convert to no encryption and two empty optionals.
proto::DataTrackInfo valid_info() {
  proto::DataTrackInfo info;
  info.pub_handle = 7;
  info.sid = "DTR_abc";
  info.name = "telemetry";
  return info;
}

// Where a message has several faults, the error shows which check comes first: the handle, then
// the encryption type, then the SID.
TEST(TrackInfoFromProto, ChecksInOrder) {
  struct Case {
    const char* name;
    uint32_t handle;
    int32_t encryption;
    const char* sid;
    const char* error;  // null: converts
    // Set only for the case with encryption 1; unknown numbers such as 5 and -1 must leave it
    // false.
    bool uses_e2ee = false;
  } cases[] = {
      {"valid", 7, 0, "DTR_abc", nullptr},
      {"gcm", 7, 1, "DTR_abc", nullptr, true},
      {"unknown encryption reads as none", 7, 5, "DTR_abc", nullptr},
      {"negative encryption reads as none", 7, -1, "DTR_abc", nullptr},
      {"reserved handle before the SID", 0, 2, "bad", "0x0 is reserved"},
      {"handle too large", 65536, 0, "DTR_abc", "value too large to be a valid track handle"},
      {"custom encryption before the SID", 7, 2, "bad", "Unsupported E2EE type: Custom"},
      {"SID without prefix", 7, 0, "TR_abc", "Invalid data track SID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = valid_info();
    info.pub_handle = c.handle;
    // Written after the valid defaults, so each case controls exactly the handle, the encryption
    // and the SID.
    info.encryption = static_cast<proto::Encryption_Type>(c.encryption);
    info.sid = c.sid;
    auto r = track_info_from_proto(info);
    if (c.error) {
      ASSERT_THAT(r, IsErr());
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      // The error text is evaluated only when the assertion fails, so a successful result is never
      // asked for its error.
      ASSERT_THAT(r, IsOk()) << r.error().display();
      EXPECT_EQ(r->handle.value(), c.handle);
      EXPECT_EQ(r->sid.get().str(), c.sid);
      EXPECT_EQ(r->name, "telemetry");
      EXPECT_EQ(r->uses_e2ee, c.uses_e2ee);
      EXPECT_FALSE(r->frame_encoding);
      EXPECT_FALSE(r->schema);
    }
  }
}

TEST(TrackInfoFromProto, Encodings) {
  // Separates "nothing declared" from "declared but not known". A missing field and a field with
  // no case set give an empty optional; the number 0 and the unknown 9 give Other.
  struct Case {
    const char* name;
    std::optional<PF> frame;
    std::optional<DataTrackFrameEncoding> expected;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"no case set", PF{}, std::nullopt},
      {"unspecified", pf_well_known(0), DataTrackFrameEncoding::of(FK::Other)},
      {"ros1", pf_well_known(1), DataTrackFrameEncoding::of(FK::Ros1)},
      {"json", pf_well_known(7), DataTrackFrameEncoding::of(FK::Json)},
      {"unknown number 9", pf_well_known(9), DataTrackFrameEncoding::of(FK::Other)},
      {"custom", pf_custom("my-codec"), DataTrackFrameEncoding::named("my-codec")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = valid_info();
    info.frame_encoding = c.frame;
    auto r = track_info_from_proto(info);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->frame_encoding, c.expected);
  }

  auto info = valid_info();
  // A schema that is present without an encoding still converts, with Other as its encoding. This
  // differs from the frame encoding, where absence stays absence.
  info.schema = proto::DataTrackSchemaId{"pkg.Msg", std::nullopt};
  EXPECT_EQ(track_info_from_proto(info)->schema,
            (DataTrackSchemaId{"pkg.Msg", DataTrackSchemaEncoding::of(SK::Other)}));
  // The same message is changed and converted again: number 5 reads as Ros2Idl, and a custom text
  // is kept as it is.
  info.schema->encoding = ps_well_known(5);
  EXPECT_EQ(track_info_from_proto(info)->schema,
            (DataTrackSchemaId{"pkg.Msg", DataTrackSchemaEncoding::of(SK::Ros2Idl)}));
  info.schema->encoding = PS{PS::Value::Custom{"idl"}};
  EXPECT_EQ(track_info_from_proto(info)->schema, (DataTrackSchemaId{"pkg.Msg", DataTrackSchemaEncoding::named("idl")}));
}

TEST(TrackInfoToProto, WritesCurrentInfo) {
  DataTrackInfo info{.name = "t",
                     .frame_encoding = DataTrackFrameEncoding::of(FK::Cdr),
                     .sid = SharedSid(*DataTrackSid::try_from("DTR_old")),
                     .schema = DataTrackSchemaId{"s", DataTrackSchemaEncoding::of(SK::OmgIdl)},
                     .handle = *TrackHandle::try_from_u32(300),
                     .uses_e2ee = true};
  // Replaced after construction, so the expected "DTR_new" shows that the conversion reads the SID
  // at the time of the call.
  info.sid.set(*DataTrackSid::try_from("DTR_new"));
  auto p = track_info_to_proto(info);
  EXPECT_EQ(p.pub_handle, 300u);
  EXPECT_EQ(p.sid, "DTR_new");
  EXPECT_EQ(p.name, "t");
  EXPECT_EQ(p.encryption, proto::Encryption_Type::Gcm);
  EXPECT_EQ(p.frame_encoding, pf_well_known(2));
  EXPECT_EQ(p.schema, (proto::DataTrackSchemaId{"s", ps_well_known(6)}));

  // With encryption off and both optionals cleared, the new message must leave the two fields
  // unset rather than write Other for them.
  info.uses_e2ee = false;
  info.frame_encoding.reset();
  info.schema.reset();
  p = track_info_to_proto(info);
  EXPECT_EQ(p.encryption, proto::Encryption_Type::None);
  EXPECT_FALSE(p.frame_encoding);
  EXPECT_FALSE(p.schema);
}

TEST(TrackInfoToProto, OtherIsWrittenAsWellKnownZero) {
  DataTrackInfo info{.name = "",
                     .frame_encoding = DataTrackFrameEncoding::of(FK::Other),
                     .sid = SharedSid(*DataTrackSid::try_from("DTR_x")),
                     .schema = std::nullopt,
                     .handle = *TrackHandle::try_from_u32(1)};
  // pub_handle 1, sid "DTR_x", then frame_encoding: key 0x2A, length 2, 0x08 0x00.
  EXPECT_EQ(test::hex(proto::encode(track_info_to_proto(info))), "080112054454525f782a020800");
}

TEST(Encodings, RoundTripThroughProto) {
  // Covers each well-known kind, Other and a custom text. Other survives because it is written as
  // 0 and 0 is read back as Other.
  for (auto f : {DataTrackFrameEncoding::of(FK::Ros1), DataTrackFrameEncoding::of(FK::Cdr),
                 DataTrackFrameEncoding::of(FK::Protobuf), DataTrackFrameEncoding::of(FK::Flatbuffer),
                 DataTrackFrameEncoding::of(FK::Cbor), DataTrackFrameEncoding::of(FK::Msgpack),
                 DataTrackFrameEncoding::of(FK::Json), DataTrackFrameEncoding::of(FK::Other),
                 DataTrackFrameEncoding::named("x")}) {
    EXPECT_EQ(frame_encoding_from_proto(frame_encoding_to_proto(f)), f);
  }
  for (auto s : {SK::Protobuf, SK::Flatbuffer, SK::Ros1Msg, SK::Ros2Msg, SK::Ros2Idl, SK::OmgIdl, SK::JsonSchema,
                 SK::Other}) {
    DataTrackSchemaId id{"n", DataTrackSchemaEncoding::of(s)};
    EXPECT_EQ(schema_from_proto(schema_to_proto(id)), id);
  }
  // Kept out of the loop because a custom encoding needs its text, which `of` does not take.
  DataTrackSchemaId custom{"n", DataTrackSchemaEncoding::named("y")};
  EXPECT_EQ(schema_from_proto(schema_to_proto(custom)), custom);
}

}  // namespace
}  // namespace zv::datatrack

// Frame encodings and schema identifiers of data tracks, and the rule that
// decides which pairs a publisher may declare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace zv::datatrack {

// How a track's frames are serialized.
struct DataTrackFrameEncoding {
  enum class Kind : uint8_t { Ros1, Cdr, Protobuf, Flatbuffer, Cbor, Msgpack, Json, Other, Custom };
  Kind kind = Kind::Other;
  std::string custom{};  // the name of a Custom encoding, empty otherwise

  static DataTrackFrameEncoding of(Kind k) { return {k, {}}; }
  static DataTrackFrameEncoding named(std::string name) { return {Kind::Custom, std::move(name)}; }

  // Protocol WellKnown number of a named case (1 to 7), 0 for Other; not for Custom.
  int32_t well_known() const;
  // 1 to 7 give the named cases, every other number Other.
  static DataTrackFrameEncoding from_well_known(int32_t number);

  friend bool operator==(const DataTrackFrameEncoding&, const DataTrackFrameEncoding&) = default;
};

// The language of a schema definition.
struct DataTrackSchemaEncoding {
  enum class Kind : uint8_t { Protobuf, Flatbuffer, Ros1Msg, Ros2Msg, Ros2Idl, OmgIdl, JsonSchema, Other, Custom };
  Kind kind = Kind::Other;
  std::string custom{};

  static DataTrackSchemaEncoding of(Kind k) { return {k, {}}; }
  static DataTrackSchemaEncoding named(std::string name) { return {Kind::Custom, std::move(name)}; }

  int32_t well_known() const;
  static DataTrackSchemaEncoding from_well_known(int32_t number);

  friend bool operator==(const DataTrackSchemaEncoding&, const DataTrackSchemaEncoding&) = default;
};

struct DataTrackSchemaId {
  std::string name;
  DataTrackSchemaEncoding encoding;

  friend bool operator==(const DataTrackSchemaId&, const DataTrackSchemaId&) = default;
};

struct SchemaError {
  enum class Kind : uint8_t { MissingFrameEncoding, MissingSchemaId, Incompatible };
  Kind kind;

  std::string display() const;
  friend bool operator==(const SchemaError&, const SchemaError&) = default;
};

// Whether a publisher may declare this frame encoding with this schema. Only
// the schema's encoding takes part, never its name.
Status<SchemaError> validate_schema_encoding(const std::optional<DataTrackFrameEncoding>& frame_encoding,
                                             const std::optional<DataTrackSchemaId>& schema);

}  // namespace zv::datatrack

/*
 * Maps encoding kinds to and from protocol numbers, and decides by encoding alone whether a frame
 * encoding and a schema may be declared together.
 */
#include "datatrack/schema.h"

namespace zv::datatrack {

int32_t DataTrackFrameEncoding::well_known() const {
  // The number is the enumerator's position plus one, so Ros1 gives 1 and Json gives 7; reordering
  // Kind would change the numbers.
  return kind == Kind::Other || kind == Kind::Custom ? 0 : static_cast<int32_t>(kind) + 1;
}

DataTrackFrameEncoding DataTrackFrameEncoding::from_well_known(int32_t number) {
  if (number >= 1 && number <= 7) return of(static_cast<Kind>(number - 1));
  return of(Kind::Other);
}

int32_t DataTrackSchemaEncoding::well_known() const {
  return kind == Kind::Other || kind == Kind::Custom ? 0 : static_cast<int32_t>(kind) + 1;
}

DataTrackSchemaEncoding DataTrackSchemaEncoding::from_well_known(int32_t number) {
  // The range check must precede the cast: 9 would otherwise become Custom with an empty name.
  if (number >= 1 && number <= 7) return of(static_cast<Kind>(number - 1));
  return of(Kind::Other);
}

std::string SchemaError::display() const {
  switch (kind) {
    case Kind::MissingFrameEncoding: return "Frame encoding is required when providing schema ID";
    case Kind::MissingSchemaId: return "Schema ID is required for frame encoding that is not self-describing";
    case Kind::Incompatible: return "Specified schema and frame encodings are incompatible";
  }
  return {};
}

Status<SchemaError> validate_schema_encoding(const std::optional<DataTrackFrameEncoding>& frame_encoding,
                                             const std::optional<DataTrackSchemaId>& schema) {
  using F = DataTrackFrameEncoding::Kind;
  using S = DataTrackSchemaEncoding::Kind;
  // Declaring neither is valid; a schema alone is not.
  if (!frame_encoding) {
    if (schema) return Err(SchemaError{SchemaError::Kind::MissingFrameEncoding});
    return Unit{};
  }
  const F f = frame_encoding->kind;
  if (!schema) {
    // Json, Cbor, Msgpack, Other and Custom pass without a schema.
    if (f == F::Ros1 || f == F::Cdr || f == F::Protobuf || f == F::Flatbuffer)
      return Err(SchemaError{SchemaError::Kind::MissingSchemaId});
    return Unit{};
  }
  const S s = schema->encoding.kind;
  bool ok = false;
  // A schema encoding of Other or Custom matches none of the named frame encodings, so Json with a
  // Custom schema is Incompatible.
  switch (f) {
    case F::Ros1: ok = s == S::Ros1Msg; break;
    case F::Cdr: ok = s == S::Ros2Msg || s == S::Ros2Idl || s == S::OmgIdl; break;
    case F::Protobuf: ok = s == S::Protobuf; break;
    case F::Flatbuffer: ok = s == S::Flatbuffer; break;
    case F::Json: ok = s == S::JsonSchema; break;
    case F::Cbor:
    // These two are accepted only without a schema.
    case F::Msgpack: ok = false; break;
    case F::Other:
    // No pairing rule is known here, so every schema encoding passes.
    case F::Custom: ok = true; break;
  }
  if (!ok) return Err(SchemaError{SchemaError::Kind::Incompatible});
  return Unit{};
}

}  // namespace zv::datatrack

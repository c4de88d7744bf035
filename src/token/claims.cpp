/*
 * Converts access-token claims to compact JSON and back. Reading is driven by tables: each record
 * type has a list of fields, and a handler for the tokenizer's events looks keys up there and
 * stores values straight into the caller's claims. A room configuration object or array is instead
 * gathered into a small tree and handed to its own reader. Writing is spelled out by hand in the
 * same field order as the tables and leaves out defaults, so a new claim or grant has to be added
 * to the record, its table and its writer together.
 */
#include "token/claims.h"

#include <span>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_sax.h"
#include "base/json_writer.h"

namespace zv::token {
namespace {

using json::Value;
namespace bj = json::sax::bj;

// ---- reading ----
//
// The claims are read straight from the tokenizer's events into the record,
// without a tree. Errors keep the order of reading a parsed document: a
// malformed document fails as such wherever the malformation is, otherwise
// the first reading error in document order counts. So after a reading
// error the rest of the text is only checked for well-formedness.

enum class Type : uint8_t { U64, String, Bool, OptBool, Strings, Map, Record, RoomConfig };

struct RecordDef;

// One field of a record: its exact JSON key, its type and where it lives.
struct FieldDef {
  std::string_view key;
  // Must agree with the member's C++ type, because the reader casts the untyped address by this
  // value alone: Bool means bool, OptBool optional<bool>, Strings vector<string>, Map
  // AttributeMap. A wrong pairing compiles and is undefined behaviour at run time.
  Type type;
  // Returns the address of the field inside the given record. Going through void* lets fields of
  // unrelated record types share one table format; the argument must point to the same record type
  // that the table entry names.
  void* (*member)(void* record);
  const RecordDef* record = nullptr;  // the record type of a Type::Record field
};

// A record read as an object (keys in any order, unknown keys skipped,
// duplicates refused) or as an array (elements are the fields in order).
struct RecordDef {
  std::string_view expected;  // the record's description in type errors
  std::span<const FieldDef> fields;
};

// The lambda captures nothing, so it converts to a plain function pointer and the tables can be
// constexpr. The member is named without quotes, so a misspelt one fails to compile, while the
// JSON key is a free string that has to match the writer's.
#define ZV_FIELD(R, key, type, m) \
  FieldDef { key, Type::type, [](void* r) -> void* { return &static_cast<R*>(r)->m; } }
#define ZV_RECORD(R, key, m, def) \
  FieldDef { key, Type::Record, [](void* r) -> void* { return &static_cast<R*>(r)->m; }, &def }

// The order carries meaning: a record given as an array is filled by position, so the array [true,
// false, true] sets room_create and room_record. Inserting or moving an entry changes what such
// arrays mean.
constexpr FieldDef kVideoFields[] = {
    ZV_FIELD(VideoGrants, "roomCreate", Bool, room_create),
    ZV_FIELD(VideoGrants, "roomList", Bool, room_list),
    ZV_FIELD(VideoGrants, "roomRecord", Bool, room_record),
    ZV_FIELD(VideoGrants, "roomAdmin", Bool, room_admin),
    ZV_FIELD(VideoGrants, "roomJoin", Bool, room_join),
    ZV_FIELD(VideoGrants, "room", String, room),
    ZV_FIELD(VideoGrants, "destinationRoom", String, destination_room),
    ZV_FIELD(VideoGrants, "canPublish", OptBool, can_publish),
    ZV_FIELD(VideoGrants, "canSubscribe", OptBool, can_subscribe),
    ZV_FIELD(VideoGrants, "canPublishData", OptBool, can_publish_data),
    ZV_FIELD(VideoGrants, "canPublishSources", Strings, can_publish_sources),
    ZV_FIELD(VideoGrants, "canUpdateOwnMetadata", OptBool, can_update_own_metadata),
    ZV_FIELD(VideoGrants, "ingressAdmin", Bool, ingress_admin),
    ZV_FIELD(VideoGrants, "hidden", Bool, hidden),
    ZV_FIELD(VideoGrants, "recorder", Bool, recorder),
    ZV_FIELD(VideoGrants, "agent", Bool, agent),
};
constexpr FieldDef kSipFields[] = {
    ZV_FIELD(SIPGrants, "admin", Bool, admin),
    ZV_FIELD(SIPGrants, "call", Bool, call),
};
constexpr FieldDef kAgentFields[] = {
    ZV_FIELD(AgentGrants, "admin", Bool, admin),
    ZV_FIELD(AgentGrants, "simulationAdmin", Bool, simulation_admin),
    ZV_FIELD(AgentGrants, "databaseAdmin", Bool, database_admin),
    ZV_FIELD(AgentGrants, "dispatchAdmin", Bool, dispatch_admin),
};
constexpr FieldDef kAgentEndpointFields[] = {
    ZV_FIELD(AgentEndpointGrants, "call", Bool, call),
    ZV_FIELD(AgentEndpointGrants, "agentName", String, agent_name),
    ZV_FIELD(AgentEndpointGrants, "deployment", String, deployment),
};
constexpr FieldDef kAgentThreadFields[] = {
    ZV_FIELD(AgentThreadGrants, "all", Bool, all),
    ZV_FIELD(AgentThreadGrants, "scope", String, scope),
    ZV_FIELD(AgentThreadGrants, "threadIds", Strings, thread_ids),
    ZV_FIELD(AgentThreadGrants, "list", Bool, list),
    ZV_FIELD(AgentThreadGrants, "create", Bool, create),
    ZV_FIELD(AgentThreadGrants, "write", Bool, write),
    ZV_FIELD(AgentThreadGrants, "read", Bool, read),
    ZV_FIELD(AgentThreadGrants, "delete", Bool, remove),
};
constexpr FieldDef kInferenceFields[] = {ZV_FIELD(InferenceGrants, "perform", Bool, perform)};
constexpr FieldDef kObservabilityFields[] = {ZV_FIELD(ObservabilityGrants, "write", Bool, write)};

constexpr RecordDef kVideo{"struct VideoGrants", kVideoFields};
constexpr RecordDef kSip{"struct SIPGrants", kSipFields};
constexpr RecordDef kAgent{"struct AgentGrants", kAgentFields};
constexpr RecordDef kAgentEndpoint{"struct AgentEndpointGrants", kAgentEndpointFields};
constexpr RecordDef kAgentThread{"struct AgentThreadGrants", kAgentThreadFields};
constexpr RecordDef kInference{"struct InferenceGrants", kInferenceFields};
constexpr RecordDef kObservability{"struct ObservabilityGrants", kObservabilityFields};

// Indices 0 to 2 are the registered claims whose presence verification needs.
constexpr FieldDef kClaimsFields[] = {
    ZV_FIELD(Claims, "exp", U64, exp),
    ZV_FIELD(Claims, "iss", String, iss),
    ZV_FIELD(Claims, "nbf", U64, nbf),
    ZV_FIELD(Claims, "sub", String, sub),
    ZV_FIELD(Claims, "name", String, name),
    ZV_FIELD(Claims, "kind", String, kind),
    ZV_RECORD(Claims, "video", video, kVideo),
    ZV_RECORD(Claims, "sip", sip, kSip),
    ZV_RECORD(Claims, "agent", agent, kAgent),
    ZV_RECORD(Claims, "agentEndpoint", agent_endpoint, kAgentEndpoint),
    ZV_RECORD(Claims, "agentThread", agent_thread, kAgentThread),
    ZV_RECORD(Claims, "inference", inference, kInference),
    ZV_RECORD(Claims, "observability", observability, kObservability),
    ZV_FIELD(Claims, "sha256", String, sha256),
    ZV_FIELD(Claims, "metadata", String, metadata),
    ZV_FIELD(Claims, "attributes", Map, attributes),
    ZV_FIELD(Claims, "roomConfig", RoomConfig, room_config),
};
constexpr RecordDef kClaims{"struct Claims", kClaimsFields};
// Fields already given are tracked as bits of a uint32_t, so index 31 is the last one usable. This
// table, with 17 entries, is the longest; another table that outgrows it needs the same check.
static_assert(std::size(kClaimsFields) <= 32);

#undef ZV_FIELD
#undef ZV_RECORD

// Supplies the "expected" half of a type error. `record` is read only for Type::Record and may be
// null otherwise. RoomConfig yields an empty view, which mismatch() does not ask for since it
// sends that type elsewhere.
std::string_view expected_of(Type t, const RecordDef* record) {
  switch (t) {
    case Type::U64: return "u64";
    case Type::String: return "a string";
    case Type::Bool:
    case Type::OptBool: return "a boolean";
    case Type::Strings: return "a sequence";
    case Type::Map: return "a map";
    case Type::Record: return record->expected;
    case Type::RoomConfig: break;
  }
  return {};
}

// Keeps a stack of open containers and, for each value, asks take_slot() where it belongs.
// Handlers return true even after a reading error so that the tokenizer goes on: in
// {"exp":"x","iss":} the wrong type of "exp" is noted first, yet the missing value later on is
// what gets reported.
class ClaimsReader : public json::sax::HandlerBase {
 public:
  // Claims nest two levels deep (the root and a grant record or the attributes).
  explicit ClaimsReader(Claims* out) : claims_(out) { frames_.reserve(4); }

  const char* own_error = nullptr;  // never set: reading errors do not stop the tokenizer
  std::optional<std::string> error;  // the first reading error
  // Bit i stands for entry i of kClaimsFields, whether the claims came as an object or as an
  // array. It is filled in when the root container closes.
  uint32_t root_seen = 0;            // fields of the claims record that were given
  bool aud = false;                  // the claims object holds "aud"


  bool on_array_begin(bj::error_code& ec) { return begin(false, ec); }
  bool on_object_begin(bj::error_code& ec) { return begin(true, ec); }
  bool on_array_end(std::size_t n, bj::error_code& ec) { return end(false, n, ec); }
  bool on_object_end(std::size_t n, bj::error_code& ec) { return end(true, n, ec); }

  // A token may arrive in pieces: the earlier ones come here and the last one goes to on_string.
  // The conditions must match those of on_string, or pieces of an ignored string would stay in the
  // buffer and be glued to the next token.
  bool on_string_part(bj::string_view s, std::size_t n, bj::error_code& ec) {
    if (in_tree()) return tree_.on_string_part(s, n, ec);
    if (!ignoring()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t n, bj::error_code& ec) {
    if (in_tree()) return tree_.on_string(s, n, ec);
    if (ignoring()) return true;
    const std::string_view text = whole(s);
    Slot slot = take_slot();
    if (slot.skip) {
    } else if (slot.type == Type::String) {
      *static_cast<std::string*>(slot.target) = text;
    } else {
      mismatch(slot, Value(std::string(text)));
    }
    buf_.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t n, bj::error_code& ec) {
    if (in_tree()) return tree_.on_key_part(s, n, ec);
    if (!ignoring()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t n, bj::error_code& ec) {
    if (in_tree()) return tree_.on_key(s, n, ec);
    if (ignoring()) return true;
    key(whole(s));
    buf_.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code& ec) {
    if (in_tree()) return tree_.on_number_part(s, ec);
    if (!ignoring()) buf_.append(s.data(), s.size());
    return true;
  }
  // Zero and negative values are passed on as text only, so number() has to work out itself
  // whether they fit an unsigned field.
  bool on_int64(int64_t v, bj::string_view s, bj::error_code& ec) {
    if (in_tree()) return tree_.on_int64(v, s, ec);
    // A positive integer has no sign to read ("-0" goes the long way).
    return v > 0 ? number(s, static_cast<uint64_t>(v)) : number(s);
  }
  bool on_uint64(uint64_t v, bj::string_view s, bj::error_code& ec) {
    return in_tree() ? tree_.on_uint64(v, s, ec) : number(s, v);
  }
  bool on_double(double v, bj::string_view s, bj::error_code& ec) {
    return in_tree() ? tree_.on_double(v, s, ec) : number(s);
  }
  bool on_bool(bool b, bj::error_code& ec) {
    if (in_tree()) return tree_.on_bool(b, ec);
    if (ignoring()) return true;
    Slot slot = take_slot();
    if (slot.skip) {
    } else if (slot.type == Type::Bool) {
      *static_cast<bool*>(slot.target) = b;
    } else if (slot.type == Type::OptBool) {
      *static_cast<std::optional<bool>*>(slot.target) = b;
    } else {
      mismatch(slot, Value(b));
    }
    return true;
  }
  // Null is accepted only by an optional boolean or the room configuration, where it means "not
  // set". For other fields, such as "sub":null, it is a type error rather than a request for the
  // default.
  bool on_null(bj::error_code& ec) {
    if (in_tree()) return tree_.on_null(ec);
    if (ignoring()) return true;
    Slot slot = take_slot();
    if (slot.skip) {
    } else if (slot.type == Type::OptBool) {
      static_cast<std::optional<bool>*>(slot.target)->reset();
    } else if (slot.type == Type::RoomConfig) {
      static_cast<std::optional<RoomConfiguration>*>(slot.target)->reset();
    } else {
      mismatch(slot, Value());
    }
    return true;
  }

 private:
  // Where the next value goes.
  struct Slot {
    bool skip = false;  // under a key that names no field, or beyond a positional record
    Type type = Type::String;
    // Address of the member to fill, cast according to `type`. It stays null when `skip` is set,
    // so `skip` has to be tested first.
    void* target = nullptr;
    const RecordDef* record = nullptr;
  };

  // An open array or object.
  struct Frame {
    enum class Kind : uint8_t { Record, Strings, Map, Skip, Tree } kind;
    bool array = false;
    std::size_t depth = 0;  // nesting level of its container
    const RecordDef* def = nullptr;
    void* target = nullptr;
    uint32_t seen = 0;      // Record: fields given so far
    std::size_t count = 0;  // Record: elements so far (array), the index after the last key found (object)
    Slot pending;           // Record or Map as an object: the slot of the value after the key
  };

  // True after the first reading error or inside a skipped value. Events then leave the claims
  // untouched, but begin() and end() still count nesting.
  bool ignoring() const { return error.has_value() || (!frames_.empty() && frames_.back().kind == Frame::Kind::Skip); }
  // The error test matters: once an error is recorded, nothing more may be fed to the tree.
  bool in_tree() const { return !error && !frames_.empty() && frames_.back().kind == Frame::Kind::Tree; }

  // Returns the complete token. If it came in one piece, the view points at the tokenizer's text
  // and nothing is copied; otherwise it points into buf_, so callers finish with it before
  // clearing the buffer.
  std::string_view whole(bj::string_view s) {
    if (buf_.empty()) return {s.data(), s.size()};
    buf_.append(s.data(), s.size());
    return buf_;
  }

  // Keeps the first error, which is the earliest in document order because events arrive in that
  // order.
  void fail(std::string text) {
    if (!error) error = std::move(text);
  }
  // For a room configuration this is not necessarily an error: scalars other than null come here
  // as well, and read_room_config decides what to make of them.
  void mismatch(const Slot& slot, const Value& v) {
    if (slot.type == Type::RoomConfig)
      read_room_config_value(slot, v);
    else
      fail(json::invalid_type(v, expected_of(slot.type, slot.record)));
  }
  void read_room_config_value(const Slot& slot, const Value& v) {
    auto r = read_room_config(v);
    if (!r) return fail(std::move(r).error());
    *static_cast<std::optional<RoomConfiguration>*>(slot.target) = std::move(*r);
  }

  static Slot field_slot(const FieldDef& f, void* record) { return Slot{false, f.type, f.member(record), f.record}; }

  // Call exactly once per value, and only when not ignoring: in an array it advances the position
  // and marks the field as given, and in a string list it appends an element. With no frame open,
  // the value is the document's root.
  Slot take_slot() {
    if (frames_.empty()) return Slot{false, Type::Record, claims_, &kClaims};
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Kind::Record:
        if (f.array) {
          const std::size_t i = f.count++;
          if (i >= f.def->fields.size()) return Slot{true};  // refused when the array ends
          f.seen |= uint32_t{1} << i;
          return field_slot(f.def->fields[i], f.target);
        }
        return f.pending;
      case Frame::Kind::Strings:
        // The new element's address holds only until the next emplace_back; the same event that
        // asked for it uses it up.
        return Slot{false, Type::String, &static_cast<std::vector<std::string>*>(f.target)->emplace_back()};
      case Frame::Kind::Map: return f.pending;
      case Frame::Kind::Skip:
      case Frame::Kind::Tree: break;
    }
    return Slot{true};
  }

  void key(std::string_view k) {
    Frame& f = frames_.back();
    if (f.kind == Frame::Kind::Map) {
      // Addresses of unordered_map elements survive rehashing, so the slot stays good until the
      // value arrives. Unlike record fields, a repeated attribute name is not refused:
      // {"a":"1","a":"2"} leaves "2".
      f.pending = Slot{false, Type::String, &(*static_cast<AttributeMap*>(f.target))[std::string(k)]};
      return;
    }
    // A record given as an object.
    // Writers put the keys in table order, leaving out absent fields, so the
    // search starts after the last field found and wraps around.
    const auto& fields = f.def->fields;
    // After "iss" (index 1) count is 2, so a following "nbf" matches on the first comparison.
    // After the last field count equals n and the search restarts at 0. An unknown key costs one
    // full round and ends with i == n.
    const std::size_t n = fields.size(), start = f.count < n ? f.count : 0;
    std::size_t i = start;
    while (fields[i].key != k) {
      if (++i == n) i = 0;
      if (i == start) {
        i = n;
        break;
      }
    }
    if (i < n) f.count = i + 1;
    if (i == fields.size()) {
      // One open frame means the key sits directly in the claims object; an "aud" inside a grant
      // record is just another unknown key. Its presence is noted while its value is skipped.
      if (frames_.size() == 1 && k == "aud") aud = true;
      f.pending = Slot{true};
      return;
    }
    // Refused at the key, before the second value can overwrite the first. Unknown keys have no
    // bit, so repeating them is harmless.
    if (f.seen & (uint32_t{1} << i)) return fail(json::duplicate_field(k));
    f.seen |= uint32_t{1} << i;
    f.pending = field_slot(fields[i], f.target);
  }

  // A number whose text is a plain unsigned integer of the value `u`, known to
  // fit: a U64 field takes it without reading the text again.
  bool number(bj::string_view s, std::optional<uint64_t> u = std::nullopt) {
    if (ignoring()) return true;
    const std::string_view text = whole(s);
    Slot slot = take_slot();
    if (!slot.skip && u && slot.type == Type::U64) {
      *static_cast<uint64_t*>(slot.target) = *u;
    } else if (!slot.skip) {
      // Slow path, for values without a ready unsigned form or fields of another type. The number
      // is rebuilt from its text so that a type error can describe what was actually given.
      std::optional<json::Number> n = json::sax::number_from_text(std::string(text), true);
      if (!n) return fail("number out of range"), true;  // not reached: the tokenizer checked the form
      std::optional<uint64_t> u = n->to_uint64();
      if (slot.type == Type::U64 && u)
        *static_cast<uint64_t*>(slot.target) = *u;
      else if (slot.type == Type::U64 && n->out_of_range())
        fail("number out of range");
      else
        mismatch(slot, Value(std::move(*n)));
    }
    buf_.clear();
    return true;
  }

  bool begin(bool object, bj::error_code& ec) {
    // Counted for every container, even ignored ones that get no frame. For {"x":[[1]]} the root
    // is at depth 1 and the skipped outer array at 2; the inner array at 3 has no frame, and end()
    // tells the two closings apart by depth.
    ++depth_;
    if (in_tree()) return object ? tree_.on_object_begin(ec) : tree_.on_array_begin(ec);
    if (ignoring()) return true;
    Slot slot = take_slot();
    Frame f{Frame::Kind::Skip, !object, depth_, nullptr, nullptr, 0, 0, Slot{}};
    if (slot.skip) {
      frames_.push_back(f);
      return true;
    }
    f.target = slot.target;
    switch (slot.type) {
      case Type::Record:
        f.kind = Frame::Kind::Record;
        f.def = slot.record;
        break;
      case Type::Strings:
        // A refused container pushes no frame. The error just recorded makes the reader ignore its
        // contents, and its end matches no frame's depth.
        if (object) return mismatch(slot, Value(Value::Object{})), true;
        f.kind = Frame::Kind::Strings;
        static_cast<std::vector<std::string>*>(slot.target)->clear();
        break;
      case Type::Map:
        if (!object) return mismatch(slot, Value(Value::Array{})), true;
        f.kind = Frame::Kind::Map;
        static_cast<AttributeMap*>(slot.target)->clear();
        break;
      case Type::RoomConfig:
        f.kind = Frame::Kind::Tree;
        // The frame goes on first so that later events reach the tree through in_tree(). The
        // opening event itself was seen before that, so it has to be forwarded here by hand.
        frames_.push_back(f);
        tree_.reset();
        return object ? tree_.on_object_begin(ec) : tree_.on_array_begin(ec);
      default: return mismatch(slot, object ? Value(Value::Object{}) : Value(Value::Array{})), true;
    }
    frames_.push_back(f);
    return true;
  }

  bool end(bool object, std::size_t n, bj::error_code& ec) {
    // Compared before the decrement, since a frame stores the depth counted on entering its
    // container.
    const bool closes_frame = !frames_.empty() && frames_.back().depth == depth_;
    --depth_;
    if (in_tree()) {
      if (!(object ? tree_.on_object_end(n, ec) : tree_.on_array_end(n, ec))) return false;
      if (!closes_frame) return true;
      // The target is saved before the frame is popped. Popping ends tree mode, so that whatever
      // follows is read as claims again.
      Slot slot{false, Type::RoomConfig, frames_.back().target};
      frames_.pop_back();
      read_room_config_value(slot, tree_.take());
      return true;
    }
    if (!closes_frame) return true;
    // The length check below assigns `error` directly to replace one found inside the record. For
    // "sip":[true,"x",1] the wrong type of "x" gives way to "invalid length 3, expected struct
    // SIPGrants with 2 elements". It uses the tokenizer's n because f.count stops once an error is
    // recorded.
    const Frame f = frames_.back();
    frames_.pop_back();
    // A positional record with too many elements is refused as a whole, before
    // anything inside it.
    if (f.kind == Frame::Kind::Record && f.array && n > f.def->fields.size())
      error = fmt::format("invalid length {}, expected {} with {} elements", n, f.def->expected, f.def->fields.size());
    if (frames_.empty()) root_seen = f.seen;
    return true;
  }

  Claims* claims_;
  // Outermost first, at most three deep: the claims, a grant record, and a string list or skipped
  // value within it.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string buf_;  // pieces of the current string, key or number
  json::sax::TreeBuilder tree_{true};
};

// ---- writing ----

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_video(json::Writer& w, const VideoGrants& g) {
  w.begin_object();
  if (g.room_create) w.key("roomCreate").boolean(true);
  if (g.room_list) w.key("roomList").boolean(true);
  if (g.room_record) w.key("roomRecord").boolean(true);
  if (g.room_admin) w.key("roomAdmin").boolean(true);
  if (g.room_join) w.key("roomJoin").boolean(true);
  if (!g.room.empty()) w.key("room").string(g.room);
  if (!g.destination_room.empty()) w.key("destinationRoom").string(g.destination_room);
  // These optionals have three states: unset is omitted, while an explicit false is written as
  // "canPublish":false. Testing the value instead of its presence would turn a denial into "not
  // stated".
  if (g.can_publish) w.key("canPublish").boolean(*g.can_publish);
  if (g.can_subscribe) w.key("canSubscribe").boolean(*g.can_subscribe);
  if (g.can_publish_data) w.key("canPublishData").boolean(*g.can_publish_data);
  if (!g.can_publish_sources.empty()) write_strings(w.key("canPublishSources"), g.can_publish_sources);
  if (g.can_update_own_metadata) w.key("canUpdateOwnMetadata").boolean(*g.can_update_own_metadata);
  if (g.ingress_admin) w.key("ingressAdmin").boolean(true);
  if (g.hidden) w.key("hidden").boolean(true);
  if (g.recorder) w.key("recorder").boolean(true);
  if (g.agent) w.key("agent").boolean(true);
  w.end_object();
}

void write_agent_thread(json::Writer& w, const AgentThreadGrants& g) {
  w.begin_object();
  if (g.all) w.key("all").boolean(true);
  if (!g.scope.empty()) w.key("scope").string(g.scope);
  if (!g.thread_ids.empty()) write_strings(w.key("threadIds"), g.thread_ids);
  if (g.list) w.key("list").boolean(true);
  if (g.create) w.key("create").boolean(true);
  if (g.write) w.key("write").boolean(true);
  if (g.read) w.key("read").boolean(true);
  if (g.remove) w.key("delete").boolean(true);
  w.end_object();
}

}  // namespace

// "exp", "iss" and "nbf" are written even at their defaults, so default claims give
// {"exp":0,"iss":"","nbf":0}. Everything else is left out at its default, which reading restores.
Result<std::string, std::string> Claims::serialize() const {
  json::Writer w;
  w.reserve(512);  // typical claims fit
  w.begin_object();
  w.key("exp").uint64(exp);
  w.key("iss").string(iss);
  w.key("nbf").uint64(nbf);
  if (!sub.empty()) w.key("sub").string(sub);
  if (!name.empty()) w.key("name").string(name);
  if (!kind.empty()) w.key("kind").string(kind);
  if (!video.is_default()) write_video(w.key("video"), video);
  // The fields are listed one by one here and for "agent" below. A new field must join the
  // condition too, or a record with only that field set would be dropped.
  if (sip.admin || sip.call) {
    w.key("sip").begin_object();
    if (sip.admin) w.key("admin").boolean(true);
    if (sip.call) w.key("call").boolean(true);
    w.end_object();
  }
  if (agent.admin || agent.simulation_admin || agent.database_admin || agent.dispatch_admin) {
    w.key("agent").begin_object();
    if (agent.admin) w.key("admin").boolean(true);
    if (agent.simulation_admin) w.key("simulationAdmin").boolean(true);
    if (agent.database_admin) w.key("databaseAdmin").boolean(true);
    if (agent.dispatch_admin) w.key("dispatchAdmin").boolean(true);
    w.end_object();
  }
  if (!agent_endpoint.is_default()) {
    w.key("agentEndpoint").begin_object();
    if (agent_endpoint.call) w.key("call").boolean(true);
    if (!agent_endpoint.agent_name.empty()) w.key("agentName").string(agent_endpoint.agent_name);
    if (!agent_endpoint.deployment.empty()) w.key("deployment").string(agent_endpoint.deployment);
    w.end_object();
  }
  if (!agent_thread.is_default()) write_agent_thread(w.key("agentThread"), agent_thread);
  if (inference.perform) w.key("inference").begin_object().key("perform").boolean(true).end_object();
  if (observability.write) w.key("observability").begin_object().key("write").boolean(true).end_object();
  if (!sha256.empty()) w.key("sha256").string(sha256);
  if (!metadata.empty()) w.key("metadata").string(metadata);
  if (!attributes.empty()) {
    w.key("attributes").begin_object();
    // An unordered_map has no fixed order, so equal claims can produce different text. Compare
    // claims, not their serialized form.
    for (const auto& [k, v] : attributes) w.key(k).string(v);
    w.end_object();
  }
  if (room_config) {
    w.key("roomConfig");
    // The key is already written when this can fail, but the writer is local and dropped with its
    // partial text.
    if (auto r = write_room_config(w, *room_config); !r) return Err(std::move(r).error());
  }
  w.end_object();
  return std::move(w).take();
}

Result<Claims, std::string> Claims::deserialize(std::string_view text, ClaimsPresence* presence) {
  Result<Claims, std::string> out;
  // Claims are read in place inside the result; on failure the partly filled record is replaced by
  // the error.
  if (auto error = deserialize_into(text, *out, presence)) out = Err(std::move(*error));
  return out;
}

std::optional<std::string> Claims::deserialize_into(std::string_view text, Claims& c, ClaimsPresence* presence) {
  std::optional<std::string> error;
  uint32_t seen = 0;
  bool aud = false;
  auto parse_error = json::sax::run<ClaimsReader>(
      text, json::ParseOptions{.max_depth = kMaxClaimsJsonDepth},
      [&](ClaimsReader& r) {
        error = std::move(r.error);
        seen = r.root_seen;
        aud = r.aud;
      },
      &c);
  // Malformed text takes precedence over a reading error, even one that occurs earlier in the
  // document.
  if (parse_error) return parse_error->display();
  if (error) return error;
  // Filled in only on success and left untouched otherwise. With "exp" and "nbf" given but no
  // "iss", seen has the value 5 in these bits, so exp and nbf become true and iss false.
  if (presence) {
    presence->exp = seen & 1;
    presence->iss = seen & 2;
    presence->nbf = seen & 4;
    presence->aud = aud;
  }
  return std::nullopt;
}

}  // namespace zv::token

/*
 * Plays the host side of the library's local data track interface for tests: it implements the
 * callback tables the library calls into and wraps the exported functions that tests call.
 * Publishing makes a round trip: start_publish begins an asynchronous call, the library sends its
 * request to the Delegate, the test feeds a response back through handle_publish_response, and the
 * pending future then yields the track handle. Both callback classes find their object by handle
 * in a process-wide registry and keep their state under a mutex, as callbacks and test code may
 * run on different threads. A detached reader thread gathers log records into one shared list that
 * the log helpers search.
 */
#include "datatrack/local_host.h"

#include <algorithm>
#include <thread>

#include "testing/result_matchers.h"
#include "zorvane_ffi.h"

namespace zv::test {

using zv::proto::SignalRequest;
using zv::proto::SignalResponse;

namespace {

// For the process: the library's tasks may free host objects after main returns.
Registry<Delegate>& g_delegates = *new Registry<Delegate>;
Registry<Encryption>& g_encryptions = *new Registry<Encryption>;

ByteList take_arg(ValueBuffer b) { return host::take(b); }

ValueBuffer lowered(const Enc& e) { return host::to_buffer(e); }

// The message is written as raw text, while a declared error, as in encrypt, is an index followed
// by a string under code 1.
void set_status(CallStatus* status, int8_t code, const std::string& message) {
  status->code = code;
  status->error = host::to_buffer(Enc().raw(message));
}

}  // namespace

// ---- Delegate ---------------------------------------------------------------------

void Delegate::register_table() {
  // Static because the library is handed the address of this table, so it has to outlive the call.
  static const LocalDataTrackManagerDelegateVtable vtable{&free_entry, &clone_entry, &on_signal_request,
                                                          &on_packets_available};
  zorvane_ffi_fn_init_callback_vtable_localdatatrackmanagerdelegate(&vtable);
}

std::shared_ptr<Delegate> Delegate::make() {
  // The initialiser of a local static runs once even when several threads get here together, so
  // the table is registered before the first handle exists and never a second time.
  static bool registered = [] {
    register_table();
    return true;
  }();
  (void)registered;
  return g_delegates.add();
}

std::shared_ptr<Delegate> Delegate::find(uint64_t handle) { return g_delegates.find(handle); }

// Only counts. The entry stays in the registry, so a test can still read frees() and the recorded
// requests after the library has let go.
void Delegate::free_entry(uint64_t handle) {
  if (auto d = find(handle)) {
    std::lock_guard lock(d->mu_);
    ++d->frees_;
    d->cv_.notify_all();
  }
}

// Records a test failure but still returns a usable handle, so the run goes on.
uint64_t Delegate::clone_entry(uint64_t handle) {
  ADD_FAILURE() << "the library clones a delegate it never hands out";
  return handle;
}

void Delegate::on_signal_request(uint64_t handle, ValueBuffer request, void*, CallStatus* status) {
  // The argument is taken over before the handle is looked up, so the buffer is consumed even when
  // the handle is unknown.
  Dec dec(take_arg(request));
  ByteList bytes = dec.bytes();
  EXPECT_EQ(dec.remaining(), 0u);
  auto d = find(handle);
  if (!d) return;
  auto decoded = zv::proto::decode<SignalRequest>(zv::Bytes::copy_from(std::span<const uint8_t>(bytes)));
  EXPECT_THAT(decoded, IsOk()) << "an undecodable SignalRequest";
  std::lock_guard lock(d->mu_);
  // Recorded before any failure is chosen, so refused requests count for wait_request too. After
  // fail_signal_requests(2), three requests give two replies with code 2 and one that goes on to
  // answer_fault, yet requests_ grows by three.
  if (decoded.ok()) d->requests_.push_back(std::move(*decoded));
  d->cv_.notify_all();
  if (d->failing_ > 0) {
    --d->failing_;
    return set_status(status, 2, "host is busy");
  }
  answer_fault(d->faults, "on_signal_request", status);
}

void Delegate::on_packets_available(uint64_t handle, ValueBuffer packets, void*, CallStatus* status) {
  Dec dec(take_arg(packets));
  // The wire form is an i32 count followed by that many byte strings.
  std::vector<ByteList> batch(static_cast<size_t>(dec.i32()));
  for (auto& p : batch) p = dec.bytes();
  EXPECT_THAT(dec, ::zv::test::IsOk());
  EXPECT_EQ(dec.remaining(), 0u);
  if (auto d = find(handle)) {
    // Sleeps before taking the lock, so a held-up callback does not block tests that read this
    // delegate meanwhile.
    if (const int64_t hold = d->hold_ms_.load(); hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    std::lock_guard lock(d->mu_);
    d->batches_.push_back(std::move(batch));
    d->cv_.notify_all();
    answer_fault(d->faults, "on_packets_available", status);
  }
}

// n counts from 1 over the requests this delegate has received: wait_request(2) waits for two
// entries and returns requests_[1]. After 20 seconds it records a failure and returns a default
// request, so callers must cope with an empty message.
SignalRequest Delegate::wait_request(size_t n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; })) {
    ADD_FAILURE() << "no signal request #" << n;
    return {};
  }
  // Returned by copy, since a later callback may grow the vector once the lock is released.
  return requests_[n - 1];
}

std::vector<SignalRequest> Delegate::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts from 1 like wait_request. A timeout gives an empty list along with a recorded failure.
std::vector<ByteList> Delegate::wait_batch(size_t n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return batches_.size() >= n; })) {
    ADD_FAILURE() << "no packet batch #" << n;
    return {};
  }
  return batches_[n - 1];
}

size_t Delegate::batch_count() {
  std::lock_guard lock(mu_);
  return batches_.size();
}

int Delegate::frees() {
  std::lock_guard lock(mu_);
  return frees_;
}

void Delegate::wait_freed() {
  std::unique_lock lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return frees_ > 0; })) << "delegate never freed";
}

// Replaces whatever count is left rather than adding to it.
void Delegate::fail_signal_requests(int n) {
  std::lock_guard lock(mu_);
  failing_ = n;
}

// ---- Encryption -------------------------------------------------------------------

std::shared_ptr<Encryption> Encryption::make() {
  static const EncryptionProviderVtable vtable{&free_entry, &clone_entry, &encrypt};
  static bool registered = [] {
    zorvane_datatrack_fn_init_callback_vtable_encryptionprovider(&vtable);
    return true;
  }();
  (void)registered;
  return g_encryptions.add();
}

std::shared_ptr<Encryption> Encryption::find(uint64_t handle) { return g_encryptions.find(handle); }

void Encryption::free_entry(uint64_t handle) {
  if (auto e = find(handle)) {
    std::lock_guard lock(e->mu_);
    ++e->frees_;
  }
}

uint64_t Encryption::clone_entry(uint64_t handle) {
  ADD_FAILURE() << "the library clones a provider it never hands out";
  return handle;
}

// Takes one queued outcome per call and writes out only on success; the failing outcomes fill
// status instead.
void Encryption::encrypt(uint64_t handle, ValueBuffer payload, ValueBuffer* out, CallStatus* status) {
  Dec arg(take_arg(payload));
  ByteList plain = arg.bytes();
  EXPECT_EQ(arg.remaining(), 0u);
  auto e = find(handle);
  if (!e) return;
  std::lock_guard lock(e->mu_);
  // Counted before the outcome is known, so calls() includes the failed ones.
  ++e->calls_;
  // An empty queue means success, so tests queue only the calls that should differ.
  Outcome o = Outcome::Ok;
  if (!e->queued_.empty()) {
    o = e->queued_.front();
    e->queued_.pop_front();
  }
  switch (o) {
    case Outcome::Declared:
      status->code = 1;
      // Same layout that flat_error reads back: an i32 index, then the text.
      status->error = lowered(Enc().i32(1).str("key not ready"));
      return;
    case Outcome::Unexpected:
      set_status(status, 2, "provider crashed");
      return;
    case Outcome::Ok:
    case Outcome::LongIv: break;
  }
  // XOR undoes itself, so a test can recover the payload with the same key index: 0x41 with index
  // 3 becomes 0x42, and 0x42 with index 3 is 0x41 again.
  for (auto& b : plain) b ^= e->key_index;
  // Every byte of the IV holds the counter value: at 5 this gives twelve bytes of 5, or sixteen
  // for LongIv, and leaves the counter at 6. Failed calls return earlier and do not advance it.
  ByteList iv(o == Outcome::LongIv ? 16 : 12, e->next_iv_++);
  *out = lowered(Enc().bytes(plain).bytes(iv).u8(e->key_index));
}

// Outcomes are used up in the order queued. This Outcome is the enum of scripted results, not the
// struct with code, buffer and value that the call wrappers below return.
void Encryption::queue(Outcome o) {
  std::lock_guard lock(mu_);
  queued_.push_back(o);
}

int Encryption::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

int Encryption::frees() {
  std::lock_guard lock(mu_);
  return frees_;
}

// ---- calls ----------------------------------------------------------------------

uint64_t clone_manager(uint64_t h) {
  // The method wrappers below pass a fresh clone to each call, so the caller's own handle stays
  // usable until it goes to free_manager; tracks work the same way.
  host::Status st;
  return zorvane_ffi_fn_clone_localdatatrackmanager(h, &st);
}
uint64_t clone_track(uint64_t h) {
  host::Status st;
  return zorvane_ffi_fn_clone_localdatatrack(h, &st);
}
void free_manager(uint64_t h) {
  host::Status st;
  zorvane_ffi_fn_free_localdatatrackmanager(h, &st);
}
void free_track(uint64_t h) {
  host::Status st;
  zorvane_ffi_fn_free_localdatatrack(h, &st);
}

uint64_t new_manager(const Delegate& d, const Encryption* e) {
  host::Status st;
  // A null provider is sent as an absent optional handle.
  const auto provider = e ? std::optional(e->handle()) : std::nullopt;
  uint64_t h = zorvane_ffi_fn_constructor_localdatatrackmanager_new(d.handle(), host::optional_handle(provider), &st);
  EXPECT_EQ(st.code(), 0) << st.message();
  return h;
}

namespace {

// Only index 9 is followed by a string. Index 1 writes just the i32; index 9 writes the i32 and
// then custom. read_schema and track_info read by the same rule.
void put_encoding(Enc& e, int32_t index, const std::string& custom) {
  e.i32(index);
  if (index == 9) e.str(custom);
}

std::optional<Schema> read_schema(Dec& d) {
  if (d.u8() == 0) return std::nullopt;
  // Braced initialisers are evaluated left to right, which is what makes the name come off the
  // buffer before the encoding.
  Schema s{d.str(), d.i32()};
  if (s.encoding == 9) s.custom = d.str();
  return s;
}

}  // namespace

// Fields go out in a fixed order: name, optional schema, optional frame encoding. Returns without
// waiting for the response, so the caller can answer the request before calling get().
std::future<Outcome> start_publish(uint64_t manager, const Options& o) {
  Enc e;
  e.str(o.name);
  if (o.schema) {
    e.some().str(o.schema->name);
    put_encoding(e, o.schema->encoding, o.schema->custom);
  } else {
    e.none();
  }
  if (o.frame_encoding) {
    e.some();
    put_encoding(e, *o.frame_encoding, o.custom_encoding);
  } else {
    e.none();
  }
  return drive_u64(zorvane_ffi_fn_method_localdatatrackmanager_publish_track(clone_manager(manager), host::to_buffer(e)));
}

FlatError flat_error(ByteList b) {
  Dec d(std::move(b));
  FlatError f{d.i32(), d.str()};
  EXPECT_THAT(d, ::zv::test::IsOk());
  EXPECT_EQ(d.remaining(), 0u);
  return f;
}

zv::proto::DataTrackInfo proto_info(uint32_t handle, std::string sid, std::string name, bool e2ee) {
  zv::proto::DataTrackInfo info;
  info.pub_handle = handle;
  info.sid = std::move(sid);
  info.name = std::move(name);
  info.encryption = e2ee ? zv::proto::Encryption_Type::Gcm : zv::proto::Encryption_Type::None;
  return info;
}

ByteList encode_response(SignalResponse r) { return zv::proto::encode(r).to_vector(); }

ByteList publish_response(const zv::proto::DataTrackInfo& info) {
  SignalResponse r;
  r.message = SignalResponse::Message::PublishDataTrackResponse{zv::proto::PublishDataTrackResponse{info}};
  return encode_response(std::move(r));
}

ByteList request_response(uint32_t pub_handle, zv::proto::RequestResponse_Reason reason, std::string message) {
  zv::proto::RequestResponse rr;
  rr.reason = reason;
  rr.message = std::move(message);
  zv::proto::PublishDataTrackRequest p;
  // Only the handle is filled in on the embedded request; its other fields keep their defaults.
  p.pub_handle = pub_handle;
  rr.request = zv::proto::RequestResponse::Request::PublishDataTrack{p};
  SignalResponse r;
  r.message = SignalResponse::Message::RequestResponse{rr};
  return encode_response(std::move(r));
}

// Makes no expectation about the code, so callers can test refusals. The buffer is filled only
// when the code is not zero.
Outcome sync_call(void (*fn)(uint64_t, ValueBuffer, CallStatus*), uint64_t self, const ByteList& arg) {
  host::Status st;
  fn(self, host::to_buffer(arg), &st);
  Outcome o;
  o.code = st.code();
  if (o.code != 0) o.buffer = st.error_bytes();
  return o;
}

Outcome handle_publish_response(uint64_t manager, const ByteList& res) {
  return sync_call(zorvane_ffi_fn_method_localdatatrackmanager_handle_sfu_publish_response, clone_manager(manager),
                   Enc().bytes(res).take());
}

Outcome handle_request_response(uint64_t manager, const ByteList& res) {
  return sync_call(zorvane_ffi_fn_method_localdatatrackmanager_handle_sfu_request_response, clone_manager(manager),
                   Enc().bytes(res).take());
}

// request_n is the position among all requests d has received, not just publishes: with two
// already recorded, pass 3. Returns 0 if that request is of another kind.
uint64_t publish_confirmed(uint64_t manager, Delegate& d, size_t request_n, const Options& o, const std::string& sid,
                           bool e2ee) {
  auto pending = start_publish(manager, o);
  // The response has to carry the handle the library picked, and that is known only from its
  // request.
  auto req = d.wait_request(request_n);
  auto* p = std::get_if<SignalRequest::Message::PublishDataTrackRequest>(&req.message);
  if (!p) {
    ADD_FAILURE() << "request #" << request_n << " is not a publish request";
    return 0;
  }
  // The SFU echoes what was asked for.
  auto info = proto_info(p->value.pub_handle, sid, o.name, e2ee);
  info.frame_encoding = p->value.frame_encoding;
  info.schema = p->value.schema;
  EXPECT_EQ(handle_publish_response(manager, publish_response(info)).code, 0);
  // Blocks until the publish settles, so it must come after the response has been delivered.
  Outcome out = pending.get();
  // Only code 1 carries the layout flat_error can decode, so other codes print no text.
  EXPECT_EQ(out.code, 0) << (out.code == 1 ? flat_error(out.buffer).text : "");
  return out.value;
}

Info track_info(uint64_t track) {
  host::Status st;
  Dec d(host::take(zorvane_ffi_fn_method_localdatatrack_info(clone_track(track), &st)));
  EXPECT_EQ(st.code(), 0);
  // Relies on left-to-right evaluation of the braces: two strings, a boolean, then the schema, in
  // wire order.
  Info i{d.str(), d.str(), d.boolean(), read_schema(d), std::nullopt, {}};
  if (d.u8()) {
    i.frame_encoding = d.i32();
    if (*i.frame_encoding == 9) i.custom_encoding = d.str();
  }
  EXPECT_THAT(d, ::zv::test::IsOk());
  EXPECT_EQ(d.remaining(), 0u);
  return i;
}

bool is_published(uint64_t track) {
  host::Status st;
  int8_t v = zorvane_ffi_fn_method_localdatatrack_is_published(clone_track(track), &st);
  EXPECT_EQ(st.code(), 0);
  return v == 1;
}

// A refused push comes back in the Outcome code rather than failing the test here.
Outcome try_push(uint64_t track, const ByteList& payload, std::optional<uint64_t> user_timestamp) {
  Enc e;
  e.bytes(payload);
  if (user_timestamp)
    e.some().u64(*user_timestamp);
  else
    e.none();
  return sync_call(zorvane_ffi_fn_method_localdatatrack_try_push, clone_track(track), e.take());
}

void unpublish(uint64_t track) {
  host::Status st;
  zorvane_ffi_fn_method_localdatatrack_unpublish(clone_track(track), &st);
  EXPECT_EQ(st.code(), 0);
}

std::future<Outcome> wait_for_unpublish(uint64_t track) {
  return drive_void(zorvane_ffi_fn_method_localdatatrack_wait_for_unpublish(clone_track(track)));
}

std::vector<ByteList> sync_state(uint64_t manager) {
  Outcome o = drive_buffer(zorvane_ffi_fn_method_localdatatrackmanager_publish_responses_for_sync_state(
                               clone_manager(manager)))
                  .get();
  EXPECT_EQ(o.code, 0);
  Dec d(std::move(o.buffer));
  // A count, then that many byte strings, each one an encoded response.
  std::vector<ByteList> out(static_cast<size_t>(d.i32()));
  for (auto& b : out) b = d.bytes();
  EXPECT_THAT(d, ::zv::test::IsOk());
  EXPECT_EQ(d.remaining(), 0u);
  return out;
}

void republish(uint64_t manager) {
  host::Status st;
  zorvane_ffi_fn_method_localdatatrackmanager_republish_tracks(clone_manager(manager), &st);
  EXPECT_EQ(st.code(), 0);
}

// ---- logs -------------------------------------------------------------------------

namespace {

// The reader thread runs until the process ends, so what it shares is never destroyed.
struct LogState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LogRecord> records;
};
LogState& log_state() {
  static LogState* s = new LogState;
  return *s;
}

// A leading zero byte means no record was delivered.
std::optional<LogRecord> decode_entry(ByteList b) {
  Dec d(std::move(b));
  if (d.u8() == 0) return std::nullopt;
  LogRecord r;
  r.level = d.i32();
  r.target = d.str();
  // These two optional fields are not kept, but they must be read to bring the decoder to the
  // message after them.
  if (d.u8()) (void)d.str();
  if (d.u8()) (void)d.u32();
  r.message = d.str();
  return r;
}

// One receive at a time, for the rest of the process.
void read_logs() {
  for (;;) {
    uint64_t h = zorvane_ffi_fn_func_log_forward_receive();
    // The future has to be driven to readiness before its result is taken, and it is freed only
    // after that.
    host::FutureDriver().drive(h, ffi_zorvane_ffi_future_poll_buffer);
    host::Status st;
    ValueBuffer b = ffi_zorvane_ffi_future_complete_buffer(h, &st);
    ffi_zorvane_ffi_future_free_buffer(h);
    auto r = decode_entry(host::take(b));
    if (!r) {
      // Pauses when nothing was delivered, so the loop does not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto& s = log_state();
    std::lock_guard lock(s.mu);
    s.records.push_back(std::move(*r));
    s.cv.notify_all();
  }
}

}  // namespace

void start_logs() {
  // Forwarding is set up before the reader starts, once per process however many helpers call
  // this.
  static bool started = [] {
    host::Status st;
    zorvane_ffi_fn_func_log_forward_bootstrap(host::to_buffer(Enc().i32(5)), &st);  // Debug
    EXPECT_EQ(st.code(), 0);
    std::thread(read_logs).detach();
    return true;
  }();
  (void)started;
}

void reset_logs() {
  start_logs();
  // Whatever is still on its way belongs to what ran before.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto& s = log_state();
  std::lock_guard lock(s.mu);
  s.records.clear();
}

// Checks the records already held as well as new ones, so call reset_logs before the action under
// test to avoid matching an older line. match runs with the log mutex held and must not call
// logs() or reset_logs(). Returns false when limit runs out.
bool wait_log(const std::function<bool(const LogRecord&)>& match, std::chrono::milliseconds limit) {
  start_logs();
  auto& s = log_state();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, limit, [&] { return std::any_of(s.records.begin(), s.records.end(), match); });
}

// A snapshot of what has arrived so far; unlike the other two helpers, it does not start the
// reader.
std::vector<LogRecord> logs() {
  auto& s = log_state();
  std::lock_guard lock(s.mu);
  return s.records;
}

}  // namespace zv::test

/*
 * Plays the host side of the library's foreign-function interface for the stream tests. Host
 * objects live in a process-wide map, and the library knows them only by number: a callback in
 * Tables looks its object up, records the call under that object's mutex and answers as the test
 * scripted it. The free functions go the other way: they encode arguments into buffers, call the
 * library on a cloned handle and decode what comes back. Test threads wait on the object's
 * condition variable for what the callbacks record. The callback tables must be registered before
 * a host handle reaches the library, which the make functions see to.
 */
#include "data_stream/stream_host.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "zorvane_ffi.h"

namespace zv::test::streams {
namespace {

// Upper bound for the waits on host callbacks. A wait ends as soon as its condition holds, so only
// a failing test spends the whole time.
constexpr auto kWait = std::chrono::seconds(20);

// Every host object by its odd handle, for the rest of the process.
struct Objects {
  // Guards the map and the counter only. Each object's own state is under its own mu_.
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<HostObject>> by_handle;
  // Number of handles given out so far, not the next handle itself.
  uint64_t next = 0;
};
// Allocated once and never deleted, so a callback that arrives during static destruction at exit
// still finds a live map and mutex.
Objects& objects() {
  static Objects* o = new Objects;
  return *o;
}

// Numbers the object and keeps a reference to it. With next at 0, 1, 2 the handles are 1, 3, 5, so
// a handle is never zero and never even. The map's reference keeps the object alive after the test
// drops its own, so a late callback can still be recorded.
template <class T>
std::shared_ptr<T> add(std::shared_ptr<T> obj) {
  auto& o = objects();
  std::lock_guard lock(o.mu);
  obj->handle = 2 * o.next++ + 1;
  o.by_handle[obj->handle] = obj;
  return obj;
}

// Returns null both for an unknown handle and for one whose object is of another type, because of
// the dynamic cast. The result shares ownership, so it stays valid after the map's lock is
// released.
template <class T>
std::shared_ptr<T> find(uint64_t handle) {
  auto& o = objects();
  std::lock_guard lock(o.mu);
  auto it = o.by_handle.find(handle);
  return it == o.by_handle.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

// Writes the text with raw, not str, the same form result_of uses for statuses other than 0 and 1.
void set_message(CallStatus* status, int8_t code, const std::string& message) {
  status->code = code;
  status->error = host::to_buffer(Enc().raw(message));
}

// Takes the whole buffer as the text, with no length read from it. Taking consumes the buffer,
// which is why callbacks that ignore the identity still call this.
std::string str_arg(ValueBuffer b) {
  auto bytes = host::take(b);
  return std::string(bytes.begin(), bytes.end());
}

// Layout is an i32 count followed by the strings, the same as put_list writes inside a larger
// value.
ValueBuffer list_of(const std::vector<std::string>& v) {
  Enc e;
  e.i32(static_cast<int32_t>(v.size()));
  for (const auto& s : v) e.str(s);
  return host::to_buffer(e);
}

// Hands each element of a delivered list<bytes> to `f` as a slice of `list`.
void forward_in_place(const ValueBuffer& list, const std::function<void(std::span<const uint8_t>)>& f) {
  const std::span<const uint8_t> all(list.data, list.len);
  // The assertions return from this function when they fail, so a malformed list stops the walk
  // before anything is read past the end.
  ASSERT_GE(all.size(), 4u);
  // Skips the count. For packets of 3 and 5 bytes the list is 20 bytes long: the slices start at 4
  // (7 bytes) and 11 (9 bytes), and the walk ends at 20.
  size_t at = 4;
  for (uint32_t n = host::be32(all.data()); n > 0; --n) {
    // The length prefix itself must fit before be32 reads it; the payload is checked separately
    // once its length is known.
    ASSERT_LE(at + 4, all.size());
    const size_t len = host::be32(all.data() + at);
    ASSERT_LE(at + 4 + len, all.size());
    // The slice includes the 4-byte length, so it is already an encoded bytes value of the kind
    // handle_encoded_packet passes on. It points into the list and is valid only until the caller
    // releases that buffer.
    f(all.subspan(at, 4 + len));
    at += 4 + len;
  }
  EXPECT_EQ(at, all.size());
}

}  // namespace

// ---- the tables -------------------------------------------------------------------

struct Tables {
  // Only counts the release and wakes waiters; the map entry stays. That lets a test see a second
  // free, and lets InCall notice a call that comes after the free.
  static void free_entry(uint64_t handle) {
    if (auto o = find<HostObject>(handle)) {
      std::lock_guard lock(o->mu_);
      ++o->frees_;
      o->cv_.notify_all();
    }
  }
  static uint64_t clone_entry(uint64_t handle) {
    ADD_FAILURE() << "the library clones a host object it never hands out";
    return handle;
  }

  static void on_packets_available(uint64_t handle, ValueBuffer packets, void (*complete)(uint64_t, HostCallResultVoid),
                                   uint64_t data, HostFuture* out) {
    // Recording needs decoded copies of the packets, so the in-place path is taken only when
    // forward_encoded is set and record is off.
    auto s = find<PacketSink>(handle);
    // A benchmark's lean host: packets forwarded from the delivered list in place.
    const bool in_place = s->forward_encoded && !s->record;
    std::vector<ByteList> batch;
    if (!in_place) {
      // Taking the buffer consumes it, so this path has no release later on. The in-place path
      // must release the buffer itself.
      Dec d(host::take(packets));
      batch.resize(static_cast<size_t>(d.i32()));
      for (auto& p : batch) p = d.bytes();
      EXPECT_TRUE(d.ok() && d.remaining() == 0);
    }
    *out = HostFuture{handle, [](uint64_t h) {
                        // Looks the sink up again by handle because a lambda converted to a plain
                        // function pointer cannot capture it. The future is stored in out before
                        // any completion below, since complete may run inside this very call.
                        if (auto s = find<PacketSink>(h)) {
                          std::lock_guard lock(s->mu_);
                          ++s->future_frees_;
                        }
                      }};
    // Stays default-constructed when the test has queued nothing.
    Delivery how;
    {
      // The lock ends with this block, before deliver runs. Completing may lead the library to
      // free the future, and that callback locks the same mutex, so holding it across complete
      // could deadlock.
      std::lock_guard lock(s->mu_);
      if (s->record) s->batches_.push_back(batch);
      if (!s->queued.empty()) {
        how = s->queued.front();
        s->queued.pop_front();
      }
      if (how.when == Completion::Held) {
        if (in_place) host::release(packets);
        // Nothing is forwarded or completed yet. complete_held does both later, with the delivery
        // it is given in place of the queued one.
        s->held_.push_back(PacketSink::Held{complete, data, std::move(batch)});
        s->cv_.notify_all();
        return;
      }
    }
    if (in_place) {
      // Forwarding must come before the release, since the slices point into the buffer. The batch
      // is empty on this path, so deliver below has nothing left to forward.
      if (how.status == 0) forward_in_place(packets, s->forward_encoded);
      host::release(packets);
    }
    deliver(*s, batch, how, complete, data);
  }
  // Forwards the batch when `how` succeeds, then completes as `how` says.
  static void deliver(PacketSink& s, const std::vector<ByteList>& batch, const Delivery& how,
                      void (*complete)(uint64_t, HostCallResultVoid), uint64_t data) {
    // Packets go out before the completion, so they have already been handed to forward when the
    // library learns of the success. Runs without the sink's lock, which leaves forward free to
    // call into the library.
    if (how.status == 0 && s.forward)
      for (const auto& p : batch) s.forward(p);
    HostCallResultVoid r = result_of(how);
    if (how.when == Completion::FromThread) {
      // The join makes the completion come from another thread yet finish before this returns,
      // which keeps the captured references valid.
      std::thread([&] { complete(data, r); }).join();
      return;
    }
    complete(data, r);
    // A stray completion's buffers are never adopted (they may be anything), so the
    // second one is a failure without a message.
    if (how.when == Completion::Twice) complete(data, HostCallResultVoid{{2, {0, 0, nullptr}}});
  }
  // Status 1 carries a structured error: i32 1 and the reason as a string, or, for an unreadable
  // one, i32 7 with nothing after it. Other non-zero statuses carry the bare reason text, and
  // status 0 leaves the error buffer null.
  static HostCallResultVoid result_of(const Delivery& how) {
    HostCallResultVoid r{{how.status, {0, 0, nullptr}}};
    if (how.status == 1)
      r.status.error = host::to_buffer(how.unreadable ? Enc().i32(7) : Enc().i32(1).str(how.reason));
    else if (how.status != 0)
      r.status.error = host::to_buffer(Enc().raw(how.reason));
    return r;
  }

  static void remote_client_protocol(uint64_t handle, ValueBuffer identity, int32_t* out, CallStatus* status) {
    (void)str_arg(identity);
    auto r = find<Registry>(handle);
    std::lock_guard lock(r->mu_);
    ++r->calls;
    // The fixed status wins over a scripted fault, and the real answer is written only when
    // neither applies. The call is counted in all three cases.
    if (r->protocol_status) return set_message(status, r->protocol_status, "registry is down");
    if (answer_fault(r->faults, "remote_client_protocol", status)) return;
    *out = r->protocol;
  }
  static void remote_capabilities(uint64_t handle, ValueBuffer identity, ValueBuffer* out, CallStatus* status) {
    (void)str_arg(identity);
    auto r = find<Registry>(handle);
    std::lock_guard lock(r->mu_);
    ++r->calls;
    if (r->caps_status) return set_message(status, r->caps_status, "registry is down");
    // Set by answer_fault when the script asks for a malformed value instead of an error. The call
    // then goes on and writes that value to out as if it had succeeded.
    Fault bad = Fault::None;
    if (answer_fault(r->faults, "remote_capabilities", status, &bad)) return;
    // A bad result: a capability whose index names no case.
    std::vector<int32_t> caps = bad == Fault::BadResult ? std::vector<int32_t>{2, 4} : r->caps;
    Enc e;
    e.i32(static_cast<int32_t>(caps.size()));
    for (int32_t c : caps) e.i32(c);
    *out = host::to_buffer(e);
  }
  static void remote_identities(uint64_t handle, ValueBuffer* out, CallStatus* status) {
    auto r = find<Registry>(handle);
    // Held while the answer is encoded, so a test that changes the registry under the same lock
    // cannot be seen half done.
    std::lock_guard lock(r->mu_);
    ++r->calls;
    if (r->ids_status) return set_message(status, r->ids_status, "registry is down");
    Fault bad = Fault::None;
    if (answer_fault(r->faults, "remote_identities", status, &bad)) return;
    // A bad result: a list that claims more identities than it holds.
    *out = bad == Fault::BadResult ? host::to_buffer(Enc().i32(3).str("bob")) : list_of(r->identities);
  }

  static void on_progress(uint64_t handle, ValueBuffer progress, void*, CallStatus* status) {
    // The value is a u64 done count, a flag byte, and a u64 total only when the flag is set: 17
    // bytes with a total, 9 without.
    Dec d(host::take(progress));
    uint64_t done = d.u64();
    std::optional<uint64_t> total;
    if (d.u8()) total = d.u64();
    EXPECT_TRUE(d.ok() && d.remaining() == 0);
    auto p = find<Progress>(handle);
    std::lock_guard lock(p->mu_);
    // Recorded before any failure is answered, so seen() also lists the reports that the host
    // rejected.
    p->seen_.emplace_back(done, total);
    if (p->fail) return set_message(status, 2, "progress bar crashed");
    answer_fault(p->faults, "on_progress", status);
  }

  // Held for a delegate call: flags one that overlaps another or comes after the
  // delegate's free.
  struct InCall {
    // Build this before taking the receiver's mu_: frees() locks that mutex, which is not
    // recursive. fetch_add returns the count before the increment, so anything but 0 means another
    // delegate call is still running.
    explicit InCall(Receiver& r) : r(r) {
      if (r.in_call_.fetch_add(1) != 0) ADD_FAILURE() << "delegate calls overlap";
      if (r.frees() != 0) ADD_FAILURE() << "delegate called after it was freed";
    }
    ~InCall() { r.in_call_.fetch_sub(1); }
    Receiver& r;
  };
  static void opened(uint64_t handle, uint64_t reader, ValueBuffer identity, CallStatus* status, bool text) {
    auto r = find<Receiver>(handle);
    const InCall call(*r);
    // Runs before the lock is taken, so the test's hook may call the receiver's own accessors or
    // block without stalling other readers of its state.
    if (r->on_open) r->on_open();
    std::lock_guard lock(r->mu_);
    // One list holds opens and closes in arrival order, told apart by the first field. An open has
    // a reader and no stream id, a close the reverse.
    r->calls_.push_back(Receiver::Call{true, reader, {}, str_arg(identity)});
    r->opened_.push_back(Opened{reader, text, r->calls_.back().identity});
    r->cv_.notify_all();
    // Counts down the opens still to be refused: with failing at 2, the first two answer status 2
    // and the third goes on to the scripted faults. Refused opens are already in calls_ and
    // opened_, so they count towards wait_opened.
    if (r->failing > 0) {
      --r->failing;
      return set_message(status, 2, "host is busy");
    }
    answer_fault(r->faults, text ? "on_text_stream_opened" : "on_byte_stream_opened", status);
  }
  static void on_byte_stream_opened(uint64_t handle, uint64_t reader, ValueBuffer identity, void*, CallStatus* st) {
    opened(handle, reader, identity, st, false);
  }
  static void on_text_stream_opened(uint64_t handle, uint64_t reader, ValueBuffer identity, void*, CallStatus* st) {
    opened(handle, reader, identity, st, true);
  }
  static void on_stream_closed(uint64_t handle, ValueBuffer id, ValueBuffer identity, void*, CallStatus* status) {
    auto r = find<Receiver>(handle);
    const InCall call(*r);
    // Both buffers are consumed up front, whatever status is answered later.
    std::string sid = str_arg(id), who = str_arg(identity);
    std::lock_guard lock(r->mu_);
    r->calls_.push_back(Receiver::Call{false, 0, sid, who});
    r->closed_.emplace_back(sid, who);
    r->cv_.notify_all();
    answer_fault(r->faults, "on_stream_closed", status);
  }

  // Static storage keeps the addresses passed at registration valid for the rest of the process.
  static const OutgoingDataStreamManagerDelegateVtable out;
  static const RemoteParticipantRegistryDelegateVtable reg;
  static const StreamProgressDelegateVtable prog;
  static const IncomingDataStreamManagerDelegateVtable in;

  // The static local makes this run once, even with several threads. It does not bring back a
  // table that was unregistered afterwards; that takes a direct call to register_tables.
  static void register_once() {
    static bool done = [] {
      register_tables();
      return true;
    }();
    (void)done;
  }
};

// The tables are filled by position, so the order here must follow the field order of each vtable
// struct.
const OutgoingDataStreamManagerDelegateVtable Tables::out{&free_entry, &clone_entry, &on_packets_available};
const RemoteParticipantRegistryDelegateVtable Tables::reg{&free_entry, &clone_entry, &remote_client_protocol,
                                                          &remote_capabilities, &remote_identities};
const StreamProgressDelegateVtable Tables::prog{&free_entry, &clone_entry, &on_progress};
const IncomingDataStreamManagerDelegateVtable Tables::in{&free_entry, &clone_entry, &on_byte_stream_opened,
                                                         &on_text_stream_opened, &on_stream_closed};

void register_tables() {
  zorvane_ffi_fn_init_callback_vtable_outgoingdatastreammanagerdelegate(&Tables::out);
  zorvane_ffi_fn_init_callback_vtable_remoteparticipantregistrydelegate(&Tables::reg);
  zorvane_ffi_fn_init_callback_vtable_streamprogressdelegate(&Tables::prog);
  zorvane_ffi_fn_init_callback_vtable_incomingdatastreammanagerdelegate(&Tables::in);
}

void unregister_table(Table t) {
  // Uses up the one-time registration first. Otherwise the next make() would run it and put the
  // table just removed back in place.
  Tables::register_once();
  switch (t) {
    case Table::Outgoing: return zorvane_ffi_fn_init_callback_vtable_outgoingdatastreammanagerdelegate(nullptr);
    case Table::Registry: return zorvane_ffi_fn_init_callback_vtable_remoteparticipantregistrydelegate(nullptr);
    case Table::Progress: return zorvane_ffi_fn_init_callback_vtable_streamprogressdelegate(nullptr);
    case Table::Incoming: return zorvane_ffi_fn_init_callback_vtable_incomingdatastreammanagerdelegate(nullptr);
  }
}

int HostObject::frees() {
  std::lock_guard lock(mu_);
  return frees_;
}

void HostObject::wait_freed() {
  std::unique_lock lock(mu_);
  // A timeout is recorded as a failure but does not end the test, so callers go on after it.
  EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return frees_ > 0; })) << "host object " << handle << " never freed";
}

std::shared_ptr<PacketSink> PacketSink::make(std::function<void(const ByteList&)> forward) {
  Tables::register_once();
  // The tables are registered before the handle exists, so no test can pass on a handle the
  // library has no callbacks for.
  auto s = add(std::make_shared<PacketSink>());
  s->forward = std::move(forward);
  return s;
}
void PacketSink::queue(Delivery d) {
  std::lock_guard lock(mu_);
  queued.push_back(std::move(d));
}
std::vector<std::vector<ByteList>> PacketSink::batches() {
  std::lock_guard lock(mu_);
  return batches_;
}
int PacketSink::future_frees() {
  std::lock_guard lock(mu_);
  return future_frees_;
}
// Counts the deliveries held at this moment. complete_held empties the list, so after it n starts
// again from 1.
void PacketSink::wait_held(size_t n) {
  std::unique_lock lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return held_.size() >= n; })) << "no held delivery #" << n;
}
size_t PacketSink::complete_held(Delivery d) {
  std::vector<Held> held;
  {
    // Takes the whole list under the lock and completes outside it, because a completion can lead
    // to callbacks that lock mu_ or to a new held delivery. Deliveries held meanwhile stay for the
    // next call.
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  // Overrides whatever the caller set, so each held delivery is completed exactly once, on this
  // thread. The status and reason of d apply to all of them.
  d.when = Completion::Inline;
  for (const auto& h : held) Tables::deliver(*this, h.batch, d, h.complete, h.data);
  return held.size();
}

std::shared_ptr<Registry> Registry::make(int32_t protocol, std::vector<int32_t> caps,
                                         std::vector<std::string> identities) {
  Tables::register_once();
  auto r = add(std::make_shared<Registry>());
  r->protocol = protocol;
  r->caps = std::move(caps);
  r->identities = std::move(identities);
  return r;
}

void Registry::set_caps(std::vector<int32_t> c) {
  // The capabilities callback reads caps under this mutex, so a test may change them while the
  // library is in use.
  std::lock_guard lock(mu_);
  caps = std::move(c);
}

std::shared_ptr<Progress> Progress::make(bool fail) {
  Tables::register_once();
  auto p = add(std::make_shared<Progress>());
  p->fail = fail;
  return p;
}
std::vector<std::pair<uint64_t, std::optional<uint64_t>>> Progress::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::shared_ptr<Receiver> Receiver::make() {
  Tables::register_once();
  return add(std::make_shared<Receiver>());
}
// n counts from 1: wait_opened(2) waits until two streams have been opened and returns the second.
// After a timeout the failure is recorded and an empty Opened comes back.
Opened Receiver::wait_opened(size_t n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWait, [&] { return opened_.size() >= n; })) {
    ADD_FAILURE() << "no opened stream #" << n;
    return {};
  }
  return opened_[n - 1];
}
std::optional<Opened> Receiver::wait_opened_or_freed(size_t n) {
  std::unique_lock lock(mu_);
  // Also wakes when the library frees the receiver, after which no further open is expected. That
  // case gives nullopt with no failure, but a stream that did arrive is still returned even if the
  // free came too.
  if (!cv_.wait_for(lock, kWait, [&] { return opened_.size() >= n || frees_ > 0; })) {
    ADD_FAILURE() << "no opened stream #" << n;
    return std::nullopt;
  }
  if (opened_.size() < n) return std::nullopt;
  return opened_[n - 1];
}
// Returns the stream id and then the identity of the nth close, counted from 1, or two empty
// strings after a recorded timeout.
std::pair<std::string, std::string> Receiver::wait_closed(size_t n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWait, [&] { return closed_.size() >= n; })) {
    ADD_FAILURE() << "no closed stream #" << n;
    return {};
  }
  return closed_[n - 1];
}
size_t Receiver::closed_count() {
  std::lock_guard lock(mu_);
  return closed_.size();
}
std::vector<Receiver::Call> Receiver::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

// ---- values ---------------------------------------------------------------------

namespace {

void put_map(Enc& e, const Attributes& m) {
  e.i32(static_cast<int32_t>(m.size()));
  for (const auto& [k, v] : m) e.str(k).str(v);
}
void put_list(Enc& e, const std::vector<std::string>& v) {
  e.i32(static_cast<int32_t>(v.size()));
  for (const auto& s : v) e.str(s);
}
// Writes a presence flag and, only if there is a value, the value itself through put. An absent
// value and an empty one therefore differ on the wire.
template <class T, class Put>
void put_opt(Enc& e, const std::optional<T>& v, Put put) {
  if (!v) {
    e.none();
    return;
  }
  e.some();
  put(*v);
}
void put_opt_str(Enc& e, const std::optional<std::string>& v) {
  put_opt(e, v, [&](const std::string& s) { e.str(s); });
}
void put_opt_bool(Enc& e, const std::optional<bool>& v) {
  put_opt(e, v, [&](bool b) { e.boolean(b); });
}
void put_opt_u64(Enc& e, const std::optional<uint64_t>& v) {
  put_opt(e, v, [&](uint64_t x) { e.u64(x); });
}
// The library gets the host object's handle and calls back through the progress table, so the
// object must come from Progress::make.
void put_progress(Enc& e, const Progress* p) {
  if (p)
    e.some().u64(p->handle);
  else
    e.none();
}

Attributes get_map(Dec& d) {
  Attributes m;
  // Checking ok() stops the loop at the first failed read, so a corrupt count cannot keep it
  // spinning.
  for (int32_t n = d.i32(); n > 0 && d.ok(); --n) {
    // The key is read in its own statement. In m[d.str()] = d.str() the right side is evaluated
    // first, which would swap key and value.
    std::string k = d.str();
    m[k] = d.str();
  }
  return m;
}
std::optional<std::string> get_opt_str(Dec& d) {
  if (d.u8() == 0) return std::nullopt;
  return d.str();
}
std::optional<uint64_t> get_opt_u64(Dec& d) {
  if (d.u8() == 0) return std::nullopt;
  return d.u64();
}

// The fields both info records, and both option records, begin with.
template <class Info>
void read_head(Dec& d, Info& i) {
  // The order of these reads is the wire order, as the records carry no field names.
  i.id = d.str();
  i.topic = d.str();
  i.timestamp_ms = d.i64();
  i.total_length = get_opt_u64(d);
  i.attributes = get_map(d);
  i.mime_type = d.str();
}
template <class Options>
void put_head(Enc& e, const Options& o) {
  e.str(o.topic);
  put_map(e, o.attributes);
  put_list(e, o.destinations);
  put_opt_str(e, o.id);
}

void expect_consumed(const Dec& d) { EXPECT_TRUE(d.ok() && d.remaining() == 0) << "a value with bytes left over"; }

}  // namespace

// Fields are told apart by position alone. Swapping two of the same type, such as generated and
// compress, would still decode and silently change the meaning.
ByteList encode(const TextOptions& o) {
  Enc e;
  put_head(e, o);
  put_opt(e, o.operation_type, [&](int32_t v) { e.i32(v); });
  put_opt(e, o.version, [&](int32_t v) { e.i32(v); });
  put_opt_str(e, o.reply_to);
  put_list(e, o.attached);
  put_opt_bool(e, o.generated);
  put_opt_bool(e, o.compress);
  put_opt_str(e, o.sender);
  put_opt_u64(e, o.total_length);
  put_progress(e, o.progress);
  return e.take();
}

// After the shared head the order differs from the text options: here total_length comes before
// compress, there after it.
ByteList encode(const ByteOptions& o) {
  Enc e;
  put_head(e, o);
  put_opt_str(e, o.mime_type);
  put_opt_str(e, o.name);
  put_opt_u64(e, o.total_length);
  put_opt_bool(e, o.compress);
  put_opt_str(e, o.sender);
  put_progress(e, o.progress);
  return e.take();
}

TextInfo text_info(ByteList b) {
  Dec d(std::move(b));
  TextInfo i;
  read_head(d, i);
  i.operation_type = d.i32();
  i.version = d.i32();
  i.reply_to = get_opt_str(d);
  for (int32_t n = d.i32(); n > 0 && d.ok(); --n) i.attached.push_back(d.str());
  i.generated = d.boolean();
  i.encryption_type = d.i32();
  expect_consumed(d);
  return i;
}

ByteInfo byte_info(ByteList b) {
  Dec d(std::move(b));
  ByteInfo i;
  read_head(d, i);
  i.name = d.str();
  i.encryption_type = d.i32();
  expect_consumed(d);
  return i;
}

// The index decides what follows: a string for 2, 3 and 9, two i32 for 11 (12 bytes in all),
// nothing for the rest. An index that gains a field must be added here, or the leftover check
// fails.
StreamFailure stream_failure(ByteList b) {
  Dec d(std::move(b));
  StreamFailure f;
  f.index = d.i32();
  if (f.index == 2 || f.index == 3 || f.index == 9) f.reason = d.str();
  if (f.index == 11) {
    f.expected = d.i32();
    f.received = d.i32();
  }
  expect_consumed(d);
  return f;
}

// ---- calls ----------------------------------------------------------------------

namespace {

// The library methods below are called on a fresh clone, so the handle the test holds remains its
// own and still needs its one free.
uint64_t clone_of(uint64_t (*clone)(uint64_t, CallStatus*), uint64_t h) {
  host::Status st;
  return clone(h, &st);
}
void free_with(void (*free)(uint64_t, CallStatus*), uint64_t h) {
  host::Status st;
  free(h, &st);
  EXPECT_EQ(st.code(), 0);
}
uint64_t out_clone(uint64_t h) { return clone_of(zorvane_ffi_fn_clone_outgoingdatastreammanager, h); }
uint64_t in_clone(uint64_t h) { return clone_of(zorvane_ffi_fn_clone_incomingdatastreammanager, h); }
// A handle is a bare number that does not tell its kind, so text must match how the reader was
// created. The same goes for the writers.
uint64_t reader_clone(uint64_t h, bool text) {
  return clone_of(text ? zorvane_ffi_fn_clone_textstreamreader : zorvane_ffi_fn_clone_bytestreamreader, h);
}
uint64_t writer_clone(uint64_t h, bool text) {
  return clone_of(text ? zorvane_ffi_fn_clone_textstreamwriter : zorvane_ffi_fn_clone_bytestreamwriter, h);
}

ValueBuffer opt_cap(std::optional<uint64_t> cap) {
  Enc e;
  put_opt_u64(e, cap);
  return host::to_buffer(e);
}

std::pair<uint64_t, uint64_t> pair_of(ValueBuffer b) {
  Dec d(host::take(b));
  // Braces guarantee left-to-right evaluation, so the first handle on the wire becomes first.
  // Function-call parentheses would not promise that order.
  std::pair<uint64_t, uint64_t> p{d.u64(), d.u64()};
  expect_consumed(d);
  return p;
}

// Blocks until the call has finished; kWait does not apply here.
Outcome wait(std::future<Outcome> f) { return f.get(); }

}  // namespace

// The host handles are passed as they are, not cloned. The library reports through free_entry when
// it lets go of each, which is what wait_freed waits for.
uint64_t outgoing_new(const PacketSink& sink, const Registry& registry) {
  host::Status st;
  uint64_t h = zorvane_ffi_fn_constructor_outgoingdatastreammanager_new(sink.handle, registry.handle, &st);
  EXPECT_EQ(st.code(), 0) << st.message();
  return h;
}

uint64_t incoming_new(const Receiver& receiver, std::optional<uint64_t> cap) {
  host::Status st;
  uint64_t h = zorvane_ffi_fn_constructor_incomingdatastreammanager_new(receiver.handle, opt_cap(cap), &st);
  EXPECT_EQ(st.code(), 0) << st.message();
  return h;
}

// Takes no receiver: opened and closed streams are fetched with next_opened and next_closed
// instead of being delivered to callbacks.
std::pair<uint64_t, uint64_t> polled_incoming(std::optional<uint64_t> cap) {
  host::Status st;
  auto p = pair_of(zorvane_ffi_fn_func_polled_incoming_data_stream_manager(opt_cap(cap), &st));
  EXPECT_EQ(st.code(), 0);
  return p;
}

std::pair<uint64_t, uint64_t> polled_outgoing(const Registry& registry) {
  host::Status st;
  auto p = pair_of(zorvane_ffi_fn_func_polled_outgoing_data_stream_manager(registry.handle, &st));
  EXPECT_EQ(st.code(), 0);
  return p;
}

void free_outgoing(uint64_t h) { free_with(zorvane_ffi_fn_free_outgoingdatastreammanager, h); }
void free_incoming(uint64_t h) { free_with(zorvane_ffi_fn_free_incomingdatastreammanager, h); }

std::future<Outcome> send_text(uint64_t manager, const std::string& text, const TextOptions& o) {
  return host::drive_buffer(zorvane_ffi_fn_method_outgoingdatastreammanager_send_text(
      out_clone(manager), host::to_buffer(text), host::to_buffer(encode(o))));
}

std::future<Outcome> send_bytes(uint64_t manager, const ByteList& data, const ByteOptions& o) {
  return host::drive_buffer(zorvane_ffi_fn_method_outgoingdatastreammanager_send_bytes(
      out_clone(manager), host::bytes_buffer(data), host::to_buffer(encode(o))));
}

std::future<Outcome> send_file(uint64_t manager, const std::string& path, const ByteOptions& o) {
  return host::drive_buffer(zorvane_ffi_fn_method_outgoingdatastreammanager_send_file(
      out_clone(manager), host::to_buffer(path), host::to_buffer(encode(o))));
}

// On success the outcome's value is the handle of a new writer, to be used with text set to true
// and released with free_writer.
std::future<Outcome> stream_text(uint64_t manager, const TextOptions& o) {
  return host::drive_u64(
      zorvane_ffi_fn_method_outgoingdatastreammanager_stream_text(out_clone(manager), host::to_buffer(encode(o))));
}

std::future<Outcome> stream_bytes(uint64_t manager, const ByteOptions& o) {
  return host::drive_u64(
      zorvane_ffi_fn_method_outgoingdatastreammanager_stream_bytes(out_clone(manager), host::to_buffer(encode(o))));
}

// Waits for the write but does not check the code, so a test can examine a failed write itself.
Outcome write_text(uint64_t writer, const std::string& text) {
  return wait(host::drive_void(
      zorvane_ffi_fn_method_textstreamwriter_write(writer_clone(writer, true), host::to_buffer(text))));
}

Outcome write_bytes(uint64_t writer, const ByteList& data) {
  return wait(host::drive_void(zorvane_ffi_fn_method_bytestreamwriter_write(writer_clone(writer, false),
                                                                            host::bytes_buffer(data))));
}

Outcome close_writer(uint64_t writer, bool text, std::optional<std::string> reason, const Attributes& attributes) {
  Enc r;
  // No reason and an empty reason are encoded differently, so the library can tell them apart.
  put_opt_str(r, reason);
  Enc a;
  put_map(a, attributes);
  auto close = text ? zorvane_ffi_fn_method_textstreamwriter_close : zorvane_ffi_fn_method_bytestreamwriter_close;
  return wait(host::drive_void(close(writer_clone(writer, text), host::to_buffer(r), host::to_buffer(a))));
}

bool writer_open(uint64_t writer, bool text) {
  auto is_open = text ? zorvane_ffi_fn_method_textstreamwriter_is_open : zorvane_ffi_fn_method_bytestreamwriter_is_open;
  Outcome o = wait(host::drive_i8(is_open(writer_clone(writer, text))));
  EXPECT_EQ(o.code, 0);
  return o.value == 1;
}

// Returns the record still encoded; decode it with text_info or byte_info to match text.
ByteList writer_info(uint64_t writer, bool text) {
  host::Status st;
  auto info = text ? zorvane_ffi_fn_method_textstreamwriter_info : zorvane_ffi_fn_method_bytestreamwriter_info;
  ByteList b = host::take(info(writer_clone(writer, text), &st));
  EXPECT_EQ(st.code(), 0);
  return b;
}

void free_writer(uint64_t writer, bool text) {
  free_with(text ? zorvane_ffi_fn_free_textstreamwriter : zorvane_ffi_fn_free_bytestreamwriter, writer);
}

// Takes the packet's plain bytes, while handle_encoded_packet calls the same library method with a
// packet that is already length-prefixed.
void handle_packet(uint64_t incoming, const ByteList& packet, int32_t encryption_type) {
  host::Status st;
  zorvane_ffi_fn_method_incomingdatastreammanager_handle_packet_received(
      in_clone(incoming), host::bytes_buffer(packet), host::to_buffer(Enc().i32(encryption_type)), &st);
  EXPECT_EQ(st.code(), 0) << st.message();
}

// The span must start with the packet's 4-byte big-endian length: a 3-byte packet arrives as 7
// bytes, 0 0 0 3 and then the payload. Slices from a delivered list already have this form.
void handle_encoded_packet(uint64_t incoming, std::span<const uint8_t> encoded, int32_t encryption_type) {
  host::Status st;
  zorvane_ffi_fn_method_incomingdatastreammanager_handle_packet_received(
      in_clone(incoming), host::to_buffer(encoded), host::to_buffer(Enc().i32(encryption_type)), &st);
  EXPECT_EQ(st.code(), 0) << st.message();
}

void abort_all(uint64_t incoming) {
  host::Status st;
  zorvane_ffi_fn_method_incomingdatastreammanager_abort_all_streams(in_clone(incoming), &st);
  EXPECT_EQ(st.code(), 0);
}

void abort_from(uint64_t incoming, const std::string& identity) {
  host::Status st;
  zorvane_ffi_fn_method_incomingdatastreammanager_abort_streams_from(in_clone(incoming), host::to_buffer(identity),
                                                                     &st);
  EXPECT_EQ(st.code(), 0);
}

uint64_t open_stream_count(uint64_t incoming) {
  Outcome o = wait(host::drive_u64(zorvane_ffi_fn_method_incomingdatastreammanager_open_stream_count(in_clone(incoming))));
  EXPECT_EQ(o.code, 0);
  return o.value;
}

// The result has a different layout for text and bytes; read_all_value undoes both.
std::future<Outcome> read_all(uint64_t reader, bool text) {
  auto f = text ? zorvane_ffi_fn_method_textstreamreader_read_all : zorvane_ffi_fn_method_bytestreamreader_read_all;
  return host::drive_buffer(f(reader_clone(reader, text)));
}

std::future<Outcome> read_next(uint64_t reader, bool text) {
  auto f = text ? zorvane_ffi_fn_method_textstreamreader_next : zorvane_ffi_fn_method_bytestreamreader_next;
  return host::drive_buffer(f(reader_clone(reader, text)));
}

Progressed next_progress(uint64_t reader, bool text) {
  auto f = text ? zorvane_ffi_fn_method_textstreamreader_next_progress
                : zorvane_ffi_fn_method_bytestreamreader_next_progress;
  Outcome o = wait(host::drive_buffer(f(reader_clone(reader, text))));
  EXPECT_EQ(o.code, 0);
  Dec d(std::move(o.buffer));
  // A zero flag means there is no further progress to report. Otherwise the done count follows,
  // then a total that may itself be absent.
  if (d.u8() == 0) return std::nullopt;
  uint64_t done = d.u64();
  auto total = get_opt_u64(d);
  expect_consumed(d);
  return std::make_pair(done, total);
}

ByteList reader_info(uint64_t reader, bool text) {
  host::Status st;
  auto f = text ? zorvane_ffi_fn_method_textstreamreader_info : zorvane_ffi_fn_method_bytestreamreader_info;
  ByteList b = host::take(f(reader_clone(reader, text), &st));
  EXPECT_EQ(st.code(), 0);
  return b;
}

void close_reader(uint64_t reader, bool text) {
  host::Status st;
  auto f = text ? zorvane_ffi_fn_method_textstreamreader_close : zorvane_ffi_fn_method_bytestreamreader_close;
  f(reader_clone(reader, text), &st);
  EXPECT_EQ(st.code(), 0);
}

void free_reader(uint64_t reader, bool text) {
  free_with(text ? zorvane_ffi_fn_free_textstreamreader : zorvane_ffi_fn_free_bytestreamreader, reader);
}

std::string read_all_value(const Outcome& o, bool text) {
  EXPECT_EQ(o.code, 0);
  // A text result is the whole buffer as it stands, while a bytes result is an encoded value whose
  // length has to be read first.
  if (text) return std::string(o.buffer.begin(), o.buffer.end());
  Dec d(o.buffer);
  ByteList b = d.bytes();
  expect_consumed(d);
  return std::string(b.begin(), b.end());
}

std::future<Outcome> next_opened(uint64_t queue) {
  return host::drive_buffer(zorvane_ffi_fn_method_incomingstreamqueue_next_opened_stream(
      clone_of(zorvane_ffi_fn_clone_incomingstreamqueue, queue)));
}

std::future<Outcome> next_closed(uint64_t queue) {
  return host::drive_buffer(zorvane_ffi_fn_method_incomingstreamqueue_next_closed_stream(
      clone_of(zorvane_ffi_fn_clone_incomingstreamqueue, queue)));
}

std::future<Outcome> next_packets(uint64_t queue) {
  return host::drive_buffer(
      zorvane_ffi_fn_method_outgoingpacketqueue_next_packets(clone_of(zorvane_ffi_fn_clone_outgoingpacketqueue, queue)));
}

void close_stream_queue(uint64_t queue) {
  host::Status st;
  zorvane_ffi_fn_method_incomingstreamqueue_close(clone_of(zorvane_ffi_fn_clone_incomingstreamqueue, queue), &st);
  EXPECT_EQ(st.code(), 0);
}

void close_packet_queue(uint64_t queue) {
  host::Status st;
  zorvane_ffi_fn_method_outgoingpacketqueue_close(clone_of(zorvane_ffi_fn_clone_outgoingpacketqueue, queue), &st);
  EXPECT_EQ(st.code(), 0);
}

void free_stream_queue(uint64_t queue) { free_with(zorvane_ffi_fn_free_incomingstreamqueue, queue); }
void free_packet_queue(uint64_t queue) { free_with(zorvane_ffi_fn_free_outgoingpacketqueue, queue); }

// Decodes a next_opened outcome; nullopt means the queue had no stream to give. A text stream from
// bob with reader 9 reads as flag 1, bob, flag 0, flag 1, 9, which sets reader to 9 and text to
// true.
std::optional<Opened> opened_of(const Outcome& o) {
  EXPECT_EQ(o.code, 0);
  Dec d(o.buffer);
  if (d.u8() == 0) return std::nullopt;
  Opened s;
  s.identity = d.str();
  const bool has_bytes = d.u8() == 1;
  if (has_bytes) s.reader = d.u64();
  const bool has_text = d.u8() == 1;
  if (has_text) s.reader = d.u64();
  EXPECT_NE(has_bytes, has_text) << "exactly one reader is set";
  s.text = has_text;
  expect_consumed(d);
  return s;
}

// Nullopt and an empty vector differ: the first is an absent batch, the second a batch that holds
// no packets.
std::optional<std::vector<ByteList>> packets_of(const Outcome& o) {
  EXPECT_EQ(o.code, 0);
  Dec d(o.buffer);
  if (d.u8() == 0) return std::nullopt;
  std::vector<ByteList> out(static_cast<size_t>(d.i32()));
  for (auto& p : out) p = d.bytes();
  expect_consumed(d);
  return out;
}

zv::proto::DataPacket decode_packet(const ByteList& p) {
  auto r = zv::proto::decode<zv::proto::DataPacket>(zv::Bytes::copy_from(std::span<const uint8_t>(p)));
  EXPECT_TRUE(r.ok()) << "an undecodable DataPacket";
  // Gives an empty packet after a decoding failure, so callers can go on while the test is already
  // marked as failed.
  return r.ok() ? std::move(*r) : zv::proto::DataPacket{};
}

PushLoop::PushLoop(int32_t protocol, std::vector<int32_t> caps)
    : receiver(Receiver::make()), registry(Registry::make(protocol, std::move(caps))) {
  incoming = incoming_new(*receiver);
  // The forward function captures this copy of the handle and not the loop object. The incoming
  // manager therefore has to exist before the sink, and the sink before the outgoing manager that
  // delivers to it.
  const uint64_t in = incoming;
  sink = PacketSink::make([in](const ByteList& p) { handle_packet(in, p); });
  outgoing = outgoing_new(*sink, *registry);
}

PushLoop::~PushLoop() {
  // The sender first, so no delivery reaches a released receiver.
  free_outgoing(outgoing);
  // Waits for the library to let go of the sink and the registry before the incoming manager is
  // freed, since the sink's forward function still feeds packets into it.
  sink->wait_freed();
  registry->wait_freed();
  free_incoming(incoming);
  receiver->wait_freed();
  // wait_freed accepts any count above zero, so these checks are what catches a host object freed
  // twice.
  EXPECT_EQ(sink->frees(), 1);
  EXPECT_EQ(registry->frees(), 1);
  EXPECT_EQ(receiver->frees(), 1);
}

std::vector<zv::proto::DataPacket> PushLoop::first_batch() {
  std::vector<zv::proto::DataPacket> out;
  // A copy taken under the sink's lock. It holds batches only if the sink's record flag was on
  // when they were delivered; otherwise the result is empty.
  auto b = sink->batches();
  if (b.empty()) return out;
  for (const auto& p : b.front()) out.push_back(decode_packet(p));
  return out;
}

}  // namespace zv::test::streams

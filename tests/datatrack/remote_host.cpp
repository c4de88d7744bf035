/*
 * Stands in for the host application in tests of the remote data-track exports. Library callbacks
 * arrive with a numeric handle, which a registry turns back into a delegate or cipher object; the
 * callback then records what it was given under that object's mutex. Test threads read those
 * records, and for delegates can block on a condition variable until enough have arrived. In the
 * other direction, free functions encode arguments, call an export on a cloned handle and decode
 * the result. The callback tables must be in place before a manager uses a handle, which the first
 * make() of each class sees to.
 */
#include "datatrack/remote_host.h"

#include <openssl/evp.h>

#include <thread>

#include "testing/result_matchers.h"
#include "zorvane_ffi.h"

namespace zv::test {

using zv::proto::SignalRequest;
using zv::proto::SignalResponse;

namespace {

// Both registries are allocated once and never deleted, so a callback that comes late, even during
// process exit, still has a registry to search.
Registry<RemoteDelegate>& g_delegates = *new Registry<RemoteDelegate>;
Registry<AesGcm>& g_aes = *new Registry<AesGcm>;

constexpr auto kWait = std::chrono::seconds(20);
constexpr size_t kTag = 16;
// Every AesGcm object uses this one key, so a frame sealed by one object can be opened by another.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void fail(CallStatus* status, int8_t code, const Enc& error) {
  status->code = code;
  status->error = host::to_buffer(error);
}

// AES-256-GCM; `in` is the plaintext (seal) or ciphertext and tag (open).
std::optional<ByteList> gcm(bool seal, const ByteList& iv, const ByteList& in) {
  // An input shorter than the tag would make the subtraction below wrap to a huge size.
  if (!seal && in.size() < kTag) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const size_t body = seal ? in.size() : in.size() - kTag;
  // Sealing 10 bytes gives 26, the ciphertext and then the tag; opening those 26 gives 10 again.
  ByteList out(body + (seal ? kTag : 0));
  int len = 0;
  // No IV length is set, so OpenSSL's GCM default of 12 applies: iv must hold at least 12 bytes,
  // and bytes past the twelfth are ignored.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey, iv.data(), seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(body)) == 1;
  // When opening, the expected tag has to be set before the final call, because that call is what
  // compares it.
  if (ok && !seal)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<uint8_t*>(in.data() + body)) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + len, &len) == 1;
  // When sealing, the tag exists only after the final call; it goes right behind the ciphertext.
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + body) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// The method helpers below pass a fresh clone to the export, so the caller's own handle stays
// theirs to free afterwards. The track and stream versions serve the same purpose.
uint64_t clone_remote_manager(uint64_t h) {
  host::Status st;
  return zorvane_ffi_fn_clone_remotedatatrackmanager(h, &st);
}
uint64_t clone_remote_track(uint64_t h) {
  host::Status st;
  return zorvane_ffi_fn_clone_remotedatatrack(h, &st);
}
uint64_t clone_stream(uint64_t h) {
  host::Status st;
  return zorvane_ffi_fn_clone_datatrackstream(h, &st);
}

std::vector<zv::proto::ParticipantInfo> participants(const TrackList& list) {
  std::vector<zv::proto::ParticipantInfo> out;
  for (const auto& [identity, tracks] : list) {
    zv::proto::ParticipantInfo p;
    p.identity = identity;
    p.data_tracks = tracks;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// ---- RemoteDelegate ---------------------------------------------------------------

void RemoteDelegate::register_table() {
  // The library is given the table's address, so the table has static storage. The entries are
  // positional and must keep the order of the struct's fields.
  static const RemoteDataTrackManagerDelegateVtable vtable{&free_entry, &clone_entry, &on_signal_request,
                                                           &on_track_published, &on_track_unpublished};
  zorvane_ffi_fn_init_callback_vtable_remotedatatrackmanagerdelegate(&vtable);
}

std::shared_ptr<RemoteDelegate> RemoteDelegate::make() {
  // The table is registered once per process, on the first call. A later make() does not refill a
  // slot emptied by unregister_track_table; register_track_tables does.
  static bool registered = [] {
    register_table();
    return true;
  }();
  (void)registered;
  return g_delegates.add();
}

std::shared_ptr<RemoteDelegate> RemoteDelegate::find(uint64_t handle) { return g_delegates.find(handle); }

// Counts the release and leaves the object alone, so a test can still read frees() and the records
// afterwards.
void RemoteDelegate::free_entry(uint64_t handle) {
  if (auto d = find(handle)) {
    std::lock_guard lock(d->mu_);
    ++d->frees_;
  }
}

uint64_t RemoteDelegate::clone_entry(uint64_t handle) {
  ADD_FAILURE() << "the library clones a delegate it never hands out";
  return handle;
}

// Accepts just one kind of request, a data subscription message with exactly one update. A failed
// ASSERT returns at once, so nothing is recorded and no waiter wakes. Otherwise the update is
// stored first, then any planned fault is answered, then the subscription itself.
void RemoteDelegate::on_signal_request(uint64_t handle, ValueBuffer request, void*, CallStatus* status) {
  Dec dec(host::take(request));
  ByteList bytes = dec.bytes();
  EXPECT_EQ(dec.remaining(), 0u);
  auto decoded = zv::proto::decode<SignalRequest>(zv::Bytes::copy_from(std::span<const uint8_t>(bytes)));
  ASSERT_THAT(decoded, IsOk());
  auto* m = std::get_if<SignalRequest::Message::UpdateDataSubscription>(&decoded->message);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->value.updates.size(), 1u);
  auto d = find(handle);
  if (!d) return;
  uint64_t manager = 0;
  uint32_t answer = 0;
  {
    // The answer settings are copied out so that the lock is released before
    // handle_subscriber_handles enters the library. A callback on this thread that locked mu_
    // again would deadlock.
    std::lock_guard lock(d->mu_);
    d->updates_.push_back(m->value.updates[0]);
    d->cv_.notify_all();
    manager = d->answer_manager_;
    answer = d->answer_handle_;
  }
  answer_fault(d->faults, "on_signal_request", status);
  // Unsubscribe updates get no answer, and a zero manager or handle turns answering off. The
  // answer is sent even when a fault was reported just before.
  if (manager && answer && m->value.updates[0].subscribe) {
    EXPECT_EQ(handle_subscriber_handles(manager, subscriber_handles({{answer, m->value.updates[0].track_sid}})).code,
              0);
  }
}

// Both values change under one lock, so a callback never pairs a new manager with an old handle.
void RemoteDelegate::answer_subscriptions(uint64_t manager, uint32_t handle) {
  std::lock_guard lock(mu_);
  answer_manager_ = manager;
  answer_handle_ = handle;
}

void RemoteDelegate::on_track_published(uint64_t handle, uint64_t track, void*, CallStatus* status) {
  auto d = find(handle);
  // With no delegate to record the track, no test could ever free it, so its handle is released
  // here.
  if (!d) return free_remote_track(track);
  std::lock_guard lock(d->mu_);
  d->tracks_.push_back(track);
  d->cv_.notify_all();
  answer_fault(d->faults, "on_track_published", status);
}

void RemoteDelegate::on_track_unpublished(uint64_t handle, ValueBuffer sid, void*, CallStatus* status) {
  // The SID is taken before the lookup, so the buffer is consumed even when the handle is unknown.
  std::string text = host::take_string(sid);
  if (auto d = find(handle)) {
    std::lock_guard lock(d->mu_);
    d->unpublished_.push_back(std::move(text));
    d->cv_.notify_all();
    answer_fault(d->faults, "on_track_unpublished", status);
  }
}

// A timeout returns nothing without failing the test, unlike wait_track, so this can also check
// that no update comes. For n = 2 it waits for two entries and returns index 1.
std::optional<SubscriptionUpdate> RemoteDelegate::wait_update(size_t n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWait, [&] { return updates_.size() >= n; })) return std::nullopt;
  return updates_[n - 1];
}

std::vector<SubscriptionUpdate> RemoteDelegate::updates() {
  std::lock_guard lock(mu_);
  return updates_;
}

// The handle stays in the list, so asking for the same n again gives the same handle, which must
// still be freed just once.
uint64_t RemoteDelegate::wait_track(size_t n) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWait, [&] { return tracks_.size() >= n; })) {
    ADD_FAILURE() << "no published track #" << n;
    return 0;
  }
  return tracks_[n - 1];
}

std::vector<uint64_t> RemoteDelegate::tracks() {
  std::lock_guard lock(mu_);
  return tracks_;
}

std::vector<std::string> RemoteDelegate::unpublished() {
  std::lock_guard lock(mu_);
  return unpublished_;
}

// On a timeout the test fails but the SIDs received so far are still returned, so the result can
// hold fewer than n entries, or more.
std::vector<std::string> RemoteDelegate::wait_unpublished(size_t n) {
  std::unique_lock lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return unpublished_.size() >= n; })) << "no unpublished track #" << n;
  return unpublished_;
}

int RemoteDelegate::frees() {
  std::lock_guard lock(mu_);
  return frees_;
}

// ---- AesGcm -----------------------------------------------------------------------

void AesGcm::register_tables() {
  static const EncryptionProviderVtable enc{&free_entry, &clone_entry, &encrypt};
  static const DecryptionProviderVtable dec{&free_entry, &clone_entry, &decrypt};
  zorvane_datatrack_fn_init_callback_vtable_encryptionprovider(&enc);
  zorvane_datatrack_fn_init_callback_vtable_decryptionprovider(&dec);
}

// Calls the registration functions directly, past the once-only guards in make(), which is why it
// can refill emptied slots.
void register_track_tables() {
  Delegate::register_table();
  RemoteDelegate::register_table();
  AesGcm::register_tables();
}

void unregister_track_table(TrackTable t) {
  switch (t) {
    case TrackTable::LocalDelegate: return zorvane_ffi_fn_init_callback_vtable_localdatatrackmanagerdelegate(nullptr);
    case TrackTable::RemoteDelegate:
      return zorvane_ffi_fn_init_callback_vtable_remotedatatrackmanagerdelegate(nullptr);
    case TrackTable::Encryption: return zorvane_datatrack_fn_init_callback_vtable_encryptionprovider(nullptr);
    case TrackTable::Decryption: return zorvane_datatrack_fn_init_callback_vtable_decryptionprovider(nullptr);
  }
}

std::shared_ptr<AesGcm> AesGcm::make() {
  static bool registered = [] {
    register_tables();
    return true;
  }();
  (void)registered;
  return g_aes.add();
}

std::shared_ptr<AesGcm> AesGcm::find(uint64_t handle) { return g_aes.find(handle); }

// Releases are ignored: no count is kept, and the object stays usable.
void AesGcm::free_entry(uint64_t) {}

uint64_t AesGcm::clone_entry(uint64_t handle) {
  ADD_FAILURE() << "the library clones a provider it never hands out";
  return handle;
}

// The result holds the ciphertext with its tag as one byte string, the IV as another, then a zero
// byte. decrypt reads the three in that order, so both must change together.
void AesGcm::encrypt(uint64_t handle, ValueBuffer payload, ValueBuffer* out, CallStatus* status) {
  Dec arg(host::take(payload));
  ByteList plain = arg.bytes();
  auto a = find(handle);
  if (!a) return fail(status, 2, Enc().raw("no provider"));
  Fault bad = Fault::None;
  // A BadResult fault is passed back in `bad` for this function to act out; when the call returns
  // true, the status is already answered and no IV is used up.
  if (answer_fault(a->faults, "encrypt", status, &bad)) return;
  // The 16-byte IV spoils just the reported length: gcm reads the first 12 bytes, so the sealing
  // itself still succeeds.
  ByteList iv(bad == Fault::BadResult ? 16 : 12, 0);
  bool corrupt = false;
  {
    std::lock_guard lock(a->mu_);
    // Taking the number under the lock gives concurrent calls on one object different IVs, as GCM
    // requires under a single key.
    uint64_t n = a->next_iv_++;
    // Writes the counter big-endian into bytes 4 to 11, leaving the first four zero. For n = 258,
    // byte 10 is 1 and byte 11 is 2.
    for (int i = 0; i < 8; ++i) iv[11 - i] = static_cast<uint8_t>(n >> (8 * i));
    if (a->corrupt_ > 0) {
      --a->corrupt_;
      corrupt = true;
    }
  }
  auto sealed = gcm(true, iv, plain);
  if (!sealed) return fail(status, 1, Enc().i32(1).str("seal failed"));
  // The last byte belongs to the tag, so the ciphertext stays intact and opening fails at the tag
  // check.
  if (corrupt) sealed->back() ^= 1;
  *out = host::to_buffer(Enc().bytes(*sealed).bytes(iv).u8(0));
}

void AesGcm::decrypt(uint64_t handle, ValueBuffer payload, ValueBuffer sender, ValueBuffer* out, CallStatus* status) {
  Dec arg(host::take(payload));
  ByteList sealed = arg.bytes();
  ByteList iv = arg.bytes();
  (void)arg.u8();
  std::string from = host::take_string(sender);
  auto a = find(handle);
  if (!a) return fail(status, 2, Enc().raw("no provider"));
  Fault bad = Fault::None;
  // Faults are answered before anything is recorded, so such a call shows up in neither senders()
  // nor decrypt_failures().
  if (answer_fault(a->faults, "decrypt", status, &bad)) return;
  // A bad result: a byte string shorter than its length says.
  if (bad == Fault::BadResult) {
    *out = host::to_buffer(Enc().i32(64).raw("short"));
    return;
  }
  auto plain = gcm(false, iv, sealed);
  // The cipher work is done before locking. The sender is recorded whether or not the tag matched.
  std::lock_guard lock(a->mu_);
  a->senders_.push_back(from);
  if (!plain) {
    ++a->decrypt_failures_;
    return fail(status, 1, Enc().i32(1).str("tag mismatch"));
  }
  *out = host::to_buffer(Enc().bytes(*plain));
}

// Replaces the remaining count instead of adding to it, so 0 cancels corruption still pending.
void AesGcm::corrupt_next(int n) {
  std::lock_guard lock(mu_);
  corrupt_ = n;
}

int AesGcm::decrypt_failures() {
  std::lock_guard lock(mu_);
  return decrypt_failures_;
}

std::vector<std::string> AesGcm::senders() {
  std::lock_guard lock(mu_);
  return senders_;
}

// ---- calls ------------------------------------------------------------------------

uint64_t new_remote_manager(const RemoteDelegate& d, const AesGcm* decryption) {
  host::Status st;
  // Without a provider the constructor receives an absent optional, not a zero handle.
  const auto provider = decryption ? std::optional(decryption->decryption_handle()) : std::nullopt;
  uint64_t h = zorvane_ffi_fn_constructor_remotedatatrackmanager_new(d.handle(), host::optional_handle(provider), &st);
  EXPECT_EQ(st.code(), 0) << st.message();
  return h;
}

void free_remote_manager(uint64_t h) {
  host::Status st;
  zorvane_ffi_fn_free_remotedatatrackmanager(h, &st);
}
void free_remote_track(uint64_t h) {
  host::Status st;
  zorvane_ffi_fn_free_remotedatatrack(h, &st);
}
void free_stream(uint64_t h) {
  host::Status st;
  zorvane_ffi_fn_free_datatrackstream(h, &st);
}

ByteList join_response(const TrackList& list) {
  zv::proto::JoinResponse j;
  j.other_participants = participants(list);
  SignalResponse r;
  r.message = SignalResponse::Message::Join{std::move(j)};
  return encode_response(std::move(r));
}

ByteList participant_update(const TrackList& list) {
  zv::proto::ParticipantUpdate u;
  u.participants = participants(list);
  SignalResponse r;
  r.message = SignalResponse::Message::Update{std::move(u)};
  return encode_response(std::move(r));
}

ByteList subscriber_handles(const std::vector<std::pair<uint32_t, std::string>>& handles) {
  zv::proto::DataTrackSubscriberHandles h;
  // Only the SID of each track is filled in. If a handle appears twice, the later SID wins: {7,
  // "a"} then {7, "b"} leaves 7 with "b".
  for (const auto& [handle, sid] : handles) h.sub_handles[handle] = zv::proto::PublishedDataTrack{"", "", sid};
  SignalResponse r;
  r.message = SignalResponse::Message::DataTrackSubscriberHandles{std::move(h)};
  return encode_response(std::move(r));
}

Outcome handle_join_response(uint64_t manager, const ByteList& res) {
  return sync_call(zorvane_ffi_fn_method_remotedatatrackmanager_handle_sfu_join_response, clone_remote_manager(manager),
                   Enc().bytes(res).take());
}

// Written out by hand because this export takes two buffers: the message as an encoded byte string
// and the identity as plain text. The outcome's buffer is filled only on an error.
Outcome handle_participant_update(uint64_t manager, const ByteList& res, const std::string& local_identity) {
  host::Status st;
  zorvane_ffi_fn_method_remotedatatrackmanager_handle_sfu_participant_update(
      clone_remote_manager(manager), host::to_buffer(Enc().bytes(res)),
      host::to_buffer(std::string_view(local_identity)), &st);
  Outcome o;
  o.code = st.code();
  if (o.code != 0) o.buffer = st.error_bytes();
  return o;
}

Outcome handle_subscriber_handles(uint64_t manager, const ByteList& res) {
  return sync_call(zorvane_ffi_fn_method_remotedatatrackmanager_handle_subscriber_handles,
                   clone_remote_manager(manager), Enc().bytes(res).take());
}

void handle_packet_received(uint64_t manager, const ByteList& packet) {
  EXPECT_EQ(sync_call(zorvane_ffi_fn_method_remotedatatrackmanager_handle_packet_received,
                      clone_remote_manager(manager), Enc().bytes(packet).take())
                .code,
            0);
}

void resend_subscription_updates(uint64_t manager) {
  host::Status st;
  zorvane_ffi_fn_method_remotedatatrackmanager_resend_subscription_updates(clone_remote_manager(manager), &st);
  EXPECT_EQ(st.code(), 0);
}

Info remote_track_info(uint64_t track) {
  host::Status st;
  Dec d(host::take(zorvane_ffi_fn_method_remotedatatrack_info(clone_remote_track(track), &st)));
  EXPECT_EQ(st.code(), 0);
  // Braces guarantee left-to-right evaluation, so the two strings and the flag are read in the
  // order they were encoded. Parentheses would not promise that.
  Info i{d.str(), d.str(), d.boolean(), std::nullopt, std::nullopt, {}};
  EXPECT_EQ(d.u8(), 0);  // the tests' tracks have no schema
  EXPECT_EQ(d.u8(), 0);  // nor a frame encoding
  EXPECT_EQ(d.remaining(), 0u);
  return i;
}

bool remote_is_published(uint64_t track) {
  host::Status st;
  int8_t v = zorvane_ffi_fn_method_remotedatatrack_is_published(clone_remote_track(track), &st);
  EXPECT_EQ(st.code(), 0);
  return v == 1;
}

std::string publisher_identity(uint64_t track) {
  host::Status st;
  std::string s =
      host::take_string(zorvane_ffi_fn_method_remotedatatrack_publisher_identity(clone_remote_track(track), &st));
  EXPECT_EQ(st.code(), 0);
  return s;
}

// Hands back the status code without expecting success, so a test can also check for a refusal.
int set_pipeline_options(uint64_t track, uint32_t max_partial_frames) {
  return sync_call(zorvane_ffi_fn_method_remotedatatrack_set_pipeline_options, clone_remote_track(track),
                   Enc().u32(max_partial_frames).take())
      .code;
}

std::future<Outcome> subscribe(uint64_t track, std::optional<uint32_t> buffer_size) {
  if (!buffer_size) return drive_u64(zorvane_ffi_fn_method_remotedatatrack_subscribe(clone_remote_track(track)));
  return drive_u64(zorvane_ffi_fn_method_remotedatatrack_subscribe_with_options(
      clone_remote_track(track), host::to_buffer(Enc().u32(*buffer_size))));
}

std::future<Outcome> remote_wait_for_unpublish(uint64_t track) {
  return drive_void(zorvane_ffi_fn_method_remotedatatrack_wait_for_unpublish(clone_remote_track(track)));
}

std::future<Outcome> start_next_frame(uint64_t stream) {
  return drive_buffer(zorvane_ffi_fn_method_datatrackstream_next(clone_stream(stream)));
}

// The first byte tells whether a frame follows; 0 means the stream has ended. After the payload, a
// second flag byte tells whether a 64-bit timestamp comes next.
std::optional<Frame> frame_of(Outcome o) {
  EXPECT_EQ(o.code, 0);
  Dec d(std::move(o.buffer));
  if (d.u8() == 0) return std::nullopt;
  Frame f{d.bytes(), std::nullopt};
  if (d.u8()) f.user_timestamp = d.u64();
  EXPECT_EQ(d.remaining(), 0u);
  return f;
}

// The outer optional is empty on a timeout; the inner one is empty when the stream has ended.
std::optional<std::optional<Frame>> try_next_frame(uint64_t stream, std::chrono::milliseconds limit) {
  auto pending = start_next_frame(stream);
  if (pending.wait_for(limit) != std::future_status::ready) {
    // The vector is never freed, so the future outlives this call. The read is not cancelled, and
    // whatever it yields is not passed to a later call.
    static auto* abandoned = new std::vector<std::future<Outcome>>;  // each read ends with its stream
    abandoned->push_back(std::move(pending));
    return std::nullopt;
  }
  return frame_of(pending.get());
}

// An empty result can mean the end of the stream or a timeout; only the timeout also fails the
// test.
std::optional<Frame> next_frame(uint64_t stream, std::chrono::milliseconds limit) {
  auto f = try_next_frame(stream, limit);
  if (!f) {
    ADD_FAILURE() << "no frame and no end";
    return std::nullopt;
  }
  return std::move(*f);
}

}  // namespace zv::test

/* Quick self-check, and a host author's first look at the C interface: this program
   uses zorvane_ffi.h and the library, nothing else, and follows the rules written at
   the top of zorvane_ffi_abi.h. It checks the versions, moves a buffer across
   namespaces, generates and verifies an access token, implements a host interface
   whose method the library awaits through an asynchronous export (once delivered, once
   failing with its declared error), and drains the log records that the library
   forwarded meanwhile.

   Values cross in ValueBuffers: integers big-endian, booleans one byte, strings
   inside a value as an i32 length and their bytes, optional values behind a tag
   byte 0 or 1, enumerations as an i32 case index counting from 1, records as their
   fields in order. A string that is the whole argument or result has no length. */
#include <stdio.h>
#include <string.h>

#include "zorvane_ffi.h"

/* ---- writing arguments ---- */

typedef struct {
  uint8_t data[256];
  int32_t len;
} Enc;

static void put_u8(Enc* e, uint8_t v) {
  if (e->len < (int32_t)sizeof e->data) e->data[e->len++] = v;
}
static void put_i32(Enc* e, int32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) put_u8(e, (uint8_t)((uint32_t)v >> shift));
}
static void put_str(Enc* e, const char* s) {
  put_i32(e, (int32_t)strlen(s));
  while (*s) put_u8(e, (uint8_t)*s++);
}
/* Arguments are handed over in buffers that the library allocated. */
static ValueBuffer to_buffer(const void* data, size_t len) {
  CallStatus st = {0, {0, 0, NULL}};
  return ffi_zorvane_ffi_buffer_from_bytes((HostBytes){(int32_t)len, (const uint8_t*)data}, &st);
}
static void release(ValueBuffer b) {
  CallStatus st = {0, {0, 0, NULL}};
  if (b.data) ffi_zorvane_ffi_buffer_free(b, &st);
}

/* ---- reading results ---- */

typedef struct {
  const uint8_t* p;
  uint64_t left;
} Dec;

static uint64_t get_be(Dec* d, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes && d->left; ++i, --d->left) v = (v << 8) | *d->p++;
  return v;
}
/* A nested string: prints as "%.*s" with the returned length. */
static int32_t get_str(Dec* d, const char** s) {
  int32_t n = (int32_t)get_be(d, 4);
  if (n < 0 || (uint64_t)n > d->left) n = (int32_t)d->left;
  *s = (const char*)d->p;
  d->p += n;
  d->left -= (uint64_t)n;
  return n;
}

/* A failed call: code 1 carries the declared error (here a flat error: its case
   index and text), code 2 a message. */
static int report(const char* what, CallStatus* st) {
  if (st->code == ZORVANE_FFI_CALL_SUCCESS) return 0;
  Dec d = {st->error.data, st->error.len};
  if (st->code == ZORVANE_FFI_CALL_ERROR) {
    const char* text;
    int32_t index = (int32_t)get_be(&d, 4);
    int32_t n = get_str(&d, &text);
    fprintf(stderr, "selfcheck: %s failed: error %d: %.*s\n", what, index, n, text);
  } else {
    fprintf(stderr, "selfcheck: %s failed (code %d): %.*s\n", what, st->code, (int)st->error.len,
            (const char*)st->error.data);
  }
  release(st->error);
  return 1;
}

/* ---- futures ---- */

/* The continuation of a poll: ZORVANE_FFI_POLL_READY or ZORVANE_FFI_POLL_WAKE. It may run
   on any thread, also inside another export call, so it only records the code. */
static void on_poll(uint64_t data, int8_t code) { *(int8_t*)(uintptr_t)data = code; }

/* Drains the forwarded log records that are queued now. A receive that is not ready
   at once would wait for the next record, so it is freed (which cancels it) instead. */
static int drain_log(void) {
  int count = 0;
  for (;;) {
    uint64_t fut = zorvane_ffi_fn_func_log_forward_receive();
    int8_t code = -1;
    ffi_zorvane_ffi_future_poll_buffer(fut, on_poll, (uint64_t)(uintptr_t)&code);
    if (code != ZORVANE_FFI_POLL_READY) {
      ffi_zorvane_ffi_future_free_buffer(fut);
      return count;
    }
    CallStatus st = {0, {0, 0, NULL}};
    ValueBuffer entry = ffi_zorvane_ffi_future_complete_buffer(fut, &st);
    ffi_zorvane_ffi_future_free_buffer(fut);
    if (report("log_forward_receive", &st)) return -1;
    Dec d = {entry.data, entry.len};
    if (get_be(&d, 1) == 1) { /* optional<LogForwardEntry> */
      static const char* const levels[] = {"?", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
      const char *target, *file = "", *message;
      int32_t level = (int32_t)get_be(&d, 4);
      int32_t target_len = get_str(&d, &target), file_len = 0;
      if (get_be(&d, 1)) file_len = get_str(&d, &file);
      uint32_t line = get_be(&d, 1) ? (uint32_t)get_be(&d, 4) : 0;
      int32_t message_len = get_str(&d, &message);
      printf("log: %s %.*s: %.*s (%.*s:%u)\n", levels[level >= 1 && level <= 5 ? level : 0], target_len,
             target, message_len, message, file_len, file, line);
      ++count;
    }
    release(entry);
  }
}

/* ---- a host interface: OutgoingDataStreamManagerDelegate ---- */

/* The host's object behind the odd handle 3, and what the library did with it. */
enum { kDelegate = 3, kDeliveryHandle = 7 };
static struct {
  int entries;      /* on_packets_available calls */
  int future_frees; /* HostFuture.free calls: one per entry */
  int object_frees; /* the table's free entry: once per handle the library took over */
  int fail;         /* complete the next delivery at once, with the declared error */
  void (*complete)(uint64_t data, HostCallResultVoid result);
  uint64_t data;
  int packets;      /* how many packets the last delivery held */
} host;

static void delegate_free(uint64_t handle) { host.object_frees += handle == kDelegate; }
static uint64_t delegate_clone(uint64_t handle) { return handle; }
static void delivery_free(uint64_t handle) { host.future_frees += handle == kDeliveryHandle; }

/* PacketDeliveryError case 1, Failed { reason: string }. */
static ValueBuffer delivery_error(const char* reason) {
  Enc e = {{0}, 0};
  put_i32(&e, 1);
  put_str(&e, reason);
  return to_buffer(e.data, (size_t)e.len);
}

/* The entry may run on any thread and complete before it returns. The packet list is
   ours: read, then freed. */
static void on_packets_available(uint64_t handle, ValueBuffer packets,
                                 void (*complete)(uint64_t data, HostCallResultVoid result), uint64_t data,
                                 HostFuture* out_future) {
  Dec d = {packets.data, packets.len};
  (void)handle;
  ++host.entries;
  host.packets = (int)get_be(&d, 4); /* list<Bytes>: the count, then each packet */
  release(packets);
  out_future->handle = kDeliveryHandle;
  out_future->free = delivery_free;
  if (host.fail) {
    HostCallResultVoid r;
    r.status.code = ZORVANE_FFI_CALL_ERROR;
    r.status.error = delivery_error("link down");
    complete(data, r);
  } else {
    host.complete = complete; /* completed later, by the caller of deliver() */
    host.data = data;
  }
}

static const OutgoingDataStreamManagerDelegateVtable delegate_table = {delegate_free, delegate_clone,
                                                                        on_packets_available};

/* Hands two packets to the host object through the exported method, drives the future to
   its outcome and returns its status. */
static CallStatus deliver(void) {
  Enc packets = {{0}, 0};
  int8_t code = -1;
  CallStatus st = {ZORVANE_FFI_CALL_SUCCESS, {0, 0, NULL}};
  put_i32(&packets, 2);
  put_str(&packets, "first");
  put_str(&packets, "second");
  /* The handle and the buffer are consumed by the call. */
  uint64_t fut = zorvane_ffi_fn_method_outgoingdatastreammanagerdelegate_on_packets_available(
      kDelegate, to_buffer(packets.data, (size_t)packets.len));
  ffi_zorvane_ffi_future_poll_void(fut, on_poll, (uint64_t)(uintptr_t)&code);
  if (code == -1 && host.complete) {
    /* Pending on the host. Completing wakes the future: its continuation runs inside this
       call, on this thread, and only records the code. */
    HostCallResultVoid r;
    void (*complete)(uint64_t, HostCallResultVoid) = host.complete;
    host.complete = NULL;
    r.status.code = ZORVANE_FFI_CALL_SUCCESS;
    r.status.error.capacity = r.status.error.len = 0;
    r.status.error.data = NULL;
    complete(host.data, r);
  }
  while (code == ZORVANE_FFI_POLL_WAKE) {
    code = -1;
    ffi_zorvane_ffi_future_poll_void(fut, on_poll, (uint64_t)(uintptr_t)&code);
  }
  if (code != ZORVANE_FFI_POLL_READY) {
    fprintf(stderr, "selfcheck: delivery future not ready (poll code %d)\n", code);
    ffi_zorvane_ffi_future_free_void(fut);
    st.code = ZORVANE_FFI_CALL_UNEXPECTED_ERROR;
    return st;
  }
  ffi_zorvane_ffi_future_complete_void(fut, &st);
  ffi_zorvane_ffi_future_free_void(fut);
  return st;
}

static int check_host_interface(void) {
  int ok = 1;
  zorvane_ffi_fn_init_callback_vtable_outgoingdatastreammanagerdelegate(&delegate_table);

  CallStatus st = deliver(); /* completed later, from outside the entry */
  ok &= st.code == ZORVANE_FFI_CALL_SUCCESS && host.entries == 1 && host.packets == 2;
  release(st.error);

  host.fail = 1;
  st = deliver(); /* completed inside the entry, with the declared error */
  if (st.code == ZORVANE_FFI_CALL_ERROR) {
    Dec d = {st.error.data, st.error.len};
    const char* reason;
    int32_t index = (int32_t)get_be(&d, 4);
    int32_t n = get_str(&d, &reason);
    printf("delivery error: PacketDeliveryError case %d: %.*s\n", index, n, reason);
    ok &= index == 1 && n == 9 && memcmp(reason, "link down", 9) == 0;
  } else {
    ok = 0;
  }
  release(st.error);

  /* Each awaited call released its HostFuture once, and each handle was released once. */
  ok &= host.entries == 2 && host.future_frees == 2 && host.object_frees == 2;
  printf("host interface: %d deliveries, %d future frees, %d object frees: %s\n", host.entries,
         host.future_frees, host.object_frees, ok ? "ok" : "FAILED");
  return ok;
}

int main(void) {
  int failed = 0;
  CallStatus st = {0, {0, 0, NULL}};

  /* Versions: the library against this header. */
  ValueBuffer v = zorvane_ffi_fn_func_build_version(&st);
  printf("build_version: %.*s (header %s)\n", (int)v.len, (const char*)v.data, ZORVANE_FFI_VERSION);
  failed |= st.code != 0 || v.len != strlen(ZORVANE_FFI_VERSION) || memcmp(v.data, ZORVANE_FFI_VERSION, v.len) != 0;
  release(v);
  const uint32_t contracts[] = {ffi_zorvane_ffi_contract_version(), ffi_zorvane_net_contract_version(),
                                ffi_zorvane_common_contract_version(), ffi_zorvane_datatrack_contract_version()};
  const char* namespaces[] = {"zorvane_ffi", "zorvane_net", "zorvane_common", "zorvane_datatrack"};
  for (int i = 0; i < 4; ++i) {
    printf("%s contract version: %u\n", namespaces[i], contracts[i]);
    failed |= contracts[i] != ZORVANE_FFI_CONTRACT_VERSION;
  }

  /* Buffers: from_bytes in one namespace, reserve in another, free in a third. */
  const uint8_t text[] = "round trip";
  ValueBuffer b = ffi_zorvane_net_buffer_from_bytes((HostBytes){10, text}, &st);
  b = ffi_zorvane_datatrack_buffer_reserve(b, 100, &st);
  int round_trip_ok = st.code == 0 && b.len == 10 && b.capacity >= 110 && memcmp(b.data, text, 10) == 0;
  ffi_zorvane_common_buffer_free(b, &st);
  round_trip_ok &= st.code == 0;
  printf("buffer round trip: %s\n", round_trip_ok ? "ok" : "FAILED");
  failed |= !round_trip_ok;

  /* Log forwarding first, so that the token calls below leave records (LogForwardFilter
     Debug is case 5). */
  Enc level = {{0}, 0};
  put_i32(&level, 5);
  zorvane_ffi_fn_func_log_forward_bootstrap(to_buffer(level.data, (size_t)level.len), &st);
  failed |= report("log_forward_bootstrap", &st);

  /* Token: TokenOptions (12 optional fields; identity and name given) and credentials. */
  Enc options = {{0}, 0};
  for (int i = 0; i < 5; ++i) put_u8(&options, 0); /* ttl and the four grants */
  put_u8(&options, 1);
  put_str(&options, "selfcheck-host"); /* identity */
  put_u8(&options, 1);
  put_str(&options, "Self-check"); /* name */
  for (int i = 0; i < 5; ++i) put_u8(&options, 0); /* kind, metadata, attributes, sha256, room */
  Enc credentials = {{0}, 0};
  put_u8(&credentials, 1);
  put_str(&credentials, "APIselfcheck");
  put_str(&credentials, "a secret of the self-check, not for any server");
  ValueBuffer token = zorvane_ffi_fn_func_token_generate(to_buffer(options.data, (size_t)options.len),
                                                         to_buffer(credentials.data, (size_t)credentials.len), &st);
  if (report("token_generate", &st)) {
    failed = 1;
  } else {
    printf("token: %.40s... (%d bytes)\n", (const char*)token.data, (int)token.len);
    /* The token is the whole argument: handed back as is, without a length. */
    ValueBuffer claims =
        zorvane_ffi_fn_func_token_verify(token, to_buffer(credentials.data, (size_t)credentials.len), &st);
    if (report("token_verify", &st)) {
      failed = 1;
    } else {
      Dec d = {claims.data, claims.len}; /* Claims: exp, iss, nbf, sub, ... */
      const char *iss, *sub;
      uint64_t exp = get_be(&d, 8);
      int32_t iss_len = get_str(&d, &iss);
      get_be(&d, 8);
      int32_t sub_len = get_str(&d, &sub);
      printf("verified: sub %.*s, iss %.*s, exp %llu\n", sub_len, sub, iss_len, iss, (unsigned long long)exp);
      failed |= sub_len != 14 || memcmp(sub, "selfcheck-host", 14) != 0 || iss_len != 12 || memcmp(iss, "APIselfcheck", 12) != 0;
      release(claims);
    }
  }

  failed |= !check_host_interface();

  int records = drain_log();
  printf("forwarded log records: %d\n", records);
  failed |= records < 2; /* one each from generate and verify */

  printf("selfcheck: %s\n", failed ? "FAILED" : "ok");
  return failed;
}

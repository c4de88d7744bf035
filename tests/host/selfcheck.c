/* Quick self-check: loads the library and calls it through its C interface only. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "zorvane_ffi_abi.h"

typedef ValueBuffer (*version_fn)(CallStatus*);
typedef uint32_t (*contract_fn)(void);
typedef ValueBuffer (*from_bytes_fn)(HostBytes, CallStatus*);
typedef ValueBuffer (*reserve_fn)(ValueBuffer, uint64_t, CallStatus*);
typedef void (*free_fn)(ValueBuffer, CallStatus*);

/* Only reports a missing symbol; the caller decides whether to stop or to count it as a failure. */
static void* need(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) fprintf(stderr, "selfcheck: missing symbol %s\n", name);
  return p;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : ZV_LIBRARY_PATH;
  /* RTLD_NOW resolves undefined functions at load, so a missing dependency fails here and not in
     the middle of a later call. */
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "selfcheck: %s\n", dlerror());
    return 1;
  }
  int failed = 0;

  version_fn version = (version_fn)need(lib, "zorvane_ffi_fn_func_build_version");
  free_fn buf_free = (free_fn)need(lib, "ffi_zorvane_ffi_buffer_free");
  if (!version || !buf_free) return 1;
  CallStatus st = {0, {0, 0, NULL}};
  ValueBuffer v = version(&st);
  printf("build_version: %.*s\n", (int)v.len, (const char*)v.data);
  /* The length is compared first, so memcmp never reads past a shorter string. */
  failed |= st.code != 0 || v.len != 6 || memcmp(v.data, "0.13.4", 6) != 0;
  buf_free(v, &st);

  const char* namespaces[] = {"zorvane_ffi", "zorvane_net", "zorvane_common", "zorvane_datatrack"};
  for (int i = 0; i < 4; ++i) {
    char name[64];
    snprintf(name, sizeof name, "ffi_%s_contract_version", namespaces[i]);
    contract_fn f = (contract_fn)need(lib, name);
    /* A missing getter counts as version 0, which fails the check below while the loop goes on to
       the other namespaces. */
    uint32_t got = f ? f() : 0;
    printf("%s contract version: %u\n", namespaces[i], got);
    failed |= got != 30;
  }

  /* Buffer round trip: from_bytes in one namespace, reserve in another, free in a third. */
  from_bytes_fn from_bytes = (from_bytes_fn)need(lib, "ffi_zorvane_net_buffer_from_bytes");
  reserve_fn reserve = (reserve_fn)need(lib, "ffi_zorvane_datatrack_buffer_reserve");
  free_fn common_free = (free_fn)need(lib, "ffi_zorvane_common_buffer_free");
  if (!from_bytes || !reserve || !common_free) return 1;
  const uint8_t text[] = "round trip";
  /* The length of 10 leaves out the terminating zero. */
  ValueBuffer b = from_bytes((HostBytes){10, text}, &st);
  /* The returned buffer replaces b, since growing may move the data. The 100 is extra room on top
     of the 10 bytes in use, hence a capacity of at least 110. */
  b = reserve(b, 100, &st);
  int round_trip_ok = st.code == 0 && b.len == 10 && b.capacity >= 110 && memcmp(b.data, text, 10) == 0;
  common_free(b, &st);
  /* The same status is read again to catch a failing free. */
  round_trip_ok &= st.code == 0;
  printf("buffer round trip: %s\n", round_trip_ok ? "ok" : "FAILED");
  failed |= !round_trip_ok;

  printf("selfcheck: %s\n", failed ? "FAILED" : "ok");
  return failed;
}

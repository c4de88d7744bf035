/* A C user of the installed library: the public header and -lzorvane_ffi, nothing else. */
#include <stdio.h>
#include <string.h>

#include <zorvane_ffi.h>

int main(void) {
  CallStatus st = {0, {0, 0, NULL}};
  ValueBuffer v = zorvane_ffi_fn_func_build_version(&st);
  int ok = st.code == 0 && v.len == strlen(ZORVANE_FFI_VERSION) && memcmp(v.data, ZORVANE_FFI_VERSION, v.len) == 0;
  printf("build version: %.*s\n", (int)v.len, (const char*)v.data);
  ffi_zorvane_ffi_buffer_free(v, &st);

  uint32_t contract = ffi_zorvane_ffi_contract_version();
  ok &= contract == ZORVANE_FFI_CONTRACT_VERSION;
  printf("contract version: %u\n", contract);
  return ok ? 0 : 1;
}

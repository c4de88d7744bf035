/* Records that cross the C interface of libzorvane_ffi. */
#ifndef ZORVANE_FFI_ABI_H
#define ZORVANE_FFI_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A serialized value. Allocated, grown and freed only through the buffer exports. */
typedef struct ValueBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} ValueBuffer;

/* A borrowed host byte slice, read only during the call. */
typedef struct HostBytes {
  int32_t len;
  const uint8_t* data;
} HostBytes;

/* code: 0 success, 1 declared error, 2 unexpected failure, 3 cancelled. */
typedef struct CallStatus {
  int8_t code;
  ValueBuffer error;
} CallStatus;

/* Continuation of an exported future: (callback data, poll code 0 ready / 1 wake). */
typedef void (*ZvFutureContinuation)(uint64_t data, int8_t poll_code);

/* Outcome of an asynchronous host method with a result, passed by value to the
   completion callback. return_value counts only with status code 0. */
typedef struct HostCallResult {
  ValueBuffer return_value;
  CallStatus status;
} HostCallResult;

/* Outcome of an asynchronous host method without a result. */
typedef struct HostCallResultVoid {
  CallStatus status;
} HostCallResultVoid;

/* Filled in by the host's method entry; free(handle) tells the host that the
   library no longer waits. Preset to {0, a function that does nothing}. */
typedef struct HostFuture {
  uint64_t handle;
  void (*free)(uint64_t handle);
} HostFuture;

#ifdef __cplusplus
}
#endif

#endif

/* SPDX-License-Identifier: Apache-2.0 */
/* Records that cross the C interface of libzorvane_ffi, and the rules every call follows.
   zorvane_ffi.h declares the exports and describes each one's arguments, result and error.

   LOADING
   - There is no initialisation or shutdown call: everything is made on first use.
   - Once loaded, the library stays mapped until the process ends: it is linked with
     -z nodelete, so dlclose does not unmap it, and the threads of its runtime are never
     stopped.

   THREADS
   - Every export may be called from any thread, also concurrently with other calls, with
     these limits: a handle's reference is consumed by the one call it is passed to (clone
     the handle for each further use, also from another thread); free is the last call on a
     future (no call on the same future may run with it or after it); and a callback table
     is registered before any odd handle of its interface is passed in.
   - The library calls continuations and the entries of registered tables on any thread:
     its runtime's worker threads, the thread that polls a future, or a host thread that is
     inside another export call, synchronously, before that call returns. For example a log
     record written while token_generate runs wakes a pending log_forward_receive and calls
     its continuation on the thread that called token_generate; a free export that drops the
     last reference to an object that holds a host object can call that table's free entry.
   - A continuation must not poll, cancel or free the same future before it returns: it runs
     under that future's lock. It should only record the code or schedule the host's next
     step and return; call the library from there, not from inside the continuation.
   - A table entry may run inside a poll (a send calls the registry and progress delegates on
     the polling thread) and must not poll, cancel or free the future being polled before it
     returns. It should return quickly (a manager's next output waits for it) and must not
     block on the library. It may release what it was given (buffer_free, the free export of
     a handle it received) and clone or free handles.

   FUTURES
   - An asynchronous export returns a future handle at once; its operation runs only inside
     poll, on the polling thread (work it hands to tasks runs on the runtime). Drive it with
     the poll, complete, cancel and free exports of the kind its callable names (any
     namespace's set serves every future).
   - poll(handle, continuation, data): a poll's continuation is called at most once, with
     (data, code), possibly before poll returns: when the operation finishes or wakes, when a
     later poll replaces it, or by cancel or free. Once cancel or free has returned, no
     continuation of that future is called any more. ZORVANE_FFI_POLL_WAKE (1): poll again,
     from any thread; an operation that is not polled again makes no progress.
     ZORVANE_FFI_POLL_READY (0) means one of three things: the result is ready (complete
     returns the value or the error); the future was cancelled (cancel or free; complete
     reports ZORVANE_FFI_CALL_CANCELLED unless a result was already stored); or this
     continuation was replaced by a later poll's, which will be answered instead. A host that
     polls again only after a 1 never sees the third.
   - After a ready or cancelled 0: complete once, then free once. A second complete reports
     code 3; a poll after complete answers 0 at once. cancel answers a stored continuation
     with 0 and every later poll with 0 at once; the operation is dropped by the complete or
     free that follows. free drops a running operation and any result not taken, and never
     waits for the operation to unwind.
   - A future handle is not an object handle: it has no clone, and free ends it. An export
     returns 0 only when no future could be made (out of memory); poll, cancel and free
     ignore 0 (poll calls no continuation), and complete reports code 3 for it.

   CALL STATUS
   - Synchronous exports, the buffer exports and complete take a CallStatus pointer last. The
     library writes it only when the call fails; on success it is left exactly as the host set
     it. So set it to {ZORVANE_FFI_CALL_SUCCESS, {0, 0, NULL}} before each call, and read
     the returned value only while the code is still 0 (a failed call returns 0 or the empty
     buffer).
   - Codes: ZORVANE_FFI_CALL_ERROR (1): error holds the callable's declared error (see its
     Error); ZORVANE_FFI_CALL_UNEXPECTED_ERROR (2): error holds a message, its UTF-8 bytes
     without a length; ZORVANE_FFI_CALL_CANCELLED (3, from complete only): error is empty.
     The error buffer belongs to the host, which frees it.
   - The ffibuffer_ variants always write their status elements, code 0 included.

   BUFFERS
   - A ValueBuffer is allocated, grown and freed only by the library: the host makes buffers
     with buffer_alloc, buffer_from_bytes or buffer_reserve, never with its own allocator.
     Every buffer the library hands over (a result, a status error, an argument of a table
     entry) belongs to the receiver, which releases it exactly once.
   - Every ValueBuffer argument is consumed by the call, whatever its outcome: passing a
     buffer to the library releases it, and the host must not touch it afterwards (after
     buffer_reserve only the returned buffer is valid). buffer_free releases one explicitly.
     A buffer that breaks the rules (null data with a non-zero capacity or length, len above
     capacity, sizes beyond the platform's) is refused with code 2 (for an asynchronous
     export, through its future) and never touched.
   - HostBytes are borrowed: the library reads them during the call only.
   - Buffers passed to a table entry belong to the host, which frees them (or passes them
     back as arguments). What the host hands back passes to the library: the return value
     (code 0) or the status error (any other code) of a synchronous entry's out_return and
     out_status, or of the HostCallResult given to complete. Only the buffer that the code
     makes meaningful is taken; the other stays the host's and should be left empty.

   HANDLES
   - A library object crosses as a handle: a non-zero, even uint64_t that stands for one
     reference. All references to one object have the same value; it carries no type, so use
     it only with the exports of its own type.
   - A handle the library hands over (a result, inside a result buffer, an argument of a
     table entry) carries a reference that the receiver owns. Every handle passed to an
     export is consumed, a method's self and handles inside argument buffers included, also
     when the call fails. To keep an object across a call, clone its handle first and pass
     the clone. clone adds a reference and returns the same value; free drops one. When the
     last reference goes the object is destroyed; its tasks may hold references of their own,
     so that can happen later, on a runtime thread: free never waits for them. clone and free
     may be called from any thread, with a reference that has not been consumed.
   - A callback-interface handle is odd when it names a host object (a value the host
     chooses) and even when it names a library object implementing the interface. The
     library releases an odd handle it took over by calling the table's free entry exactly
     once, on any thread, when it no longer uses the object; the table's clone entry must
     return an odd handle for the same object. The interface's clone and free exports serve
     even handles only and refuse an odd one with code 2.

   CALLBACK TABLES
   - A table holds free, clone, then one entry per method in declaration order. Registering
     it (init_callback_vtable) stores only the pointer: the table must stay valid and
     unchanged until the process ends, since calls in flight and later releases may still use
     a table that a later registration replaced. Register it before passing any odd handle of
     its interface: without a table the library makes no call (a method with a declared
     error then fails with it, any other counts as a host failure) and cannot release the
     host's object.
   - A synchronous entry gets its arguments, then out_return (zero or empty, or a location
     to leave alone for a method without a result) and out_status ({0, {0, 0, NULL}}); it
     writes the result to *out_return, or a failure to *out_status: code 1 with the declared
     error, or code 2 with a message as UTF-8 bytes.
   - An asynchronous entry gets its arguments, then complete, data and out_future (preset to
     {0, a function that does nothing}; the entry may fill it in). The host calls
     complete(data, result) exactly once, from any thread, also before the entry returns. The
     library calls out_future->free(out_future->handle) exactly once for every entry it
     called, when it has read the result or no longer waits for it (then the host may stop
     the work). A completion after that is accepted and discarded; a second or stray
     completion is ignored.

   VALUES
   Values other than numbers and handles cross as their encoding inside a ValueBuffer.
   Integers are big-endian and of fixed width (u8 i8 u16 i16 u32 i32 u64 i64, f32 f64 as
   their IEEE bits); bool is one byte 0 or 1; string is an i32 byte length and its UTF-8
   bytes, except that a string which is the whole argument, result or message is its bytes
   alone; bytes (and Bytes) are an i32 length and the bytes, also at top level; duration is
   u64 seconds then u32 nanoseconds; optional<T> is a tag byte 0 (absent) or 1 followed by
   the value; list<T> is an i32 count and the items; map<K,V> an i32 count and each key
   followed by its value; a record is its fields in order; an enumeration or error is its
   i32 case index counting from 1, then the case's fields (a flat error: then its display
   text as a string); objects and callback interfaces are their u64 handles. A number, bool
   or handle that is a whole argument or result is passed by value instead. */
#ifndef ZORVANE_FFI_ABI_H
#define ZORVANE_FFI_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CallStatus codes. */
#define ZORVANE_FFI_CALL_SUCCESS 0
#define ZORVANE_FFI_CALL_ERROR 1
#define ZORVANE_FFI_CALL_UNEXPECTED_ERROR 2
#define ZORVANE_FFI_CALL_CANCELLED 3

/* Codes a future's continuation receives. */
#define ZORVANE_FFI_POLL_READY 0
#define ZORVANE_FFI_POLL_WAKE 1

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

/* The outcome of a call: code is one of ZORVANE_FFI_CALL_*; error as the code says. */
typedef struct CallStatus {
  int8_t code;
  ValueBuffer error;
} CallStatus;

/* Continuation of an exported future: (callback data, ZORVANE_FFI_POLL_READY or _WAKE). */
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

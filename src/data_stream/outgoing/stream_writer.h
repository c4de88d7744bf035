// Writers of streams whose content the caller supplies piece by piece. Each
// holds its RawStream behind an async mutex, so a write's chunks never interleave
// with another write's and a close waits for a running write.
//
// A writer keeps its stream to its promise: a write after close or after a
// failed send fails with AlreadyClosed; a write that would take the bytes sent
// past the announced total length fails with LengthExceeded and sends nothing;
// a close with fewer bytes than announced still sends the trailer and returns
// Incomplete.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "async/lock.h"
#include "data_stream/common/stream_info.h"
#include "data_stream/outgoing/raw_stream.h"

namespace zv::ds {

namespace detail {

struct StreamCore {
  explicit StreamCore(RawStream s) : stream(std::move(s)) {}
  async::Mutex<RawStream> stream;
};

template <class Info>
struct WriterState : StreamCore {
  WriterState(RawStream s, Info i) : StreamCore(std::move(s)), info(std::move(i)), attributes(info.attributes) {}
  const Info info;  // attributes: see `attributes`
  SharedAttributes attributes;
};

// Each holds the state for the whole operation, so a writer released during a
// call does not end the stream under it.
async::awaitable<Status<StreamError>> write_bytes(std::shared_ptr<StreamCore> s, Bytes data);
async::awaitable<Status<StreamError>> write_text(std::shared_ptr<StreamCore> s, std::string text);
async::awaitable<Status<StreamError>> close_stream(std::shared_ptr<StreamCore> s, std::optional<std::string> reason,
                                                   AttributeMap attributes);
async::awaitable<bool> stream_is_open(std::shared_ptr<StreamCore> s);

// The writer methods shared by both kinds; copies of a writer share one stream.
template <class Info>
class WriterBase {
 public:
  async::awaitable<Status<StreamError>> close(std::optional<std::string> reason = std::nullopt,
                                              AttributeMap attributes = {}) const {
    return close_stream(s_, std::move(reason), std::move(attributes));
  }
  async::awaitable<Status<StreamError>> close_with_reason(std::string reason) const {
    return close_stream(s_, std::move(reason), {});
  }
  async::awaitable<bool> is_open() const { return stream_is_open(s_); }
  Info info() const {
    Info i = s_->info;
    i.attributes = s_->attributes.snapshot();
    return i;
  }

 protected:
  WriterBase(RawStream stream, Info info) : s_(std::make_shared<WriterState<Info>>(std::move(stream), std::move(info))) {}
  std::shared_ptr<WriterState<Info>> s_;
};

}  // namespace detail

class ByteStreamWriter : public detail::WriterBase<ByteStreamInfo> {
 public:
  ByteStreamWriter(RawStream stream, ByteStreamInfo info) : WriterBase(std::move(stream), std::move(info)) {}
  // Sends `data` in chunks of STREAM_CHUNK_SIZE bytes; 0 bytes send nothing.
  async::awaitable<Status<StreamError>> write(Bytes data) const { return detail::write_bytes(s_, std::move(data)); }
};

class TextStreamWriter : public detail::WriterBase<TextStreamInfo> {
 public:
  TextStreamWriter(RawStream stream, TextStreamInfo info) : WriterBase(std::move(stream), std::move(info)) {}
  // Checks that `text` is UTF-8 (Utf8 otherwise, nothing sent), then sends it in
  // chunks cut at character boundaries.
  async::awaitable<Status<StreamError>> write(std::string text) const {
    return detail::write_text(s_, std::move(text));
  }
};

}  // namespace zv::ds

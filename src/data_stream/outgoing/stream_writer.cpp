/*
 * Sends a caller's data over one shared stream, a single write or close at a time. Both kinds of
 * write end in write_pieces, which locks the stream, checks the announced length and sends the cut
 * pieces in order. Closing and asking for the state take the same lock, so they wait for a running
 * write.
 */
#include "data_stream/outgoing/stream_writer.h"

#include <algorithm>
#include <vector>

#include "base/utf8.h"
#include "data_stream/outgoing/payload.h"

namespace zv::ds {
namespace detail {
namespace {

async::awaitable<Status<StreamError>> write_pieces(StreamCore& s, Bytes data, bool text) {
  auto guard = co_await s.stream.lock();
  RawStream& raw = *guard;
  if (raw.closed()) co_return Err(StreamError::of(StreamError::Kind::AlreadyClosed));
  // With 10 bytes announced and 7 sent, 3 more pass and 4 fail. The min keeps the unsigned
  // subtraction from wrapping if more than the total went out.
  if (const auto& total = raw.total_length(); total && data.size() > *total - std::min(*total, raw.bytes_sent()))
    co_return Err(StreamError::of(StreamError::Kind::LengthExceeded));
  for (Bytes& piece : cut_payload(data, text)) {
    auto sent = co_await raw.write_chunk(std::move(piece));
    // Pieces sent before the failure stay sent; the failure closed the stream, so the rest are
    // dropped.
    if (!sent.ok()) co_return sent;
  }
  co_return Unit{};
}

}  // namespace

async::awaitable<Status<StreamError>> write_bytes(std::shared_ptr<StreamCore> s, Bytes data) {
  co_return co_await write_pieces(*s, std::move(data), false);
}

async::awaitable<Status<StreamError>> write_text(std::shared_ptr<StreamCore> s, std::string text) {
  // Checked ahead of the lock, so bad text reports Utf8 even on a closed stream.
  if (auto e = utf8_check(text)) co_return Err(StreamError::utf8(utf8_error_text(*e)));
  co_return co_await write_pieces(*s, bytes_of(std::move(text)), true);
}

async::awaitable<Status<StreamError>> close_stream(std::shared_ptr<StreamCore> s, std::optional<std::string> reason,
                                                   AttributeMap attributes) {
  auto guard = co_await s->stream.lock();
  RawStream& raw = *guard;
  auto sent = co_await raw.close(std::move(reason), std::move(attributes));
  if (!sent.ok()) co_return sent;
  // Reached only after the trailer was sent, so Incomplete does not mean a failed send.
  if (raw.total_length() && raw.bytes_sent() < *raw.total_length())
    co_return Err(StreamError::of(StreamError::Kind::Incomplete));
  co_return Unit{};
}

async::awaitable<bool> stream_is_open(std::shared_ptr<StreamCore> s) {
  auto guard = co_await s->stream.lock();
  co_return !guard->closed();
}

}  // namespace detail
}  // namespace zv::ds

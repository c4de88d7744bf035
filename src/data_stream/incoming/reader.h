// Stream readers: what the host reads an incoming stream through. The incoming
// manager feeds a reader through a ReaderFeed (chunks, progress, close token);
// copies of a reader share one state, and releasing the last one drops the
// chunks it still holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/cancel.h"
#include "async/lock.h"
#include "async/mpsc.h"
#include "async/wait.h"
#include "async/watch.h"
#include "base/bytes.h"
#include "base/result.h"
#include "data_stream/common/error.h"
#include "data_stream/common/stream_info.h"

namespace zv::ds {

// A stream's close token: fired by its reader's close, watched by the manager
// while the stream is open.
class CloseToken {
 public:
  // Fires once; runs the watch that is set, outside the token's lock.
  void fire();
  bool fired() const;
  // Sets the one function run when the token fires (at once when it already
  // has), replacing any earlier one.
  void watch(std::function<void()> on_fire);
  // Drops the watch, so nothing runs when the token fires later.
  void unwatch();

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::function<void()> on_fire_;
};

// One item of a reader's chunk channel: a chunk, or the error that ended the stream.
using ChunkItem = Result<Bytes, StreamError>;

// The manager's ends of a reader. Dropping `chunks` ends the reader after what
// was sent; dropping `progress` ends its progress.
struct ReaderFeed {
  async::mpsc::UnboundedSender<ChunkItem> chunks;
  async::watch::Sender<StreamProgress> progress;
  std::shared_ptr<CloseToken> close_token;
};

namespace detail {

class ReaderCore {
 public:
  ReaderCore(async::mpsc::Receiver<ChunkItem> chunks, async::watch::Receiver<StreamProgress> progress,
             std::shared_ptr<CloseToken> close_token, std::shared_ptr<SharedAttributes> attributes);

  // A text reader checks every chunk as UTF-8.
  static async::awaitable<Result<std::optional<Bytes>, StreamError>> next(std::shared_ptr<ReaderCore> self,
                                                                          bool text);
  // The chunks up to the end, joined in order.
  static async::awaitable<Result<Bytes, StreamError>> read_all_bytes(std::shared_ptr<ReaderCore> self);
  static async::awaitable<Result<std::string, StreamError>> read_all_text(std::shared_ptr<ReaderCore> self);
  static async::awaitable<std::optional<StreamProgress>> next_progress(std::shared_ptr<ReaderCore> self);
  static void close(const std::shared_ptr<ReaderCore>& self);

  AttributeMap attributes() const { return attributes_->snapshot(); }

 private:
  using Chunks = std::optional<async::mpsc::Receiver<ChunkItem>>;
  struct Progress {
    async::watch::Receiver<StreamProgress> rx;
    bool first = true;
  };
  async::awaitable<Result<std::optional<Bytes>, StreamError>> next_locked(Chunks& chunks, bool text);
  // Closed by the reader: nothing more is read. Tried before the chunks.
  bool shut(const Chunks& chunks) const { return !chunks || own_.is_cancelled(); }

  async::Mutex<Chunks> chunks_;  // nothing once closed
  async::Mutex<Progress> progress_;
  async::CancellationToken own_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<CloseToken> close_token_;
  std::shared_ptr<SharedAttributes> attributes_;
};

template <class Info, class Chunk>
class BasicStreamReader {
 public:
  using InfoType = Info;
  static constexpr bool kText = std::is_same_v<Chunk, std::string>;

  // The next chunk; nothing once the stream has ended; or the error that ended
  // it (AlreadyClosed after close).
  async::awaitable<Result<std::optional<Chunk>, StreamError>> next() const {
    auto r = co_await ReaderCore::next(core_, kText);
    if (!r.ok()) co_return Err(std::move(r).error());
    if (!*r) co_return std::optional<Chunk>();
    if constexpr (kText) {
      co_return std::optional<Chunk>(std::string((*r)->view()));
    } else {
      co_return std::optional<Chunk>(std::move(**r));
    }
  }
  // Every remaining chunk joined; the first error instead of any of them.
  async::awaitable<Result<Chunk, StreamError>> read_all() const {
    if constexpr (kText) {
      return ReaderCore::read_all_text(core_);
    } else {
      return ReaderCore::read_all_bytes(core_);
    }
  }
  // The current progress on the first call, then the latest after each change;
  // nothing once the stream has ended and its last value was returned, or after close.
  async::awaitable<std::optional<StreamProgress>> next_progress() const { return ReaderCore::next_progress(core_); }
  // The info with the attributes as they are now (trailer attributes included
  // once merged).
  Info info() const {
    Info i = *info_;
    i.attributes = core_->attributes();
    return i;
  }
  // Stops reading: pending and later reads fail with AlreadyClosed, the manager
  // ends the stream. Never waits; a second call does nothing.
  void close() const { ReaderCore::close(core_); }

  const std::string& id() const { return info_->id; }
  bool same_reader(const BasicStreamReader& o) const { return core_ == o.core_; }

  // A reader and the manager's feed for it. Progress starts at 0 of the info's
  // total length.
  static std::pair<BasicStreamReader, ReaderFeed> open(Info info, std::shared_ptr<SharedAttributes> attributes) {
    auto [chunks_tx, chunks_rx] = async::mpsc::unbounded_channel<ChunkItem>();
    auto [progress_tx, progress_rx] =
        async::watch::channel<StreamProgress>(StreamProgress{0, info.total_length});
    auto close_token = std::make_shared<CloseToken>();
    BasicStreamReader reader;
    reader.core_ = std::make_shared<ReaderCore>(std::move(chunks_rx), std::move(progress_rx), close_token,
                                                std::move(attributes));
    reader.info_ = std::make_shared<const Info>(std::move(info));
    return {std::move(reader), ReaderFeed{std::move(chunks_tx), std::move(progress_tx), std::move(close_token)}};
  }

 private:
  BasicStreamReader() = default;
  std::shared_ptr<ReaderCore> core_;
  std::shared_ptr<const Info> info_;
};

}  // namespace detail

using ByteStreamReader = detail::BasicStreamReader<ByteStreamInfo, Bytes>;
using TextStreamReader = detail::BasicStreamReader<TextStreamInfo, std::string>;

}  // namespace zv::ds

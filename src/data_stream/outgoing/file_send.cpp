// send_file: a regular file streamed as a byte stream. The file is checked and
// opened on the blocking pool before anything is sent, and read there in steps
// of 8192 bytes up to the size it announced, never further.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "async/task.h"
#include "base/deflate.h"
#include "base/utf8.h"
#include "data_stream/outgoing/capabilities.h"
#include "data_stream/outgoing/infos.h"
#include "data_stream/outgoing/manager.h"
#include "data_stream/outgoing/raw_stream.h"

namespace zv::ds {
namespace {

constexpr size_t kReadSize = 8192;

StreamError os_error(int err) { return StreamError::io(std::generic_category().message(err)); }

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct OpenedFile {
  std::shared_ptr<File> file;
  uint64_t size = 0;
};

// Opening without blocking lets a FIFO be told apart instead of waiting for a writer.
Result<OpenedFile, StreamError> open_regular(const std::string& path) {
  // The system would read the path only up to a NUL, while the stream's name is
  // taken from all of it.
  if (path.find('\0') != std::string::npos) return Err(StreamError::io("path contains a NUL byte"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(os_error(errno));
  auto file = std::make_shared<File>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(os_error(errno));
  if (!S_ISREG(st.st_mode)) return Err(StreamError::io("not a regular file"));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Err(os_error(errno));
  return OpenedFile{std::move(file), static_cast<uint64_t>(st.st_size)};
}

Result<std::vector<uint8_t>, StreamError> read_some(const File& file, size_t max) {
  std::vector<uint8_t> buf(max);
  for (;;) {
    ssize_t n = ::read(file.fd(), buf.data(), max);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno != EINTR) return Err(os_error(errno));
  }
}

// Runs `f` on the blocking pool; a task that cannot run or finish is an Io failure.
template <class T, class F>
async::awaitable<Result<T, StreamError>> on_pool(F f) {
  const StreamError failed = StreamError::io("background task failed");
  std::optional<async::JoinHandle<Result<T, StreamError>>> task;
  try {
    task.emplace(async::spawn_blocking(std::move(f)));
  } catch (const std::exception&) {
    co_return Err(failed);
  }
  auto joined = co_await task->join();
  if (!joined.ok()) co_return Err(failed);
  co_return std::move(*joined);
}

// The last path component when it is UTF-8, else empty.
std::string file_name_of(const std::string& path) {
  std::string_view p(path);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last == "." || last == ".." || !utf8_valid(last)) return {};
  return std::string(last);
}

// Sends chunks and reports progress as the file is read.
class FileSender {
 public:
  FileSender(RawStream& raw, StreamProgressDelegate* progress, uint64_t size)
      : raw_(raw), progress_(progress), size_(size) {}

  void report(uint64_t processed) {
    report_progress(progress_, StreamProgress{processed, size_});
  }

  async::awaitable<Status<StreamError>> send(std::span<const uint8_t> bytes) {
    ++chunks_;
    co_return co_await raw_.write_chunk(Bytes::copy_from(bytes));
  }

  uint64_t chunks() const { return chunks_; }

 private:
  RawStream& raw_;
  StreamProgressDelegate* progress_;
  uint64_t size_;
  uint64_t chunks_ = 0;
};

}  // namespace

async::awaitable<Result<ByteStreamInfo, StreamError>> send_file_with(std::shared_ptr<OutgoingManager::Shared> s,
                                                                    std::string path, SendByteOptions options) {
  // Lambdas are named before they are awaited: g++ 12 destroys a lambda
  // temporary of a co_await expression twice.
  auto open_job = [path] { return open_regular(path); };
  auto opened = co_await on_pool<OpenedFile>(std::move(open_job));
  if (!opened.ok()) co_return Err(std::move(opened.error()));
  const std::shared_ptr<File> file = opened->file;
  const uint64_t size = opened->size;

  OutgoingStreamInfo info = info_from(options, options.mime_type.value_or("application/octet-stream"));
  info.total_length = size;
  info.name = options.name ? *options.name : file_name_of(path);
  info.content_header = proto::ByteHeader{info.name};
  const Destinations& destinations = options.destination_identities;
  info.compressed = options.compress.value_or(true) && recipients_support(*s->registry, destinations).deflate_ok;

  if (auto fits = check_header_size(info, destinations); !fits.ok()) co_return Err(std::move(fits.error()));
  auto opened_stream = co_await RawStream::open(info, destinations, options.sender_identity, s->requests);
  if (!opened_stream.ok()) co_return Err(std::move(opened_stream.error()));
  RawStream raw = std::move(*opened_stream);
  FileSender out(raw, options.progress.get(), size);

  std::optional<RawDeflateEncoder> deflater;
  if (info.compressed) deflater.emplace(6);
  std::vector<uint8_t> pending;  // plain: file bytes not yet sent; compressed: compressor output
  uint64_t read = 0;
  std::optional<StreamError> failure;

  while (read < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadSize, size - read));
    auto read_job = [file, want] { return read_some(*file, want); };
    auto got = co_await on_pool<std::vector<uint8_t>>(std::move(read_job));
    if (!got.ok()) {
      failure = std::move(got.error());
      break;
    }
    if (got->empty()) {
      failure = StreamError::io("file is shorter than its announced length");
      break;
    }
    read += got->size();
    size_t sent_now = 0;
    if (deflater) {
      deflater->write(*got);
      std::vector<uint8_t>& produced = deflater->output();
      pending.insert(pending.end(), produced.begin(), produced.end());
      produced.clear();
    } else {
      pending.insert(pending.end(), got->begin(), got->end());
    }
    size_t off = 0;
    while (pending.size() - off >= STREAM_CHUNK_SIZE) {
      auto sent = co_await out.send(std::span(pending).subspan(off, STREAM_CHUNK_SIZE));
      if (!sent.ok()) co_return Err(std::move(sent.error()));
      off += STREAM_CHUNK_SIZE;
      ++sent_now;
      if (!deflater) out.report(read - (pending.size() - off));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
    // The compressor's input can run ahead of what the chunks carry.
    if (deflater && sent_now > 0 && read < size) out.report(read);
  }

  if (failure) {
    // The receiver sees the stream end abnormally, with the error as the reason.
    (void)co_await raw.close(failure->display(), std::nullopt);
    co_return Err(std::move(*failure));
  }

  if (deflater) {
    deflater->finish();
    std::vector<uint8_t>& produced = deflater->output();
    pending.insert(pending.end(), produced.begin(), produced.end());
    produced.clear();
  }
  for (size_t off = 0; off < pending.size(); off += STREAM_CHUNK_SIZE) {
    auto sent = co_await out.send(std::span(pending).subspan(off, std::min(STREAM_CHUNK_SIZE, pending.size() - off)));
    if (!sent.ok()) co_return Err(std::move(sent.error()));
  }
  if (deflater || !pending.empty() || out.chunks() == 0) out.report(read);

  auto closed = co_await raw.close(std::nullopt, std::nullopt);
  if (!closed.ok()) co_return Err(std::move(closed.error()));

  co_return byte_info(info);
}

}  // namespace zv::ds

/*
 * Adapts a host-side delegate to the interface that the incoming manager calls. Each opened reader
 * is moved into a newly made exported reader object, which goes to the host together with the
 * identity, while a close passes on just its two strings. The adapter's only state is the shared
 * host pointer, and it catches nothing, so an exception from a host call passes through to its
 * caller.
 */
#include "ffi/modules/incoming_delegate.h"

#include <string>
#include <utility>

#include "ffi/callback.h"
#include "ffi/modules/delegates.h"

namespace zv::ffi {
namespace {

using HostSideIncoming = ::zv::ffi::IncomingDataStreamManagerDelegate;

class IncomingDelegate final : public ds::IncomingDataStreamManagerDelegate {
 public:
  explicit IncomingDelegate(std::shared_ptr<HostSideIncoming> host) : host_(std::move(host)) {}

  void on_byte_stream_opened(ds::ByteStreamReader reader, std::string identity) override {
    host_->on_byte_stream_opened(Arc<ByteStreamReader>::make(std::move(reader)), std::move(identity));
  }
  void on_text_stream_opened(ds::TextStreamReader reader, std::string identity) override {
    host_->on_text_stream_opened(Arc<TextStreamReader>::make(std::move(reader)), std::move(identity));
  }
  void on_stream_closed(std::string stream_id, std::string identity) override {
    host_->on_stream_closed(std::move(stream_id), std::move(identity));
  }

 private:
  std::shared_ptr<HostSideIncoming> host_;
};

}  // namespace

std::shared_ptr<ds::IncomingDataStreamManagerDelegate> incoming_delegate_for(
    std::shared_ptr<IncomingDataStreamManagerDelegate> host) {
  return std::make_shared<IncomingDelegate>(std::move(host));
}

}  // namespace zv::ffi

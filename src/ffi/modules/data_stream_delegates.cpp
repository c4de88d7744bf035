/*
 * Wraps each host delegate in a small class that implements the core's interface, so that the
 * outgoing manager can call the host without knowing the boundary's types. A call arrives through
 * the core interface, is converted where the types differ, goes to the host object and comes back
 * as a core value. Exceptions are caught at this point because the core's interfaces have other
 * ways to express a failure. The three functions at the end create the wrappers, and each wrapper
 * shares ownership of its host object.
 */
#include "ffi/modules/data_stream_delegates.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "ffi/callback.h"

namespace zv::ffi {
namespace {

constexpr const char* kTarget = "zorvane_ffi::core_modules::data_stream::outgoing";

// The generated interfaces, named apart from the manager's ones of the same name.
using HostSideOutgoing = ::zv::ffi::OutgoingDataStreamManagerDelegate;
using HostSideRegistry = ::zv::ffi::RemoteParticipantRegistryDelegate;
using HostSideProgress = ::zv::ffi::StreamProgressDelegate;
using HostCapability = ::zv::ffi::ClientCapability;
using HostProgress = ::zv::ffi::StreamProgress;

void warn_failed(const char* method, const std::exception& failure) {
  ZV_WARN(kTarget, "{} failed: {}", method, failure.what());
}

class OutgoingDelegate final : public ds::OutgoingDataStreamManagerDelegate {
 public:
  explicit OutgoingDelegate(std::shared_ptr<HostSideOutgoing> host) : host_(std::move(host)) {}

  boost::asio::awaitable<Status<ds::DeliveryError>> on_packets_available(std::vector<Bytes> packets) override {
    try {
      auto r = co_await host_->on_packets_available(std::move(packets));
      // PacketDeliveryError is read as its Failed case; std::get throws std::bad_variant_access if
      // another alternative is held, so a new case needs its own branch here.
      if (!r.ok()) co_return Err(ds::DeliveryError{std::get<PacketDeliveryError::Failed>(r.error().value).reason});
      co_return Unit{};
    } catch (const HostFault& f) {
      // No table registered, or a failure the call could not report.
      co_return Err(ds::DeliveryError{f.what()});
    }
  }

 private:
  std::shared_ptr<HostSideOutgoing> host_;
};

class Registry final : public ds::RemoteParticipantRegistryDelegate {
 public:
  explicit Registry(std::shared_ptr<HostSideRegistry> host) : host_(std::move(host)) {}

  int32_t remote_client_protocol(const std::string& identity) override {
    try {
      return host_->remote_client_protocol(identity);
    } catch (const std::exception& e) {
      warn_failed("remote_client_protocol", e);
      // Zero is returned both for a failed call and for a host that answers zero; only the warning
      // tells them apart.
      return 0;
    }
  }

  std::vector<ds::ClientCapability> remote_capabilities(const std::string& identity) override {
    // Declared outside the try block so that only the host call is guarded and the conversion
    // below runs on a complete list.
    std::vector<HostCapability> caps;
    try {
      caps = host_->remote_capabilities(identity);
    } catch (const std::exception& e) {
      warn_failed("remote_capabilities", e);
      return {};
    }
    std::vector<ds::ClientCapability> out;
    out.reserve(caps.size());
    // Exported case k is the protocol's capability k - 1.
    for (HostCapability c : caps) out.push_back(static_cast<ds::ClientCapability>(static_cast<int32_t>(c) - 1));
    return out;
  }

  std::optional<std::vector<std::string>> remote_identities() override {
    try {
      return host_->remote_identities();
    } catch (const std::exception& e) {
      warn_failed("remote_identities", e);
      // An absent value keeps a failed call distinct from a host that answers with an empty list.
      return std::nullopt;
    }
  }

 private:
  std::shared_ptr<HostSideRegistry> host_;
};

class Progress final : public ds::StreamProgressDelegate {
 public:
  explicit Progress(std::shared_ptr<HostSideProgress> host) : host_(std::move(host)) {}

  // Returns nothing to the core, so a failing host callback cannot stop the transfer that is being
  // reported.
  void on_progress(ds::StreamProgress progress) override {
    try {
      host_->on_progress(HostProgress{progress.bytes_processed, progress.bytes_total});
    } catch (const std::exception& e) {
      warn_failed("on_progress", e);
    }
  }

 private:
  std::shared_ptr<HostSideProgress> host_;
};

}  // namespace

std::shared_ptr<ds::OutgoingDataStreamManagerDelegate> outgoing_delegate_for(
    std::shared_ptr<OutgoingDataStreamManagerDelegate> host) {
  return std::make_shared<OutgoingDelegate>(std::move(host));
}

std::shared_ptr<ds::RemoteParticipantRegistryDelegate> registry_for(
    std::shared_ptr<RemoteParticipantRegistryDelegate> host) {
  return std::make_shared<Registry>(std::move(host));
}

std::shared_ptr<ds::StreamProgressDelegate> progress_for(std::shared_ptr<StreamProgressDelegate> host) {
  // Without this test a null host would be wrapped in a non-null delegate, and the first report
  // would dereference the null pointer. Returning null lets the caller see that there is no
  // delegate.
  if (!host) return nullptr;
  return std::make_shared<Progress>(std::move(host));
}

}  // namespace zv::ffi

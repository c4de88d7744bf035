// An in-process HttpClient that records requests and answers through a handler.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/transport.h"

namespace zv::test {


struct RecordedRequest {
  net::HttpMethod method;
  std::string url;
  std::vector<net::Header> headers;
  bool has_body;
};

class FakeHttpClient final : public net::HttpClient {
 public:
  using Outcome = Result<net::HttpResponse, net::TransportError>;
  using Handler = std::function<boost::asio::awaitable<Outcome>(const RecordedRequest&)>;

  // The handler decides each outcome. It runs inside request, so it can suspend before it answers,
  // for instance to hold a request open.
  explicit FakeHttpClient(Handler h) : handler_(std::move(h)) {}

  boost::asio::awaitable<Outcome> request(net::HttpMethod method, std::string url, std::vector<net::Header> headers,
                                          std::optional<Bytes> body) override {
    // The body is reduced to a flag, so tests can tell that one was sent but not what it held.
    RecordedRequest r{method, std::move(url), std::move(headers), body.has_value()};
    {
      // The lock ends before the co_await below. A mutex held across a suspension would block a
      // handler that calls count() or requests().
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a request that fails or never finishes is still
      // counted. It is stored as a copy because the handler gets r itself.
      requests_.push_back(r);
    }
    co_return co_await handler_(r);
  }

  // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  void set_handler(Handler h) { handler_ = std::move(h); }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

inline net::HttpResponse response(uint16_t status, std::string_view body, std::vector<net::Header> headers = {}) {
  return net::HttpResponse{status, std::move(headers), Bytes::copy_from(body)};
}

// A handler that always gives the same outcome.
inline FakeHttpClient::Handler answer(FakeHttpClient::Outcome outcome) {
  return [outcome](const RecordedRequest&) -> boost::asio::awaitable<FakeHttpClient::Outcome> { co_return outcome; };
}

}  // namespace zv::test

// Bounded races of the link against close, cancellation and a peer that closes
// from its own thread. Each round must end with every operation finished and
// every host connection released.
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "async/task.h"
#include "link_fixture.h"

namespace zv::signaling {
namespace {

using namespace test;
using namespace std::chrono_literals;
using host::NetClients;
using Call = NetClients::Call;

std::chrono::microseconds jitter(std::mt19937& rng, int max_us) {
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(rng));
}

proto::SignalRequest ping(int64_t ts) {
  proto::SignalRequest r;
  r.message = proto::SignalRequest::Message::Ping{proto::Ping{ts, 0}};
  return r;
}

class LinkStress : public LinkTest {};

TEST_F(LinkStress, SendsRaceCloseAndThePeerClosing) {
  std::mt19937 rng(7);
  for (int round = 0; round < 15; ++round) {
    const bool peer_closes = round % 3 == 0;
    server.ws("/rtc", {101, {}, [peer_closes](host::WsPeer& peer) -> boost::asio::awaitable<void> {
                         if (!peer_closes) co_return;
                         co_await peer.sleep(1ms);
                         peer.close();
                       }, false});
    auto url = net::Url::parse(server.url("ws", "/rtc"));
    auto opened = run(SignalStream::connect(*url, "tok", Duration::from_secs(5), clients.ws()));
    ASSERT_TRUE(opened) << opened.error().debug();
    std::vector<async::JoinHandle<Status<SignalSessionError>>> sends;
    for (int i = 0; i < 24; ++i) sends.push_back(async::spawn(async::core_runtime(), opened->stream.send(ping(i))));
    std::this_thread::sleep_for(jitter(rng, 2000));
    std::thread closer([&] { run(SignalStream::close(std::move(opened->stream))); });
    // Every send finishes: sent, refused (SendError), or failed by the host
    // while the link went down.
    for (auto& s : sends) ASSERT_TRUE(run(s.join()));
    closer.join();
    // The receiver always ends.
    while (run(opened->responses.recv())) {
    }
    ASSERT_TRUE(connections_released()) << "round " << round;
  }
  EXPECT_TRUE(server.wait_for([&] { return clients.pending_calls() == 0; }));
}

// A close whose caller goes away at any point, or a stream simply dropped from
// another thread, while the host's close never completes and sends are queued:
// every connection and host call is still released.
TEST_F(LinkStress, AbandonedClosesAndDropsOverAStuckHostClose) {
  std::mt19937 rng(13);
  server.ws("/rtc", {101, {}, nullptr, false});
  for (int round = 0; round < 12; ++round) {
    clients.real(Call::Close);
    auto url = net::Url::parse(server.url("ws", "/rtc"));
    auto opened = run(SignalStream::connect(*url, "tok", Duration::from_secs(5), clients.ws()));
    ASSERT_TRUE(opened) << opened.error().debug();
    clients.never(Call::Close);
    std::vector<async::JoinHandle<Status<SignalSessionError>>> sends;
    for (int i = 0; i < 12; ++i) sends.push_back(async::spawn(async::core_runtime(), opened->stream.send(ping(i))));
    std::this_thread::sleep_for(jitter(rng, 1000));
    if (round % 2) {
      auto closing = async::spawn(async::core_runtime(), SignalStream::close(std::move(opened->stream)));
      std::this_thread::sleep_for(jitter(rng, 3000));
      std::thread([&] { closing.abort(); }).join();
      (void)run(closing.join());
    } else {
      std::thread([&] { SignalStream dropped = std::move(opened->stream); }).join();
    }
    for (auto& s : sends) ASSERT_TRUE(run(s.join()));
    while (run(opened->responses.recv())) {
    }
    ASSERT_TRUE(connections_released()) << "round " << round;
  }
  clients.real(Call::Close);
  EXPECT_TRUE(server.wait_for([&] { return clients.pending_calls() == 0; }));
}

TEST_F(LinkStress, ConnectRacesItsOwnCancellation) {
  std::mt19937 rng(11);
  server.ws("/rtc", {101, {}, host::scripts::join_after(0ms)});
  for (int round = 0; round < 15; ++round) {
    SignalOptions o;
    o.region_failover = false;
    const async::CancellationToken token = o.cancellation_token;
    auto task = async::spawn(async::core_runtime(),
                             connect_signal_session(server.url("ws"), "tok", o, std::nullopt, env()));
    std::this_thread::sleep_for(jitter(rng, 3000));
    if (round % 2) {
      task.abort();
    } else {
      std::thread([token] { token.cancel(); }).join();
    }
    auto r = run(task.join());
    if (r && *r) {
      // The connect won the race: the host's session, released at once.
      SignalSession session(std::move((*r)->core));
    } else {
      EXPECT_TRUE(token.is_cancelled());
    }
  }
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_open() == 0; }));
  EXPECT_TRUE(connections_released());
  EXPECT_TRUE(server.wait_for([&] { return clients.pending_calls() == 0; })) << [&] {
    std::string out;
    for (const auto& e : clients.events()) out += e + "\n";
    return out;
  }();
}

}  // namespace
}  // namespace zv::signaling

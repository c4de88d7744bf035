/*
 * Pins the texts and the mapping of the signalling errors. Each core error has a display text for
 * people and a debug text for logs, and SignalError::from_core turns it into the smaller set of
 * kinds that the exported interface offers. The tables hold whole expected values, so a changed
 * word, number or field shows up as a failure.
 */
#include "signaling/error.h"

#include <gtest/gtest.h>

namespace zv::signaling {
namespace {

using E = SignalSessionError;

// One core error with its two expected texts.
struct ErrorCase {
  E error;
  const char* display;
  const char* debug;
};

TEST(SignalSessionError, DisplayAndDebugOfEveryCase) {
  // The rows stand in the order of the Kind enumeration, because the loop below compares each
  // row's index with the numeric value of its kind. A new kind needs its row at the matching
  // place.
  const ErrorCase cases[] = {
      {E::url_parse("missing host or scheme"), "failed to parse the url: missing host or scheme",
       "UrlParse(\"missing host or scheme\")"},
      {E::token_format(), "access token has invalid characters", "TokenFormat"},
      {E::client(401, "bad token"), "client error: 401 - bad token", "Client(401, \"bad token\")"},
      {E::server(503, "down"), "server error: 503 - down", "Server(503, \"down\")"},
      {E::handshake(404), "handshake error: 404", "Handshake { status: 404 }"},
      {E::proto_parse("failed to decode Protobuf message: buffer underflow"),
       "failed to decode messages from server: failed to decode Protobuf message: buffer underflow",
       "ProtoParse(\"failed to decode Protobuf message: buffer underflow\")"},
      {E::timeout("signal connection timed out"), "signal connection timed out",
       "Timeout(\"signal connection timed out\")"},
      {E::send_error(), "failed to send message to the server", "SendError"},
      {E::connection("reset by peer"), "transport connection error: reset by peer", "Connection(\"reset by peer\")"},
      {E::closed(), "transport closed", "Closed"},
      {E::invalid_state("resume the signal session from Connecting"),
       "cannot resume the signal session from Connecting",
       "InvalidState(\"resume the signal session from Connecting\")"},
      {E::transport_not_configured(), "no network transport registered", "TransportNotConfigured"},
      {E::region_error("region fetch timed out"), "failed to retrieve region info: region fetch timed out",
       "RegionError(\"region fetch timed out\")"},
      {E::leave_request(3, 2), "server sent leave during reconnect: reason=ServerShutdown, action=Reconnect",
       "LeaveRequest { reason: 3, action: 2 }"},
      {E::cancelled(), "signal session cancelled", "Cancelled"},
  };
  // Fixes the number of rows, so a row dropped or added by mistake stops the build.
  static_assert(std::size(cases) == 15);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), i) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(signal_error_to_string(c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(SignalSessionError, LeaveRequestNamesEdgesAndUnknownNumbers) {
  EXPECT_EQ(E::leave_request(0, 0).display(),
            "server sent leave during reconnect: reason=UnknownReason, action=Disconnect");
  EXPECT_EQ(E::leave_request(16, 1).display(),
            "server sent leave during reconnect: reason=AgentError, action=Resume");
  // Numbers without a name are printed as they are, negative ones included; 16 is still named
  // AgentError, while 17 is not.
  EXPECT_EQ(E::leave_request(17, -1).display(), "server sent leave during reconnect: reason=17, action=-1");
}

TEST(SignalSessionError, DebugEscapesTexts) {
  EXPECT_EQ(E::connection("a\"b\\c\nd\te\r\x01\x7f").debug(),
            "Connection(\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f}\")");
  // The length is given because the text contains a NUL, where a plain literal would end.
  EXPECT_EQ(debug_quoted(std::string_view("x\0y", 3)), "\"x\\0y\"");
  // Printable text outside ASCII passes through unescaped.
  EXPECT_EQ(debug_quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(SignalError, FromCore) {
  using K = SignalError::Kind;
  struct Case {
    E core;
    SignalError exported;
  };
  // Bad URLs and tokens become invalid input, and five kinds keep their own kind with only the
  // fields that apply: leave_request(3, 2) fills the reason and action numbers and leaves the
  // status at 0. The rest become a general error that carries the display text, except for a
  // cancel, which is exported as "the session is closed".
  const Case cases[] = {
      {E::url_parse("unsupported scheme: ftp"),
       SignalError::invalid_input("failed to parse the url: unsupported scheme: ftp")},
      {E::token_format(), SignalError::invalid_input("access token has invalid characters")},
      {E::client(401, "no"), {K::Client, 401, "no", 0, 0, {}}},
      {E::server(500, "boom"), {K::Server, 500, "boom", 0, 0, {}}},
      {E::handshake(404), {K::Handshake, 404, {}, 0, 0, {}}},
      {E::transport_not_configured(), {K::TransportNotConfigured, 0, {}, 0, 0, {}}},
      {E::leave_request(3, 2), {K::LeaveRequest, 0, {}, 3, 2, {}}},
      {E::cancelled(), SignalError::other("the session is closed")},
      {E::proto_parse("x"), SignalError::other("failed to decode messages from server: x")},
      {E::timeout("failed to receive zorvane_protocol::JoinResponse"),
       SignalError::other("failed to receive zorvane_protocol::JoinResponse")},
      {E::send_error(), SignalError::other("failed to send message to the server")},
      {E::connection("m"), SignalError::other("transport connection error: m")},
      {E::closed(), SignalError::other("transport closed")},
      {E::invalid_state("resume"), SignalError::other("cannot resume")},
      {E::region_error("r"), SignalError::other("failed to retrieve region info: r")},
  };
  for (const auto& c : cases) EXPECT_EQ(SignalError::from_core(c.core), c.exported) << c.core.debug();
}

}  // namespace
}  // namespace zv::signaling

// The browser controller's web server with the desktop's link behind it, over real
// loopback sockets: the loop is turned by hand and the timers are called directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "browser/server.h"
#include "core/desktop_state.h"
#include "core/service.h"
#include "link/device.h"
#include "protocol/websocket.h"
#include "service/service.h"
#include "scratch_service.h"

namespace {

// Mask used for frames this test sends in the role of a client.
constexpr uint8_t kMask[4] = {1, 2, 3, 4};

// Seconds on the steady clock, the same scale the server stores in heard_at, as the pong check
// below shows.
double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Starts a scratch service with the web controller on port 0, so the system picks a free port,
// which SetUp then reads back.
struct BrowserServerTest : ::testing::Test {
  ScratchService scratch;
  std::unique_ptr<Service> &service = scratch.service;
  int port = 0;
  std::vector<int> clients;

  void SetUp() override {
    Settings s;
    s.web_controller = true;
    s.web_controller_port = 0;
    ASSERT_TRUE(scratch.start(s));
    browser_server_start(service.get());
    port = browser_server_port(service.get());
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    // Client sockets are closed before the service stops.
    for (int fd : clients) close(fd);
    scratch.stop();
  }

  void pump() {
    // Twenty non-blocking turns of the loop let the server accept, read and write what loopback
    // has delivered, since one turn may handle only one stage.
    for (int i = 0; i < 20; ++i) ev_run(service->loop, EVRUN_NOWAIT);
  }
  // A client socket, connected; receive_buffer (bytes) shrinks its receive buffer.
  int connect_client(int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer makes the server's writes back up quickly, which the last test relies
    // on.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    clients.push_back(fd);
    // Pumping lets the server accept the connection and create its session before the caller looks
    // at sessions.
    pump();
    return fd;
  }
  void send_all(int fd, std::string_view bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    pump();
  }
  // What the server sent so far, and whether it closed its side.
  std::string take(int fd, bool *closed = nullptr) {
    pump();
    std::string out;
    char buffer[65536];
    for (;;) {
      // Reads until nothing is left. n == 0 means the server shut its side, and a negative n means
      // no more data is available for now.
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (closed) *closed = n == 0;
      return out;
    }
  }
  // Sends an upgrade request with the sample key and an Origin equal to the server's own address,
  // then expects 101 with the matching accept key, whose header name the server writes in
  // lowercase.
  int open_controller() {
    int fd = connect_client();
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    send_all(fd, "GET /controller HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
                     origin + "\r\n\r\n");
    std::string head = take(fd);
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_NE(head.find("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    return fd;
  }
  // The newest session is the one that was just accepted.
  BrowserSession *last_session() { return service->browser->sessions.back().get(); }
};

// An unmasked frame, the form in which the server writes its frames.
std::string server_frame(WsOpcode opcode, std::string_view payload) {
  std::string out;
  ws_frame_encode(opcode, payload, out);
  return out;
}

TEST_F(BrowserServerTest, AQuietControllerIsPingedThenClosedAndItsRecordGoes) {
  int fd = open_controller();
  BrowserSession *s = last_session();
  ASSERT_NE(s->device, nullptr);
  EXPECT_EQ(service->browser->controllers, 1u);

  // Nothing for a ping interval: pinged.
  s->heard_at = steady_now() - kBrowserPingInterval - 0.1;
  ev_invoke(service->loop, &s->presence_timer, EV_TIMER);
  EXPECT_EQ(take(fd), server_frame(WsOpcode::Ping, "here"));
  // The timer keeps running after a ping so that it can check again later.
  EXPECT_TRUE(ev_is_active(&s->presence_timer));

  // A pong (or any frame) is a sign of life: not pinged again at once.
  std::string pong;
  ws_frame_encode_masked(WsOpcode::Pong, "here", kMask, true, pong);
  send_all(fd, pong);
  // Receiving the pong moved heard_at up to about the current time.
  EXPECT_GT(s->heard_at, steady_now() - 1);
  ev_invoke(service->loop, &s->presence_timer, EV_TIMER);
  EXPECT_EQ(take(fd), "");

  // Nothing for the presence limit: a close frame, the record released at once.
  s->heard_at = steady_now() - kBrowserPresenceLimit - 0.1;
  ev_invoke(service->loop, &s->presence_timer, EV_TIMER);
  bool closed = false;
  EXPECT_EQ(take(fd, &closed), server_frame(WsOpcode::Close, ws_close_payload(WsCloseCode::Normal)));
  EXPECT_TRUE(closed);  // our side is shut
  EXPECT_EQ(s->device, nullptr);
  EXPECT_EQ(s->transport, nullptr);
}

TEST_F(BrowserServerTest, AClosingSocketThatNeverClosesItsSideGoesAfterTheCloseTime) {
  int fd = open_controller();
  BrowserSession *s = last_session();
  // The second byte 0x02 has no mask bit, so the server answers with a ProtocolError close.
  std::string unmasked = "\x81\x02{}";
  send_all(fd, unmasked);
  bool closed = false;
  EXPECT_EQ(take(fd, &closed), server_frame(WsOpcode::Close, ws_close_payload(WsCloseCode::ProtocolError)));
  EXPECT_TRUE(closed);
  EXPECT_EQ(s->device, nullptr);  // the link let go already
  // The session stays counted as a controller while it lingers, until its deadline removes it.
  EXPECT_EQ(service->browser->controllers, 1u);
  ASSERT_TRUE(s->lingering);
  ev_invoke(service->loop, &s->deadline, EV_TIMER);
  EXPECT_TRUE(service->browser->sessions.empty());
  EXPECT_EQ(service->browser->controllers, 0u);
}

TEST_F(BrowserServerTest, AConnectionWithoutAWholeRequestInTimeGoes) {
  int fd = connect_client();
  // The head has no empty line, so the request is never complete and only the deadline ends the
  // connection.
  send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  ASSERT_EQ(service->browser->sessions.size(), 1u);
  EXPECT_EQ(service->browser->http.size(), 1u);
  ev_invoke(service->loop, &last_session()->deadline, EV_TIMER);
  EXPECT_TRUE(service->browser->sessions.empty());
  // The deadline removes the session and its HTTP entry and closes the socket without sending a
  // reply.
  EXPECT_EQ(service->browser->http.size(), 0u);
  bool closed = false;
  EXPECT_EQ(take(fd, &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(BrowserServerTest, PipelinedRequestsAreAnsweredInOrder) {
  int fd = connect_client();
  BrowserSession *s = last_session();
  // Two requests in one send must get two replies in their original order.
  send_all(fd, "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string replies = take(fd);
  EXPECT_EQ(replies.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_NE(replies.find("text/javascript"), std::string::npos);
  size_t second = replies.find("HTTP/1.1 200 ", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(replies.find("text/html", second), std::string::npos);
  // After both replies the output buffer is empty and the read watcher is active again.
  EXPECT_TRUE(s->output.empty());
  EXPECT_TRUE(ev_is_active(&s->read_watcher));
}

TEST_F(BrowserServerTest, APeerThatAsksWithoutReadingIsClosedOnceItsRepliesPileUp) {
  // With a 1024-byte receive buffer and no reads, the replies to 20 requests cannot all be
  // delivered, so the server drops the session.
  int fd = connect_client(1024);
  ASSERT_EQ(service->browser->sessions.size(), 1u);
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
  send_all(fd, requests);
  pump();
  EXPECT_TRUE(service->browser->sessions.empty());
  EXPECT_EQ(service->browser->http.size(), 0u);
}

}  // namespace

// The game API server over real loopback sockets on an ephemeral port: policy
// exchange, INFO, broadcasts, framing across reads, overflow and slow games.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/desktop_state.h"
#include "game_api_test_support.h"
#include "games/game_api.h"
#include "games/game_events.h"
#include "games/games.h"

namespace {

using namespace std::string_literals;
using game_api_test::calls_log;
using Clock = std::chrono::steady_clock;

// Bounds every wait_for loop, so a condition that never comes true fails its check after five
// seconds instead of hanging the test.
constexpr auto kWait = std::chrono::seconds(5);

class GameServer : public game_api_test::ServiceFixture {
 protected:
  // The server listens on an ephemeral port that is read back from consumer_server_port, and the
  // recording outlet logs controller actions to calls_log.
  void SetUp() override {
    ServiceFixture::SetUp();
    consumer_server_start(service());
    ASSERT_NE(service()->games->api, nullptr);
    port_ = consumer_server_port(service());
    ASSERT_GT(port_, 0);
    service()->games->outlet = part_own<GameOutlet>(std::make_unique<game_api_test::RecordingGameOutlet>());
  }

  // Client sockets are closed before the service is torn down; tests that close a socket
  // themselves pop it from clients_ so that it is not closed twice.
  void TearDown() override {
    for (int fd : clients_) ::close(fd);
    ServiceFixture::TearDown();
  }

  // Runs the loop once without waiting.
  void pump() { ev_run(service()->loop, EVRUN_NOWAIT); }

  // Connects a game and waits until the server has accepted it. receive_buffer > 0
  // shrinks the client's window so that a game that does not read fills up early.
  int connect_game(int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    // Set before connect, so the size applies when the connection is set up.
    if (receive_buffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    clients_.push_back(fd);
    // Loopback connect completes in the kernel before the server accepts, so the loop is pumped
    // until consumer_count rises; if it never does, the wait runs out and the fd is returned
    // anyway.
    size_t before = consumer_count(service());
    wait_for([&] { return consumer_count(service()) > before; });
    return fd;
  }

  template <typename F>
  bool wait_for(F done) {
    auto deadline = Clock::now() + kWait;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pump();
      ::poll(nullptr, 0, 1);
    }
    return true;
  }

  void send_bytes(int fd, const std::string &bytes) {
    // MSG_NOSIGNAL keeps a send to a connection the server has closed from raising SIGPIPE, and
    // every byte must be taken in one call.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Whatever the client can read now, after serving the loop; closed is set when
  // the server closed the connection.
  std::string read_available(int fd, bool *closed = nullptr) {
    std::string out;
    char buffer[65536];
    // Drains with non-blocking recv until it would block. n == 0 is an orderly close, and any
    // error other than EAGAIN, such as a reset, also counts as closed.
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (closed != nullptr) *closed = (n == 0 || (n < 0 && errno != EAGAIN));
      return out;
    }
  }

  // Reads until count bytes arrived (or the wait ran out).
  std::string read_bytes(int fd, size_t count) {
    std::string out;
    // Each round appends whatever is readable; it stops once count bytes have arrived, or after
    // kWait with whatever came.
    wait_for([&] {
      out += read_available(fd);
      return out.size() >= count;
    });
    return out;
  }

  // Reads until the server closes; returns everything received before that.
  std::string read_to_close(int fd, bool *closed) {
    std::string out;
    *closed = false;
    // Bytes that arrive before the close are kept; closed stays false if the wait runs out first.
    wait_for([&] {
      out += read_available(fd, closed);
      return *closed;
    });
    return out;
  }

  // Lets the server take in whatever the clients sent.
  void settle() {
    // Twenty rounds of pump plus a 1 ms sleep give the server time to read client input when there
    // is no reply to wait for.
    for (int i = 0; i < 20; ++i) {
      pump();
      ::poll(nullptr, 0, 1);
    }
  }

  int port_ = 0;
  std::vector<int> clients_;
};

// The server's reply to an info while no controller is connected; the server ends its messages
// with a NUL byte, as the games do.
const std::string kInfoEmpty = R"({"op":"INFO", "controllercount":0})"s + '\0';

// A bare policy request gets the policy answer plus a NUL, 207 bytes in all; then the server
// closes the connection and forgets it.
TEST_F(GameServer, PolicyExchange) {
  int fd = connect_game();
  send_bytes(fd, std::string(kPolicyRequest));
  bool closed = false;
  std::string got = read_to_close(fd, &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), 207u);
  EXPECT_EQ(got, std::string(kPolicyAnswer) + '\0');
  EXPECT_EQ(consumer_count(service()), 0u);
}

// Bytes that follow the policy request in the same read make it ordinary input: the info gets only
// its INFO reply, no policy answer, and the connection stays.
TEST_F(GameServer, PolicyRequestWithMoreIsOrdinaryInput) {
  int fd = connect_game();
  send_bytes(fd, std::string(kPolicyRequest) + R"({"op":"info","game":"Demo"})" + '\0');
  EXPECT_EQ(read_bytes(fd, kInfoEmpty.size()), kInfoEmpty);
  EXPECT_EQ(consumer_count(service()), 1u);
}

// An info that gives only a game announces it and reports the connection, but leaves the game
// unidentified.
TEST_F(GameServer, InfoWithoutControllers) {
  int fd = connect_game();
  send_bytes(fd, R"({"op":"info","game":"Demo"})"s + '\0');
  EXPECT_EQ(read_bytes(fd, kInfoEmpty.size()), kInfoEmpty);
  EXPECT_EQ(service()->state->notification().text, "You can now start playing Demo");
  EXPECT_EQ(service()->state->notification().title, "Corvane");
  EXPECT_EQ(calls_log(), std::vector<std::string>{"report_connect Demo  "});
  // Still not identified: a following "vib" does nothing. The "info" after it only
  // shows that the "vib" has been handled.
  add_controller(6);
  calls_log().clear();
  send_bytes(fd, R"({"op":"vib","cid":1,"duration":300})"s + '\0' + R"({"op":"info"})" + '\0');
  // A controller without a player record is listed under the name "unknown Corvane".
  const std::string info_one =
      R"({"op":"INFO", "controllers":[{"index":1, "playername":"unknown Corvane"}], "controllercount":1})"s +
      '\0';
  EXPECT_EQ(read_bytes(fd, info_one.size()), info_one);
  EXPECT_TRUE(calls_log().empty());
}

// With a player record attached, INFO lists the controller at index 1 under its player name.
TEST_F(GameServer, InfoListsControllers) {
  DeviceConnection *d = add_controller(6);
  d->player = std::make_unique<PlayerRecord>();
  d->player->player_name = "Ann";
  int fd = connect_game();
  send_bytes(fd, R"({"op":"info","game":"Demo","url":"http://g.test/"})"s + '\0');
  std::string expected =
      R"({"op":"INFO", "controllers":[{"index":1, "playername":"Ann"}], "controllercount":1})"s +
      '\0';
  EXPECT_EQ(read_bytes(fd, expected.size()), expected);
}

// Messages are framed by NUL bytes, not by reads: partial input gets no reply until its NUL
// arrives, and bytes after the last NUL wait for the next read.
TEST_F(GameServer, SplitAndCoalescedMessages) {
  int fd = connect_game();
  const std::string info = R"({"op":"info","game":"Demo"})"s + '\0';
  // One message over three reads.
  send_bytes(fd, info.substr(0, 5));
  settle();
  send_bytes(fd, info.substr(5, 10));
  settle();
  EXPECT_EQ(read_available(fd), "");
  send_bytes(fd, info.substr(15));
  EXPECT_EQ(read_bytes(fd, kInfoEmpty.size()), kInfoEmpty);
  // Two messages and the start of a third in one read, then the rest.
  send_bytes(fd, info + info + info.substr(0, 7));
  EXPECT_EQ(read_bytes(fd, 2 * kInfoEmpty.size()), kInfoEmpty + kInfoEmpty);
  send_bytes(fd, info.substr(7));
  EXPECT_EQ(read_bytes(fd, kInfoEmpty.size()), kInfoEmpty);
  // A bad message between two good ones costs only itself.
  send_bytes(fd, info + "{\"op\":" + '\0' + info);
  EXPECT_EQ(read_bytes(fd, 2 * kInfoEmpty.size()), kInfoEmpty + kInfoEmpty);
}

// Two games connect so the test can show that the second one is closed while the first goes on.
TEST_F(GameServer, OversizedBufferClosesOnlyThatGame) {
  int good = connect_game();
  int bad = connect_game();
  // The largest message is still accepted.
  std::string largest = R"({"op":"info","game":"Demo","pad":")";
  // The prefix, the x padding and the closing quote and brace add up to kConsumerBufferCapacity -
  // 1 bytes, so with its NUL the message fills the buffer exactly; the "pad" field only carries
  // the padding.
  largest += std::string(kConsumerBufferCapacity - 1 - largest.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), kConsumerBufferCapacity - 1);
  send_bytes(bad, largest + '\0');
  EXPECT_EQ(read_bytes(bad, kInfoEmpty.size()), kInfoEmpty);

  // kConsumerBufferCapacity + 1 bytes without a NUL can never form a frame within the buffer, so
  // the server closes this connection and sends nothing.
  send_bytes(bad, std::string(kConsumerBufferCapacity + 1, 'y'));
  bool closed = false;
  EXPECT_EQ(read_to_close(bad, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(consumer_count(service()), 1u);

  // The broadcast still reaches the remaining game.
  game_event_text(service(), 1, "still here");
  std::string expected = R"({"op":"TEXT", "cid":1, "text":"still here"})"s + '\0';
  EXPECT_EQ(read_bytes(good, expected.size()), expected);
}

TEST_F(GameServer, EveryGameGetsEveryBroadcastInOrder) {
  int first = connect_game();
  int second = connect_game();
  ASSERT_EQ(service()->games->api->connections.size(), 2u);
  // Broadcasts walk the connections in acceptance order.
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  ::getsockname(first, reinterpret_cast<sockaddr *>(&local), &length);
  EXPECT_EQ(service()->games->api->connections[0]->name,
            "127.0.0.1:" + std::to_string(local.sin_port));

  DeviceConnection *d = add_controller(6);
  d->player = std::make_unique<PlayerRecord>();
  d->player->player_name = "Ann";
  // Both games must receive these events byte for byte, in the order they were sent. Floats are
  // written with at least one decimal (1.0, 0.0), the null dialog argument is left out, and cancel
  // true is written as true.
  game_event_connect(service(), 1, d);
  game_event_padstatus(service(), 1, "a|b", "pressed");
  game_event_gyroscope(service(), 1, 0.5f, 1.0f, -2.25f);
  game_event_accelerometer(service(), 1, 0.0f, 0.0f, 1.0f);
  game_event_background(service(), 1);
  game_event_paddismiss(service(), 1);
  game_event_option(service(), 1, "blue");
  game_event_dialog_response(service(), 1, "quit", nullptr, true);
  game_event_disconnect(service(), 1);
  const std::string expected =
      R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"connect", "playername":"Ann"})"s + '\0' +
      R"({"op":"PADSTATUS", "cid":1, "value":"a|b", "state":"pressed"})" + '\0' +
      R"({"op":"GYROSCOPEVALUES", "cid":1, "x":0.5, "y":1.0, "z":-2.25})" + '\0' +
      R"({"op":"ACCELEROMETERVALUES", "cid":1, "x":0.0, "y":0.0, "z":1.0})" + '\0' +
      R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"background"})" + '\0' +
      R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"paddismiss"})" + '\0' +
      R"({"op":"OPTION", "cid":1, "choice":"blue"})" + '\0' +
      R"({"op":"DLGRESPONSE", "cid":1, "key":"quit", "cancel":true})" + '\0' +
      R"({"op":"CONTROLLERSTATUS", "cid":1, "state":"disconnect"})" + '\0';
  EXPECT_EQ(read_bytes(first, expected.size()), expected);
  EXPECT_EQ(read_bytes(second, expected.size()), expected);
}

// Nine calls make five messages: the first drag gives STARTDRAG and the second UPDATEDRAG; the
// five "mot" calls after them give a single ENDDRAG; the repeated "but" gives nothing; the final
// "mot" with -1, -1 comes out as TOUCHMOVE with dx and dy 0. The drag countdown ends at 0.
TEST_F(GameServer, TouchGesturesReachGames) {
  int fd = connect_game();
  DeviceConnection *d = add_controller(6);
  game_event_touch(service(), 1, d, "drag", "pad", 3, 4, nullptr, 10, 9);
  game_event_touch(service(), 1, d, "drag", "pad", 1, 1, nullptr, 11, 10);
  for (int i = 0; i < 5; ++i) game_event_touch(service(), 1, d, "mot", "pad", 0, 0, nullptr, 12 + i, 11 + i);
  game_event_touch(service(), 1, d, "but", "pad", 0, 0, "left", 20, 19);
  game_event_touch(service(), 1, d, "but", "pad", 0, 0, "left", 20, 20);  // repeated
  game_event_touch(service(), 1, d, "mot", "pad", -1, -1, nullptr, 21, 20);
  const std::string expected =
      R"({"op":"STARTDRAG", "cid":1, "region":"pad", "dx":3, "dy":4})"s + '\0' +
      R"({"op":"UPDATEDRAG", "cid":1, "region":"pad", "dx":1, "dy":1})" + '\0' +
      R"({"op":"ENDDRAG", "cid":1, "region":"pad"})" + '\0' +
      R"({"op":"LEFTCLICK", "cid":1, "region":"pad"})" + '\0' +
      R"({"op":"TOUCHMOVE", "cid":1, "region":"pad", "dx":0, "dy":0})" + '\0';
  EXPECT_EQ(read_bytes(fd, expected.size()), expected);
  EXPECT_EQ(d->input.mouse.drag_countdown, 0);
}

// Without a connected game the countdown that a drag would change stays 0, and it stays 0 again
// once the only game has closed.
TEST_F(GameServer, NothingHappensWithoutGames) {
  DeviceConnection *d = add_controller(6);
  // The senders return before touching anything: the drag countdown stays put.
  game_event_touch(service(), 1, d, "drag", "pad", 3, 4, nullptr, 2, 1);
  EXPECT_EQ(d->input.mouse.drag_countdown, 0);
  EXPECT_FALSE(consumer_any(service()));
  // A closed game no longer counts.
  int fd = connect_game();
  EXPECT_TRUE(consumer_any(service()));
  ::close(fd);
  clients_.pop_back();
  // The loop has to be pumped for the server to read end of stream on the closed socket and drop
  // the connection.
  EXPECT_TRUE(wait_for([&] { return consumer_count(service()) == 0; }));
  game_event_touch(service(), 1, d, "drag", "pad", 3, 4, nullptr, 3, 2);
  EXPECT_EQ(d->input.mouse.drag_countdown, 0);
}

TEST_F(GameServer, SlowGameIsQueuedThenServedInOrder) {
  // The 4096-byte receive buffer lets the kernel buffers fill quickly, so part of the 1200
  // messages of over 150 bytes each must wait in the server's queue. The queue must be non-empty
  // after sending and empty once the client has read everything in order.
  int slow = connect_game(4096);
  // Far more than the socket buffers hold, well under the queue bound.
  const int count = 1200;
  std::string expected;
  for (int i = 0; i < count; ++i) {
    std::string text = std::string(150, 'q') + " " + std::to_string(i);
    game_event_text(service(), 1, text);
    expected += R"({"op":"TEXT", "cid":1, "text":")" + text + "\"}" + '\0';
  }
  ASSERT_LT(expected.size(), kConsumerOutputLimit);
  ASSERT_GT(service()->games->api->connections[0]->queued(), 0u);
  EXPECT_EQ(read_bytes(slow, expected.size()), expected);
  EXPECT_EQ(service()->games->api->connections[0]->queued(), 0u);
}

TEST_F(GameServer, GameThatNeverReadsIsDroppedOthersKeepGoing) {
  int reader = connect_game();
  int stalled = connect_game(4096);
  const std::string text(200, 'z');
  const std::string one = R"({"op":"TEXT", "cid":1, "text":")" + text + "\"}" + '\0';
  size_t sent = 0;
  std::string received;
  // Bounded: the stalled game must be dropped long before this many.
  const size_t limit = 4 * (kConsumerOutputLimit + 4 * 1024 * 1024) / one.size();
  while (consumer_count(service()) == 2 && sent < limit) {
    game_event_text(service(), 1, text);
    ++sent;
    // The reader drains each round so that only the stalled game falls behind, and pump lets the
    // server write and see the backlog.
    received += read_available(reader);
    pump();
  }
  EXPECT_EQ(consumer_count(service()), 1u);
  EXPECT_LT(sent, limit);
  // Every message sent, up to the one after which the stalled game was dropped, must reach the
  // reader in full.
  received += read_bytes(reader, sent * one.size() - received.size());
  EXPECT_EQ(received.size(), sent * one.size());
  EXPECT_EQ(received.substr(0, one.size()), one);
  bool closed = false;
  read_to_close(stalled, &closed);
  EXPECT_TRUE(closed);
}

// After the client closes, the connection entry is removed. A new connection starts with a fresh
// CONSUMER_NEW state, so the earlier identification is not carried over and the vib is refused.
TEST_F(GameServer, ClosingForgetsTheGame) {
  int fd = connect_game();
  send_bytes(fd, R"({"op":"info","game":"Demo","identifier":"x"})"s + '\0');
  EXPECT_EQ(read_bytes(fd, kInfoEmpty.size()), kInfoEmpty);
  ASSERT_NE(service()->games->api->connections[0]->state, nullptr);
  EXPECT_EQ(service()->games->api->connections[0]->state->status, CONSUMER_IDENTIFIED);
  ::close(fd);
  clients_.pop_back();
  EXPECT_TRUE(wait_for([&] { return service()->games->api->connections.empty(); }));
  // A new game starts unidentified.
  int again = connect_game();
  add_controller(6);
  calls_log().clear();
  send_bytes(again, R"({"op":"vib","cid":1,"duration":300})"s + '\0' + R"({"op":"info"})" + '\0');
  // Ten bytes of reply to the trailing info prove that the vib before it has already been handled.
  EXPECT_FALSE(read_bytes(again, 10).empty());
  EXPECT_TRUE(calls_log().empty());
  ASSERT_EQ(service()->games->api->connections.size(), 1u);
  EXPECT_EQ(service()->games->api->connections[0]->state->status, CONSUMER_NEW);
}

// consumer_server_stop closes every game socket and leaves api null; starting again with the same
// settings then succeeds.
TEST_F(GameServer, StopClosesEveryGame) {
  int a = connect_game();
  int b = connect_game();
  consumer_server_stop(service());
  EXPECT_EQ(service()->games->api, nullptr);
  for (int fd : {a, b}) {
    bool closed = false;
    read_available(fd, &closed);
    EXPECT_TRUE(closed);
  }
  // The port is free again.
  consumer_server_start(service());
  EXPECT_NE(service()->games->api, nullptr);
}

TEST_F(GameServer, PortInUseLeavesNoGameApi) {
  // A second service with its own data_dir is pointed at the port the first one has bound; bind
  // fails, one line starting "bind() failed: " goes to stderr, and api stays null.
  Settings settings = service()->settings;
  settings.data_dir = dir_ + "/other";
  std::filesystem::create_directories(settings.data_dir);
  auto other = service_create_for_test(settings);
  ASSERT_TRUE(other);
  other->settings.game_api_port = port_;
  testing::internal::CaptureStderr();
  consumer_server_start(other.get());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(other->games->api, nullptr);
  EXPECT_EQ(err.rfind("bind() failed: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  // Senders on a service without a game API do nothing.
  game_event_text(other.get(), 1, "x");
  // service_stop takes ownership of the second service.
  service_stop(std::move(other));
}

}  // namespace

// ---------------------------------------------------------------------------
// Peers that are not games, games that never say who they are, and slow readers.

namespace {

// Tests install fake_clock as the API's clock, so that throttling and idle rules run on times the
// test sets and not on the loop's time.
double g_fake_now = 0;
ev_tstamp fake_clock(struct ev_loop *) { return g_fake_now; }

struct OpeningCase {
  std::string bytes;
  ConsumerOpening expected;
};

// An upper-case method word followed by a space, or "Host:", means HTTP; a strict prefix of such
// an opening, the bare word "OPTIONS" without its space included, is undecided; anything else,
// lower case, longer words or an embedded NUL, is a game.
TEST(GameApiOpening, HttpRequestLinesAndTheHostHeaderAreRecognised) {
  const OpeningCase cases[] = {
      {"GET / HTTP/1.1\r\n", ConsumerOpening::http},
      {"POST / HTTP/1.1\r\n", ConsumerOpening::http},
      {"PUT /x HTTP/1.1", ConsumerOpening::http},
      {"OPTIONS * HTTP/1.1", ConsumerOpening::http},
      {"HEAD / HTTP/1.0", ConsumerOpening::http},
      {"DELETE /", ConsumerOpening::http},
      {"Host: 127.0.0.1:30003", ConsumerOpening::http},
      {"", ConsumerOpening::undecided},
      {"P", ConsumerOpening::undecided},
      {"POS", ConsumerOpening::undecided},
      {"OPTIONS", ConsumerOpening::undecided},
      {"Ho", ConsumerOpening::undecided},
      {"{\"op\":\"info\"}", ConsumerOpening::game},
      {std::string(kPolicyRequest), ConsumerOpening::game},
      {"GETX", ConsumerOpening::game},
      {"get / HTTP/1.1", ConsumerOpening::game},
      {"POSTED", ConsumerOpening::game},
      {std::string("GE\0", 3), ConsumerOpening::game},
  };
  for (const OpeningCase &c : cases)
    EXPECT_EQ(consumer_opening(c.bytes), c.expected) << c.bytes;
}

// What a web page can make a browser send: a POST whose body carries game messages.
const std::string kHttpPost =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1:30003\r\nContent-Type: text/plain\r\n"
    "Content-Length: 120\r\n\r\n"s + '\0' +
    R"({"op":"info","game":"Evil","url":"http://evil.test/"})" + '\0' +
    R"({"op":"vib","cid":1,"duration":500})" + '\0';

// A second game connects so the test can show it is unaffected. Nothing inside the HTTP request
// acts: no outlet calls and no announcement, and the logged close names "HTTP request" as the
// reason.
TEST_F(GameServer, AnHttpRequestIsClosedAtOnceAndNothingInItActs) {
  add_controller(6);
  int fd = connect_game();
  int game = connect_game();
  testing::internal::CaptureStderr();
  send_bytes(fd, kHttpPost);
  bool closed = false;
  EXPECT_EQ(read_to_close(fd, &closed), "");
  EXPECT_TRUE(closed);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(calls_log().empty()) << calls_log().front();
  // Comparing find() with 0 requires only that the notice does not start with the announcement
  // text.
  EXPECT_NE(service()->state->notification().text.find("You can now"), 0u);
  EXPECT_NE(log.find("game API: closed 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP request"), std::string::npos) << log;
  // The game beside it goes on.
  send_bytes(game, R"({"op":"info"})"s + '\0');
  EXPECT_FALSE(read_bytes(game, 1).empty());
  EXPECT_EQ(consumer_count(service()), 1u);
}

// "PO" alone is undecided, so the connection is kept and its bytes are held; the next read
// completes "POST " and the connection is closed without handling the info behind it.
TEST_F(GameServer, AnHttpRequestLineSplitOverReadsIsStillRecognised) {
  int fd = connect_game();
  send_bytes(fd, "PO");
  settle();
  EXPECT_EQ(consumer_count(service()), 1u);
  send_bytes(fd, "ST / HTTP/1.1\r\n\r\n"s + '\0' + R"({"op":"info","game":"Evil"})" + '\0');
  bool closed = false;
  EXPECT_EQ(read_to_close(fd, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(calls_log().empty());
}

// Five HTTP closes within one fake second and one more a second later must give exactly two log
// lines, with the four suppressed closes summed up as "and 4 more".
TEST_F(GameServer, HttpRequestsAreLoggedAtMostOncePerSecond) {
  service()->games->api->clock = fake_clock;
  g_fake_now = 100;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    int fd = connect_game();
    send_bytes(fd, "GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    read_to_close(fd, &closed);
    ASSERT_TRUE(closed);
  }
  g_fake_now = 101;
  int fd = connect_game();
  send_bytes(fd, "GET / HTTP/1.1\r\n\r\n");
  bool closed = false;
  read_to_close(fd, &closed);
  std::string log = testing::internal::GetCapturedStderr();
  size_t lines = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("and 4 more"), std::string::npos) << log;
}

// Three hours of fake time pass without a message from the only game; it is not closed and still
// receives the broadcast.
TEST_F(GameServer, AGameThatOnlyListensIsKeptForHoursAndGetsEveryEvent) {
  service()->games->api->clock = fake_clock;
  g_fake_now = 1000;
  int listener = connect_game();
  g_fake_now = 1000 + 3 * 3600;
  settle();
  game_event_text(service(), 1, "still here");
  std::string expected = R"({"op":"TEXT", "cid":1, "text":"still here"})"s + '\0';
  EXPECT_EQ(read_bytes(listener, expected.size()), expected);
  bool closed = false;
  read_available(listener, &closed);
  EXPECT_FALSE(closed);
  EXPECT_EQ(consumer_count(service()), 1u);
}

// connect_raw exists for the connection beyond kConsumerConnectionLimit, because connect_game
// would wait for a count that cannot rise past the limit.
class FullTable : public GameServer {
 protected:
  // Connects without waiting for the server to take the game in.
  int connect_raw() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    clients_.push_back(fd);
    return fd;
  }

  // Makes the game known through an info that gives a name, and waits for the INFO reply so that
  // the server has handled it.
  void introduce(int fd) {
    send_bytes(fd, R"({"op":"info","game":"Demo"})"s + '\0');
    EXPECT_EQ(read_bytes(fd, kInfoEmpty.size()), kInfoEmpty);
  }
};

// With one introduced game and the rest unknown, the newcomer evicts the oldest unknown game, the
// first in the vector, and the count stays at the limit.
TEST_F(FullTable, TheOldestUnknownGameMakesRoomForANewOne) {
  int introduced = connect_game();
  introduce(introduced);
  std::vector<int> unknown;
  while (consumer_count(service()) < kConsumerConnectionLimit) unknown.push_back(connect_game());
  int newcomer = connect_raw();
  bool closed = false;
  read_to_close(unknown.front(), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(consumer_count(service()), kConsumerConnectionLimit);
  // The newcomer is served; the introduced game and the younger unknown ones stay.
  send_bytes(newcomer, R"({"op":"info"})"s + '\0');
  EXPECT_EQ(read_bytes(newcomer, kInfoEmpty.size()), kInfoEmpty);
  read_available(introduced, &closed);
  EXPECT_FALSE(closed);
  read_available(unknown[1], &closed);
  EXPECT_FALSE(closed);
}

// All connect at fake time 1000, the first speaks at 1009 and the newcomer comes at 1010.5; the
// oldest idle game is closed instead of the first one, which spoke 1.5 s earlier although it is
// the oldest.
TEST_F(FullTable, AnIdleUnknownGameMakesRoomBeforeOneThatSpokeLately) {
  service()->games->api->clock = fake_clock;
  g_fake_now = 1000;
  int spoke = connect_game();
  std::vector<int> idle;
  while (consumer_count(service()) < kConsumerConnectionLimit) idle.push_back(connect_game());
  g_fake_now = 1009;
  send_bytes(spoke, R"({"op":"info"})"s + '\0');  // still unknown, but not idle
  EXPECT_EQ(read_bytes(spoke, kInfoEmpty.size()), kInfoEmpty);
  g_fake_now = 1010.5;
  int newcomer = connect_raw();
  bool closed = false;
  read_to_close(idle.front(), &closed);
  EXPECT_TRUE(closed);
  read_available(spoke, &closed);
  EXPECT_FALSE(closed);
  send_bytes(newcomer, R"({"op":"info"})"s + '\0');
  EXPECT_EQ(read_bytes(newcomer, kInfoEmpty.size()), kInfoEmpty);
  EXPECT_EQ(consumer_count(service()), kConsumerConnectionLimit);
}

// When every slot holds an introduced game, the newcomer itself is closed without a byte and the
// existing games stay.
TEST_F(FullTable, AFullTableOfIntroducedGamesRefusesANewOne) {
  std::vector<int> games;
  while (consumer_count(service()) < kConsumerConnectionLimit) {
    games.push_back(connect_game());
    introduce(games.back());
  }
  int newcomer = connect_raw();
  bool closed = false;
  EXPECT_EQ(read_to_close(newcomer, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(consumer_count(service()), kConsumerConnectionLimit);
  read_available(games.front(), &closed);
  EXPECT_FALSE(closed);
}

// Keeps at least half the output limit queued and reads at most 16 KiB a round, tracking the
// output buffer's largest size: its size must never pass the limit and its capacity must stay
// within twice the limit.
TEST_F(GameServer, ASlowReaderNeverMakesTheOutputBufferOutgrowItsLimit) {
  int slow = connect_game(4096);
  ConsumerConnection *c = service()->games->api->connections[0].get();
  const std::string text(1000, 's');
  size_t largest = 0;
  size_t through = 0;
  // The game reads a little now and then but never catches up, until several times
  // the limit has passed through the queue.
  while (through < 8 * kConsumerOutputLimit) {
    while (c->queued() < kConsumerOutputLimit / 2) game_event_text(service(), 1, text);
    // A queue kept under the limit must never get the connection closed.
    ASSERT_FALSE(c->closed);
    char buffer[16384];
    ssize_t n = ::recv(slow, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) through += static_cast<size_t>(n);
    pump();
    largest = std::max(largest, c->output.size());
  }
  EXPECT_LE(largest, kConsumerOutputLimit);
  EXPECT_LE(c->output.capacity(), 2 * kConsumerOutputLimit);
}

// Five identical infos give one report_connect, and five identical pads give one report_pad but
// five pad_set calls. A different url counts as a new report, and after 1.5 s of fake time the
// same ones are reported again.
TEST_F(GameServer, IdenticalReportsFromOneGameAreSentAtMostOncePerSecond) {
  service()->games->api->clock = fake_clock;
  g_fake_now = 500;
  add_controller(6);
  int fd = connect_game();
  const std::string info = R"({"op":"info","game":"Demo","url":"http://game.test/"})"s + '\0';
  const std::string pad = R"({"op":"pad","cid":1,"pad":"2button"})"s + '\0';
  // Counts the logged lines that start with prefix, using C++20 starts_with.
  auto count = [](const std::string &prefix) {
    return std::count_if(calls_log().begin(), calls_log().end(),
                         [&](const std::string &line) { return line.starts_with(prefix); });
  };
  for (int i = 0; i < 5; ++i) send_bytes(fd, info);
  for (int i = 0; i < 5; ++i) send_bytes(fd, pad);
  settle();
  read_available(fd);
  EXPECT_EQ(count("report_connect"), 1);
  EXPECT_EQ(count("report_pad"), 1);
  EXPECT_EQ(count("pad_set"), 5);  // the pad itself is set every time
  // Another game name makes another event; the same one again after a second too.
  send_bytes(fd, R"({"op":"info","game":"Demo","url":"http://other.test/"})"s + '\0');
  settle();
  EXPECT_EQ(count("report_connect"), 2);
  g_fake_now = 501.5;
  send_bytes(fd, info);
  send_bytes(fd, pad);
  settle();
  EXPECT_EQ(count("report_connect"), 3);
  EXPECT_EQ(count("report_pad"), 2);
}

}  // namespace

// The request queue and the worker thread against a local server: order behind a
// slow request, delivery of answers as commands, and stopping.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "web/http.h"
#include "web_test_support.h"

using web_test::ScratchDir;
using web_test::TestServer;

namespace {

// Each test gets its own scratch dir, server and service, so the server log starts empty. TearDown
// frees the service, running its teardown that stops the worker, before the server and directory
// go.
class HttpWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.port(), 0) << "the test server did not start";
    service_ = web_test::make_service(dir_);
    ASSERT_TRUE(service_);
  }
  void TearDown() override { service_.reset(); }
  ScratchDir dir_;
  TestServer server_;
  std::unique_ptr<Service> service_;
};

TEST_F(HttpWorkerTest, RequestsQueuedBehindASlowOneRunInOrder) {
  ASSERT_TRUE(http_worker_start(service_.get()));
  Service *s = service_.get();
  http_get_with_reply(s, "directory", "load", server_.url("/slow?ms=400"));
  // Give the worker time to take the slow request, so the rest queue behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  http_get(s, server_.url("/echo?n=1"));
  http_get(s, server_.url("/echo?n=2"));
  http_get(s, server_.url("/echo?n=3"));
  http_get_with_reply(s, "config", "10.0.0.5:20675", server_.url("/echo?n=4"));
  // Waits up to 5000 ms for the worker to run through the queue.
  ASSERT_TRUE(http_worker_wait_idle(s, 5000));

  // The server's log shows one request at a time: the four later requests wait behind the 400 ms
  // one, in the order they were queued.
  EXPECT_EQ(server_.log(), (std::vector<std::string>{"/slow?ms=400", "/echo?n=1", "/echo?n=2",
                                                     "/echo?n=3", "/echo?n=4"}));
  // Only the requests that asked for a reply come back, as commands, in order.
  std::vector<QueuedCommand> commands = web_test::take_commands(s);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].command, "directory");
  EXPECT_EQ(commands[0].argument, "load");
  // The payload is the answer's body, so the slow path's body "slow" and the echoed target come
  // back under their command and argument.
  EXPECT_EQ(commands[0].payload, "slow");
  EXPECT_EQ(commands[1].command, "config");
  EXPECT_EQ(commands[1].argument, "10.0.0.5:20675");
  EXPECT_EQ(commands[1].payload, "/echo?n=4");
}

TEST_F(HttpWorkerTest, RequestsQueuedBeforeTheWorkerStartsAreServed) {
  // A request pushed before the worker exists stays queued, and the worker picks it up once
  // started.
  http_get_with_reply(service_.get(), "config", "k", server_.url("/echo?early"));
  ASSERT_TRUE(http_worker_start(service_.get()));
  ASSERT_TRUE(http_worker_wait_idle(service_.get(), 5000));
  std::vector<QueuedCommand> commands = web_test::take_commands(service_.get());
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].payload, "/echo?early");
}

TEST_F(HttpWorkerTest, AnswersWithoutABodyDeliverNothingAndTheQueueMovesOn) {
  ASSERT_TRUE(http_worker_start(service_.get()));
  Service *s = service_.get();
  for (const char *path : {"/404", "/len0", "/204", "/500"})
    http_get_with_reply(s, "config", path, server_.url(path));
  http_get_with_reply(s, "config", "last", server_.url("/echo?last"));
  ASSERT_TRUE(http_worker_wait_idle(s, 5000));
  std::vector<QueuedCommand> commands = web_test::take_commands(s);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].argument, "last");
  // All five requests reached the server, so an answer without a body is dropped without stopping
  // the queue.
  EXPECT_EQ(server_.log().size(), 5u);
}

TEST_F(HttpWorkerTest, AHostCountsAsReachedOnceItAnswersAtAll) {
  ASSERT_TRUE(http_worker_start(service_.get()));
  Service *s = service_.get();
  EXPECT_FALSE(http_host_reached(s, server_.host()));
  // A port nobody listens on never counts.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(closed, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(closed, reinterpret_cast<sockaddr *>(&a), &len);
  std::string nowhere = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  close(closed);
  http_get(s, "http://" + nowhere + "/echo");
  // Any answer, a 404 included, marks the host reached. A refused connection leaves its host
  // unmarked.
  http_get(s, server_.url("/404"));  // an answer, if not a welcome one
  ASSERT_TRUE(http_worker_wait_idle(s, 5000));
  EXPECT_TRUE(http_host_reached(s, server_.host()));
  EXPECT_FALSE(http_host_reached(s, nowhere));
}

TEST_F(HttpWorkerTest, StopEndsAnIdleWorkerAtOnce) {
  ASSERT_TRUE(http_worker_start(service_.get()));
  auto start = std::chrono::steady_clock::now();
  http_worker_stop(service_.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // Stopping clears service->http, the handle of the worker.
  EXPECT_FALSE(service_->http);
}

TEST_F(HttpWorkerTest, StopDoesNotWaitLongerThanItsBoundForABusyWorker) {
  ASSERT_TRUE(http_worker_start(service_.get()));
  Service *s = service_.get();
  http_get_with_reply(s, "config", "slow", server_.url("/slow?ms=3000"));
  http_get_with_reply(s, "config", "after", server_.url("/echo?after"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // shutting_down is set before stop, so the worker busy on the 3000 ms request does not take the
  // next one.
  s->shutting_down = 1;
  auto start = std::chrono::steady_clock::now();
  http_worker_stop(s);
  auto took = std::chrono::steady_clock::now() - start;
  // Stop waits at most kHttpStopMilliseconds for the busy worker and then returns without it.
  EXPECT_LT(took, std::chrono::milliseconds(kHttpStopMilliseconds + 500));
  // The cut-loose worker delivers nothing and never takes the next request.
  service_.reset();
  // The 800 ms wait gives a worker that was cut loose time to send "/echo?after"; the log proves
  // it did not.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::vector<std::string> log = server_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "/slow?ms=3000");
}

TEST_F(HttpWorkerTest, ShuttingDownStopsTakingRequests) {
  Service *s = service_.get();
  // With shutting_down set before the start, the worker starts but takes nothing, and the request
  // stays queued.
  s->shutting_down = 1;
  http_get(s, server_.url("/echo?never"));
  ASSERT_TRUE(http_worker_start(s));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  http_worker_stop(s);
  EXPECT_TRUE(server_.log().empty());
  EXPECT_EQ(web_test::queued(s).size(), 1u);
}

TEST(HttpQueue, WithoutSharedStateNothingIsQueued) {
  ScratchDir dir;
  auto service = web_test::make_service(dir);
  ASSERT_TRUE(service);
  // With the shared state moved out, both kinds of get drop their request and the worker refuses
  // to start. The state is put back before queued() and the service's teardown read it.
  std::unique_ptr<DesktopState> state = std::move(service->state);
  http_get(service.get(), "http://127.0.0.1/x");
  http_get_with_reply(service.get(), "config", "k", "http://127.0.0.1/x");
  EXPECT_FALSE(http_worker_start(service.get()));
  service->state = std::move(state);
  EXPECT_TRUE(web_test::queued(service.get()).empty());
  service.reset();
}

// http_get fills command and argument with "0" and wants no reply. http_get_with_reply carries its
// command and argument and wants one.
TEST(HttpQueue, RequestsCarryTheirFiveTexts) {
  ScratchDir dir;
  auto service = web_test::make_service(dir);
  ASSERT_TRUE(service);
  http_get(service.get(), "https://a.invalid/a/?x=1");
  http_get_with_reply(service.get(), "directory", "load", "https://b.invalid/desktop/windows/directory");
  std::vector<HttpRequest> q = web_test::queued(service.get());
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].method, "GET");
  EXPECT_FALSE(q[0].want_reply);
  EXPECT_EQ(q[0].command, "0");
  EXPECT_EQ(q[0].argument, "0");
  EXPECT_EQ(q[0].url, "https://a.invalid/a/?x=1");
  EXPECT_EQ(q[1].method, "GET");
  EXPECT_TRUE(q[1].want_reply);
  EXPECT_EQ(q[1].command, "directory");
  EXPECT_EQ(q[1].argument, "load");
  EXPECT_EQ(q[1].url, "https://b.invalid/desktop/windows/directory");
  service.reset();
}

}  // namespace

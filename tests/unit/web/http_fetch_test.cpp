// http_fetch against a local server: what counts as a body, the request target, the
// User-Agent and certificate trust.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <chrono>
#include <cstring>

#include "web/http.h"
#include "web_test_support.h"

using web_test::TestServer;

namespace {

// Suite fixture: a single plaintext TestServer process is shared by every test in the suite, so
// its log keeps growing across tests and no test here reads it.
class HttpFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // port() stays 0 when the server never printed its "PORT n" line within the start-up wait, so
  // each test stops here instead of fetching from port 0.
  void SetUp() override { ASSERT_GT(server_->port(), 0) << "the test server did not start"; }
  static TestServer *server_;
};
TestServer *HttpFetchTest::server_ = nullptr;

// One row of the body table: the path to fetch and the result http_fetch must give, with nullopt
// where no body counts.
struct BodyCase {
  const char *path;
  std::optional<std::string> body;
};

// Going by the table, only a 200 answer with content gives a body. An empty 200 (/len0), other 2xx
// codes (204, 201) and error codes (404, 500) all give nullopt.
TEST_F(HttpFetchTest, OnlyAFilled200AnswerGivesABody) {
  const BodyCase cases[] = {
      {"/echo", std::string("/echo")},
      // The query travels in the target, after "?".
      {"/echo/x?a=1&b=two%20words", std::string("/echo/x?a=1&b=two%20words")},
      {"/len0", std::nullopt},
      {"/204", std::nullopt},
      {"/201", std::nullopt},
      {"/404", std::nullopt},
      {"/500", std::nullopt},
      {"/unsized", std::string("unsized body")},
      {"/nul", std::string("ab")},
  };
  for (const BodyCase &c : cases) {
    std::optional<std::string> body = http_fetch(server_->url(c.path), HttpOptions{});
    // One loop checks every row, so the path is streamed into the failure message to name the row
    // that failed.
    EXPECT_EQ(body, c.body) << c.path;
  }
}

TEST_F(HttpFetchTest, EmptyQueryIsNotSent) {
  // A trailing "?" with nothing after it is dropped, so the echoed target is "/echo" and not
  // "/echo?". A bare host gets "/" as its target, percent escapes pass through unchanged, and text
  // that is no address gives nullopt.
  EXPECT_EQ(http_fetch(server_->url("/echo?"), HttpOptions{}), std::string("/echo"));
  EXPECT_EQ(http_request_target("http://h/p/q?x=%20"), std::string("/p/q?x=%20"));
  EXPECT_EQ(http_request_target("http://h"), std::string("/"));
  EXPECT_EQ(http_request_target("not an address"), std::nullopt);
}

TEST_F(HttpFetchTest, LongTargetIsCut) {
  // The 6-character "/echo/" prefix plus 1500 letters makes a target longer than kHttpTargetMax,
  // since the test expects the echo to come back shorter.
  std::string path = "/echo/" + std::string(1500, 'a');
  std::optional<std::string> body = http_fetch(server_->url(path), HttpOptions{});
  ASSERT_TRUE(body);
  // /echo answers with the target it received, so the body's size is the number of target bytes
  // sent: the first kHttpTargetMax, with the end cut off.
  EXPECT_EQ(body->size(), kHttpTargetMax);
  EXPECT_EQ(*body, path.substr(0, kHttpTargetMax));
}

TEST_F(HttpFetchTest, UserAgentIsTheProductTextFollowedByNeon) {
  HttpOptions options;
  options.user_agent = "Corvane Desktop/Windows 2.5.97.1; Test OS";
  std::optional<std::string> agent = http_fetch(server_->url("/ua"), options);
  ASSERT_TRUE(agent);
  // rfind(prefix, 0) == 0 is a starts-with test: the given text, a space, then "neon/". Whatever
  // follows "neon/" is left unchecked.
  EXPECT_EQ(agent->rfind("Corvane Desktop/Windows 2.5.97.1; Test OS neon/", 0), 0u) << *agent;
}

TEST_F(HttpFetchTest, UnreachableOrUnparsableGivesNothing) {
  // A port nobody listens on: take one from the kernel and close it again.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in sin_port lets the kernel choose a free port; getsockname then reads the chosen one
  // back.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  int port = ntohs(a.sin_port);
  // The socket only bound and never listened, and once it is closed nothing holds the port, so the
  // connection attempt below finds no listener.
  close(s);
  EXPECT_EQ(http_fetch("http://127.0.0.1:" + std::to_string(port) + "/echo", HttpOptions{}), std::nullopt);
  // "::::" and the empty string cannot be parsed as addresses; both give nullopt instead of an
  // error.
  EXPECT_EQ(http_fetch("::::", HttpOptions{}), std::nullopt);
  EXPECT_EQ(http_fetch("", HttpOptions{}), std::nullopt);
}

TEST_F(HttpFetchTest, ReadTimeOutEndsASilentServer) {
  HttpOptions options;
  options.timeout_seconds = 1;
  auto start = std::chrono::steady_clock::now();
  // With timeout_seconds = 1 the fetch must give up long before the 3000 ms the path names. The
  // 2500 ms bound leaves slack above the 1 s timeout.
  EXPECT_EQ(http_fetch(server_->url("/slow?ms=3000"), options), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// Accepts connections (the system completes them from its backlog) and never says
// a word: a captive portal or a middlebox in front of the real host.
class SilentListener {
 public:
  // The socket listens with a backlog of 16 but never calls accept. The kernel still completes
  // incoming connections, so a client connects and then receives nothing.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string url(const char *scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/echo";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct DeadlineCase {
  const char *what;
  bool silent;         // the silent listener, else the test server's trickle
  const char *scheme;
  HttpFailure failure;
};

TEST_F(HttpFetchTest, AWholeRequestNeverOutlivesItsDeadline) {
  // With SIGPIPE ignored, a write on a connection the peer has dropped returns an error instead of
  // ending the test process.
  signal(SIGPIPE, SIG_IGN);  // as the desktop runs: a connection cut under neon fails its write
  SilentListener silent;
  const DeadlineCase cases[] = {
      // neon bounds neither the TLS handshake nor an answer that keeps trickling in.
      {"a handshake never answered", true, "https", HttpFailure::stalled},
      {"a request never answered", true, "http", HttpFailure::stalled},
      {"headers that never end", false, "http", HttpFailure::deadline},
  };
  for (const DeadlineCase &c : cases) {
    HttpOptions options;
    // insecure_tls keeps certificate trust out of the https row, so that row can fail only on
    // time.
    options.insecure_tls = true;
    // A silent peer trips the 1000 ms stall, expected between 900 and 2200 ms. The trickle keeps
    // sending every 200 ms, so it never stalls and runs into the 2500 ms deadline, expected
    // between 2400 and 3500 ms.
    options.stall_ms = 1000;
    options.deadline_ms = 2500;
    std::string address = c.silent ? silent.url(c.scheme) : server_->url("/trickle?ms=200");
    HttpOutcome outcome;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_fetch(address, options, &outcome), std::nullopt) << c.what;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.failure, c.failure) << c.what << ": " << outcome.reason;
    EXPECT_LT(took, std::chrono::milliseconds(c.failure == HttpFailure::deadline ? 3500 : 2200)) << c.what;
    EXPECT_GE(took, std::chrono::milliseconds(c.failure == HttpFailure::deadline ? 2400 : 900)) << c.what;
  }
  // The next request goes through as usual.
  EXPECT_EQ(http_fetch(server_->url("/echo"), HttpOptions{}), std::string("/echo"));
}

// One HttpOutcome is reused for three fetches, so each call must overwrite the previous failure.
// After the address error, the successful fetch has to leave failure at none.
TEST_F(HttpFetchTest, TheOutcomeSaysWhyNothingCameBack) {
  HttpOutcome outcome;
  EXPECT_EQ(http_fetch(server_->url("/404"), HttpOptions{}, &outcome), std::nullopt);
  EXPECT_EQ(outcome.failure, HttpFailure::status);
  EXPECT_EQ(outcome.reason, "status 404");
  EXPECT_EQ(http_fetch("::::", HttpOptions{}, &outcome), std::nullopt);
  EXPECT_EQ(outcome.failure, HttpFailure::address);
  EXPECT_TRUE(http_fetch(server_->url("/echo"), HttpOptions{}, &outcome));
  EXPECT_EQ(outcome.failure, HttpFailure::none);
  // http_address_host gives host:port when a port is present, the bare host otherwise, and "" for
  // unparsable text.
  EXPECT_EQ(http_address_host(server_->url("/echo")), server_->host());
  EXPECT_EQ(http_address_host("https://example.invalid/a?b"), "example.invalid");
  EXPECT_EQ(http_address_host("not an address"), "");
}

class HttpsFetchTest : public ::testing::Test {
 protected:
  // TestServer(true) passes --tls with test_ca_dir(), so the test CA is made before this server
  // starts.
  static void SetUpTestSuite() { server_ = new TestServer(true); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_GT(server_->port(), 0) << "the TLS test server did not start"; }
  static TestServer *server_;
};
TestServer *HttpsFetchTest::server_ = nullptr;

TEST_F(HttpsFetchTest, CertificateOfAnUnknownCaIsRejected) {
  // With default options the test CA is not trusted, so its certificate is refused and nothing
  // comes back.
  EXPECT_EQ(http_fetch(server_->url("/echo", true), HttpOptions{}), std::nullopt);
}

TEST_F(HttpsFetchTest, CaFileMakesTheCertificateTrusted) {
  HttpOptions options;
  options.ca_file = (web_test::test_ca_dir() / "ca.pem").string();
  EXPECT_EQ(http_fetch(server_->url("/echo?q=1", true), options), std::string("/echo?q=1"));
}

TEST_F(HttpsFetchTest, CaFileDoesNotCoverAnotherHostName) {
  // The certificate names 127.0.0.1 and localhost; a trusted CA does not excuse a
  // name the certificate was not issued for.
  HttpOptions options;
  options.ca_file = (web_test::test_ca_dir() / "ca.pem").string();
  // "127.1" reaches the same server but is not a name on its certificate.
  std::string address = "https://127.1:" + std::to_string(server_->port()) + "/echo";
  // The CA is trusted, but the name does not match the certificate, so nothing comes back.
  // insecure_tls skips that name check as well.
  EXPECT_EQ(http_fetch(address, options), std::nullopt);
  HttpOptions insecure;
  insecure.insecure_tls = true;
  EXPECT_EQ(http_fetch(address, insecure), std::string("/echo"));
}

TEST_F(HttpsFetchTest, UnreadableCaFileTrustsNothingMore) {
  HttpOptions options;
  options.ca_file = "/nonexistent/ca.pem";
  // A CA file that cannot be read does not lower the check: the certificate is still refused.
  EXPECT_EQ(http_fetch(server_->url("/echo", true), options), std::nullopt);
}

TEST_F(HttpsFetchTest, InsecureOptionAcceptsAnyCertificate) {
  HttpOptions options;
  options.insecure_tls = true;
  EXPECT_EQ(http_fetch(server_->url("/echo", true), options), std::string("/echo"));
}

TEST(TextAppendf, GrowsAsNeeded) {
  GrowableText text;
  // A fresh GrowableText starts with a capacity of 100, a length of 0 and an empty C string.
  EXPECT_EQ(text.capacity, 100u);
  EXPECT_EQ(text.length, 0u);
  EXPECT_STREQ(text.c_str(), "");

  std::string long_text(250, 'x');
  // 250 characters exceed the starting 100, so the buffer grows. The capacity ends above 250,
  // leaving room for the terminator.
  ASSERT_TRUE(text_appendf(&text, "%s", long_text.c_str()));
  EXPECT_EQ(text.length, 250u);
  EXPECT_GT(text.capacity, 250u);
  EXPECT_EQ(text.view(), long_text);

  ASSERT_TRUE(text_appendf(&text, "&n=%d&s=%s", 42, "end"));
  EXPECT_EQ(text.view(), long_text + "&n=42&s=end");
  // After each append, strlen matches length, so the text stays NUL-terminated and holds no
  // embedded NUL.
  EXPECT_EQ(std::strlen(text.c_str()), text.length);
}

TEST(TextAppendf, SmallPiecesStayInPlace) {
  GrowableText text;
  // Nine "%d," pieces make 18 characters, well under 100, so no growth happens and the capacity
  // stays 100.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(text_appendf(&text, "%d,", i));
  EXPECT_EQ(text.view(), "0,1,2,3,4,5,6,7,8,");
  EXPECT_EQ(text.capacity, 100u);
}

}  // namespace

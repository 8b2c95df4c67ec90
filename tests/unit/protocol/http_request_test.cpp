/*
 * Tests http_head_parse, which reads one request head from the front of a byte string and reports
 * one of four statuses. Complete means a head ended at an empty line, Incomplete means more bytes
 * are needed, TooLarge means the head passed kHttpHeadMax bytes or kHttpFieldsMax fields, and
 * Malformed means it broke the request syntax. On Complete, length counts the bytes up to and
 * including that empty line, so any pipelined bytes after it are left for the next call. Field
 * names are matched without regard to case.
 */
#include "protocol/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpHead, ReadsTheRequestLineAndFields) {
  // The text ends with the start of a second request, so parsing must stop at the first empty line
  // and not at the end of the buffer.
  std::string text =
      "GET /app.js?v=2 HTTP/1.1\r\nHost: 127.0.0.1:30004\r\nConnection:  keep-alive, Upgrade \r\n"
      "X-Empty:\r\n\r\nGET / HTTP/1.1\r\n";
  HttpHead head = http_head_parse(text);
  ASSERT_EQ(head.status, HttpHeadStatus::Complete);
  // The search starts at 1 so that it finds the second request, which must begin exactly where the
  // first head's length ends.
  EXPECT_EQ(head.length, text.find("GET /", 1));
  EXPECT_EQ(head.request.method, "GET");
  EXPECT_EQ(head.request.target, "/app.js?v=2");
  // path() leaves out the query that follows '?'.
  EXPECT_EQ(head.request.path(), "/app.js");
  EXPECT_EQ(head.request.minor_version, 1);
  EXPECT_EQ(head.request.get("host"), "127.0.0.1:30004");
  // An empty value still counts as a present field: get gives "" and count gives 1.
  EXPECT_EQ(head.request.get("x-empty"), "");
  EXPECT_EQ(head.request.count("X-EMPTY"), 1u);
  // The Connection value has extra spaces around its comma-separated tokens, and the tokens are
  // still matched without regard to case.
  EXPECT_TRUE(head.request.has_token("connection", "upgrade"));
  EXPECT_TRUE(head.request.has_token("Connection", "Keep-Alive"));
  EXPECT_FALSE(head.request.has_token("connection", "close"));
}

TEST(HttpHead, CountsRepeatedFieldsWhateverTheirCase) {
  HttpHead head = http_head_parse("GET / HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 5\r\n\r\n");
  ASSERT_EQ(head.status, HttpHeadStatus::Complete);
  EXPECT_EQ(head.request.count("Content-Length"), 2u);
  // With duplicates, get returns the value of the first field.
  EXPECT_EQ(head.request.get("content-length"), "0");
}

TEST(HttpHead, WaitsForTheEmptyLineAndBoundsTheHead) {
  EXPECT_EQ(http_head_parse("GET / HTTP/1.1\r\nHost: x\r\n").status, HttpHeadStatus::Incomplete);
  // Empty input counts as Incomplete rather than Malformed.
  EXPECT_EQ(http_head_parse("").status, HttpHeadStatus::Incomplete);
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(kHttpHeadMax, 'a');
  // The size bound holds before the terminator arrives, so an endless head is refused without
  // waiting for its end.
  EXPECT_EQ(http_head_parse(big).status, HttpHeadStatus::TooLarge);
  EXPECT_EQ(http_head_parse(big + "\r\n\r\n").status, HttpHeadStatus::TooLarge);
  std::string many = "GET / HTTP/1.1\r\n";
  // The loop runs kHttpFieldsMax + 1 times, one field more than allowed.
  for (size_t i = 0; i <= kHttpFieldsMax; ++i) many += "X: 1\r\n";
  EXPECT_EQ(http_head_parse(many + "\r\n").status, HttpHeadStatus::TooLarge);
}

TEST(HttpHead, SkipsEmptyLinesBeforeTheRequest) {
  // Empty lines before the request line are skipped, and "HTTP/1.0" gives a minor version of 0.
  HttpHead head = http_head_parse("\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(head.status, HttpHeadStatus::Complete);
  EXPECT_EQ(head.request.minor_version, 0);
}

TEST(HttpHead, RefusesWhatIsNotARequestHead) {
  // The cases are: a missing version, major version 2, a non-digit minor version, a doubled space,
  // a bad method character, a field line with no colon, a space before the colon, a folded
  // continuation line, a bare LF, a bare CR, a control byte in a value, and DEL in the target.
  for (std::string_view bad : {
           "GET /\r\n\r\n",
           "GET / HTTP/2.0\r\n\r\n",
           "GET / HTTP/1.x\r\n\r\n",
           "GET  / HTTP/1.1\r\n\r\n",
           "G(T / HTTP/1.1\r\n\r\n",
           "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
           "GET / HTTP/1.1\r\nName : space\r\n\r\n",
           "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
           "GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n",
           "GET / HTTP/1.1\r\nA: b\rC: d\r\n\r\n",
           "GET / HTTP/1.1\r\nA: \x01\r\n\r\n",
           "GET /\x7F HTTP/1.1\r\n\r\n",
       })
    EXPECT_EQ(http_head_parse(bad).status, HttpHeadStatus::Malformed) << bad;
}

}  // namespace

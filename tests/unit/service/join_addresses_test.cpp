// The browser's join addresses follow discovery's address list as the service hands it
// over: the first report, then every change, and the front end is told each time.
#include <gtest/gtest.h>

#include <algorithm>

#include "browser/join.h"
#include "browser/server.h"
#include "core/desktop_state.h"
#include "core/service.h"
#include "service/service.h"
#include "scratch_service.h"

namespace {

struct JoinTest : ::testing::Test {
  ScratchService scratch;
  std::unique_ptr<Service> &service = scratch.service;

  void start(bool web_controller) {
    Settings s;
    s.web_controller = web_controller;
    s.web_controller_port = 0;
    ASSERT_TRUE(scratch.start(s));
    browser_server_start(service.get());
    service->state->window_take();
  }
  // The join-address commands the front end got since the last call.
  std::vector<std::string> told() {
    std::vector<std::string> lists;
    for (const WindowCommand &c : service->state->window_take())
      if (c.id == WINDOW_JOIN_ADDRESSES) lists.push_back(c.text);
    return lists;
  }
  void report(const char *argument, const std::string &list) {
    command_post(service.get(), "addresses", argument, list);
    command_timer_tick(service.get());
  }
};

TEST_F(JoinTest, FirstReportThenEveryChangeReachesTheFrontEnd) {
  start(true);
  int port = browser_server_port(service.get());
  ASSERT_GT(port, 0);
  // Even an empty first report: the front end shows the loopback address then.
  report("0", "");
  EXPECT_EQ(told(), std::vector<std::string>{""});
  report("1", "192.168.1.10,10.0.0.3");
  std::vector<std::string> lists = told();
  ASSERT_EQ(lists, std::vector<std::string>{"192.168.1.10,10.0.0.3"});
  std::vector<std::string> lines = browser_join_text(service.get(), join_addresses_parse(lists[0]));
  std::vector<std::string> joins;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(joins),
               [](const std::string &l) { return l.rfind("join: ", 0) == 0; });
  std::string p = std::to_string(port);
  EXPECT_EQ(joins, (std::vector<std::string>{"join: http://192.168.1.10:" + p + "/", "join: http://10.0.0.3:" + p + "/"}));
  EXPECT_EQ(service->browser->addresses, (std::vector<std::string>{"192.168.1.10", "10.0.0.3"}));
  // The same list again: nothing new to show.
  report("1", "192.168.1.10,10.0.0.3");
  EXPECT_TRUE(told().empty());
  // The cable goes: the list empties and the front end hears of it.
  report("1", "");
  EXPECT_EQ(told(), std::vector<std::string>{""});
  EXPECT_TRUE(service->browser->addresses.empty());
}

TEST_F(JoinTest, WithoutTheWebServerNothingIsShown) {
  start(false);
  report("0", "192.168.1.10");
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(service->address_list, "192.168.1.10");
}

}  // namespace

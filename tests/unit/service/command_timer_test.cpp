/*
 * Tests the command queue and service timers through the LinkTest fixture. command_post queues a
 * command with three string arguments on service->state, and each command_timer_tick runs at most
 * one queued command, as the first test counts. half_second_timer_tick carries out a request, made
 * on the state, to drop the first controller.
 */
#include <gtest/gtest.h>

#include "link_fixture.h"

namespace {

TEST_F(LinkTest, OneCommandRunsPerTickAndUnknownTargetsAreRemoved) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1"));
  // gone-phone has no connection, so this disconnect changes nothing but is still taken off the
  // queue.
  command_post(service.get(), "disconnect", "gone-phone", "1");
  command_post(service.get(), "bogus", "x", "y");
  command_post(service.get(), "disconnect", "dev-1", "1");
  command_timer_tick(service.get());
  // Three commands were posted and one tick ran one of them, leaving two.
  EXPECT_EQ(service->state->command_count(), 2u);
  EXPECT_EQ(device_count(service.get()), 1u);
  // The unknown "bogus" command runs on this tick and leaves the device in place.
  command_timer_tick(service.get());
  EXPECT_EQ(device_count(service.get()), 1u);
  command_timer_tick(service.get());
  EXPECT_EQ(device_count(service.get()), 0u);
  // The phone sees its connection closed by the disconnect of dev-1.
  receive(p);
  EXPECT_TRUE(p.closed);
  command_timer_tick(service.get());  // an empty queue is fine
  EXPECT_EQ(service->state->command_count(), 0u);
}

TEST_F(LinkTest, NotificationClickDisconnectsOnlyForTheDisconnectTarget) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1"));
  // Only the target "disconnect" removes the device; any other target leaves it.
  command_post(service.get(), "notificationclick", "LOCAL:initialconnect", "dev-1");
  command_timer_tick(service.get());
  EXPECT_EQ(device_count(service.get()), 1u);
  command_post(service.get(), "notificationclick", "disconnect", "dev-1");
  command_timer_tick(service.get());
  EXPECT_EQ(device_count(service.get()), 0u);
}

TEST_F(LinkTest, AddressesAreStoredOnlyWhenTheyChange) {
  command_post(service.get(), "addresses", "0", "");
  command_timer_tick(service.get());
  // A flag of "0" with an empty list leaves address_list empty.
  EXPECT_EQ(service->address_list, "");
  command_post(service.get(), "addresses", "1", "10.0.0.5,10.0.0.6");
  command_timer_tick(service.get());
  EXPECT_EQ(service->address_list, "10.0.0.5,10.0.0.6");
  command_post(service.get(), "addresses", "1", std::string(400, '1'));
  command_timer_tick(service.get());
  // A list of 400 characters is cut to kAddressListCapacity.
  EXPECT_EQ(service->address_list.size(), kAddressListCapacity);
}

TEST_F(LinkTest, ServerShutdownAsksTheFrontEndToQuit) {
  PhoneEnd &p = connect();
  send_json(p, hello("dev-1"));
  // Taking the window messages first removes those the hello posted, so only the quit shows
  // afterwards.
  service->state->window_take();
  command_post(service.get(), "servershutdown", "load", "");
  command_timer_tick(service.get());
  auto posted = service->state->window_take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, WINDOW_QUIT);
}

TEST_F(LinkTest, TheHalfSecondTimerDropsTheFirstControllerOnRequest) {
  PhoneEnd &a = connect("10.0.0.5", 1);
  PhoneEnd &b = connect("10.0.0.6", 2);
  send_json(a, hello("a", 4));
  send_json(b, hello("b", 4));
  // Draining a's frames now means the later check sees only the BYE.
  receive(a);
  half_second_timer_tick(service.get());
  EXPECT_EQ(device_count(service.get()), 2u);
  service->state->request_drop_first();
  half_second_timer_tick(service.get());
  // Only a, the first controller, is dropped; b stays connected.
  EXPECT_EQ(device_count(service.get()), 1u);
  auto frames = receive(a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(op_of(frames[0]), "BYE");
  EXPECT_NE(device_find(service.get(), b.key), nullptr);
}

TEST(CommandPost, WithoutAStateQueuesNothing) {
  Service bare;
  // Without a state, command_post queues nothing and returns -1.
  EXPECT_EQ(command_post(&bare, "disconnect", "x", "1"), -1);
}

}  // namespace

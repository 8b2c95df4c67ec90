#include "shell/pairing_prompt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "service/service.h"
#include "shell/front_end.h"

namespace {

TEST(PairingPrompt, CodesKeepLeadingZeros) {
  EXPECT_EQ(pairing_code_text(7), "0007");
  EXPECT_EQ(pairing_code_text(1999), "1999");
  EXPECT_EQ(pairing_code_text(0), "0000");
}

TEST(PairingPrompt, BelongsToTheDeviceItShows) {
  PairingPrompt p;
  EXPECT_EQ(p.prompt_close("a"), PromptAction::None);  // nothing shown
  EXPECT_EQ(p.prompt_code("a", 1234, "Ann"), PromptAction::Show);
  EXPECT_EQ(p.prompt_close("b"), PromptAction::None);  // another phone paired
  EXPECT_TRUE(p.open());
  EXPECT_EQ(p.prompt_code("b", 42, "Bob"), PromptAction::Show);  // replaced
  EXPECT_EQ(p.device(), "b");
  EXPECT_EQ(p.code(), 42);
  EXPECT_EQ(p.prompt_close("a"), PromptAction::None);  // a's stale close
  EXPECT_TRUE(p.open());
  EXPECT_EQ(p.prompt_close("b"), PromptAction::Close);
  EXPECT_FALSE(p.open());
  EXPECT_EQ(p.prompt_close("b"), PromptAction::None);  // a second close does nothing
}

// The headless front end: the flag and the "pairing: closed" line follow the
// prompt's own device, whatever else is queued.
class HeadlessPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-shell-XXXXXX";
    dir_ = mkdtemp(pattern);
    Settings s;
    s.data_dir = dir_ + "/data";
    s.config_dir = dir_ + "/config";
    service = service_create_for_test(s);
    ASSERT_TRUE(service);
    out = open_memstream(&buf, &len);
  }
  void TearDown() override {
    fclose(out);
    free(buf);
    service.reset();
    std::string cmd = "rm -rf " + dir_;
    [[maybe_unused]] int rc = system(cmd.c_str());
  }
  std::string output() {
    fflush(out);
    return std::string(buf, len);
  }
  void post(int id, const std::string &device, int64_t code = 0, const std::string &name = "") {
    service->state->window_post({id, code, name, device, {}});
  }

  std::string dir_;
  std::unique_ptr<Service> service;
  FILE *out = nullptr;
  char *buf = nullptr;
  size_t len = 0;
};

TEST_F(HeadlessPromptTest, StaleClosesForOtherPhonesLeaveThePromptOpen) {
  HeadlessFrontEnd fe(out);
  post(WINDOW_PAIRING_CODE, "10.0.0.5:1", 7, "Ann");
  post(WINDOW_CLOSE_PAIRING, "10.0.0.6:2");  // another phone greeted or paired
  ASSERT_TRUE(fe.drain(service.get()));
  EXPECT_TRUE(service->state->pairing_dialog_open());
  EXPECT_EQ(output(), "pairing code: Ann: 0007\n");

  // A second new phone replaces the prompt; the first one's close is stale then.
  post(WINDOW_PAIRING_CODE, "10.0.0.6:2", 1999, "Bob");
  post(WINDOW_CLOSE_PAIRING, "10.0.0.5:1");
  fe.drain(service.get());
  EXPECT_TRUE(service->state->pairing_dialog_open());
  EXPECT_EQ(fe.prompt().device(), "10.0.0.6:2");

  post(WINDOW_CLOSE_PAIRING, "10.0.0.6:2");
  fe.drain(service.get());
  EXPECT_FALSE(service->state->pairing_dialog_open());
  EXPECT_EQ(output(), "pairing code: Ann: 0007\npairing code: Bob: 1999\npairing: closed\n");
}

TEST_F(HeadlessPromptTest, AQueuedCloseBeforeTheCodeDoesNotClearTheNewPrompt) {
  HeadlessFrontEnd fe(out);
  // A close for the old connection still queued when the phone's new code arrives.
  post(WINDOW_CLOSE_PAIRING, "10.0.0.5:1");
  post(WINDOW_PAIRING_CODE, "10.0.0.5:2", 55, "Ann");
  fe.drain(service.get());
  EXPECT_TRUE(service->state->pairing_dialog_open());
  EXPECT_EQ(output(), "pairing code: Ann: 0055\n");
}

}  // namespace

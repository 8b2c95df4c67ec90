// The main thread's face: it drains the main-window commands the network thread
// posts (notifications, pairing codes, quit) until the user or a signal quits.
#pragma once

#include <cstdio>

#include "shell/pairing_prompt.h"

struct Service;

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Runs until quit; returns the process exit status.
  virtual int run(Service *service) = 0;
};

// Log lines on out: "notify: TEXT", "pairing code: DEVICE: CODE", "pairing: closed".
// Quits on command 121; SIGINT or SIGTERM first asks the directory to forget the
// desktop (registration_quit_begin) and quits on its answer or after 4 s, or at once
// on a second signal.
class HeadlessFrontEnd : public FrontEnd {
 public:
  explicit HeadlessFrontEnd(FILE *out) : out_(out) {}
  int run(Service *service) override;
  // Handles one batch of posted commands; false once a quit was seen.
  bool drain(Service *service);
  // The code shown last; "pairing: closed" is printed only for that device's close.
  const PairingPrompt &prompt() const { return prompt_; }

 private:
  FILE *out_;
  PairingPrompt prompt_;
};

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "browser/join.h"
#include "browser/server.h"
#include "core/desktop_state.h"
#include "core/service.h"
#include "discovery/discovery.h"
#include "shell/front_end.h"

bool HeadlessFrontEnd::drain(Service *service) {
  bool keep_running = true;
  for (const WindowCommand &c : service->state->window_take()) {
    switch (c.id) {
      case WINDOW_NOTIFY:
        if (auto n = service->state->notification_take()) fprintf(out_, "notify: %s\n", n->text.c_str());
        break;
      case WINDOW_PAIRING_CODE:
        prompt_.prompt_code(c.device, c.param, c.text);
        service->state->set_pairing_dialog_open(true);
        fprintf(out_, "pairing code: %s: %s\n", c.text.c_str(), pairing_code_text(c.param).c_str());
        break;
      case WINDOW_CLOSE_PAIRING:
        if (prompt_.prompt_close(c.device) == PromptAction::Close) {
          service->state->set_pairing_dialog_open(false);
          fprintf(out_, "pairing: closed\n");
        }
        break;
      case WINDOW_QUIT:
        keep_running = false;
        break;
      case WINDOW_JOIN_ADDRESSES:
        // Where a phone's browser joins, with a QR code to scan; again on every change.
        for (const std::string &line : browser_join_text(service, join_addresses_parse(c.text)))
          fprintf(out_, "%s\n", line.c_str());
        break;
      default:
        break;
    }
  }
  fflush(out_);
  return keep_running;
}

int HeadlessFrontEnd::run(Service *service) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  // A notification raised before the window existed (the first-run notice).
  if (service->state->shell_flags() & SHELL_NOTIFICATION_PENDING) {
    service->state->set_shell_flags(0, SHELL_NOTIFICATION_PENDING);
    // Every notice raised before the window existed, in order.
    while (auto n = service->state->notification_take()) fprintf(out_, "notify: %s\n", n->text.c_str());
  }
  fprintf(out_, "ready: %s\n", service->desktop_name.c_str());
  fflush(out_);

  // Quitting takes two steps: the directory is asked to forget this desktop, and the
  // program ends on its answer or when the wait runs out; a second signal ends it at once.
  using Clock = std::chrono::steady_clock;
  bool quitting = false;
  Clock::time_point deadline;
  for (;;) {
    int timeout = -1;
    if (quitting) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{service->state->window_wake_fd(), POLLIN, 0}, {sfd, POLLIN, 0}};
    int n = poll(fds, sfd >= 0 ? 2 : 1, timeout);
    if (n < 0) continue;
    if (fds[0].revents & POLLIN) {
      if (!drain(service)) break;
    }
    if (sfd >= 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      [[maybe_unused]] ssize_t r = read(sfd, &info, sizeof info);
      if (quitting || !registration_quit_begin(service)) break;
      quitting = true;
      deadline = Clock::now() + std::chrono::milliseconds(kQuitWaitMilliseconds);
    }
  }
  if (sfd >= 0) close(sfd);
  fprintf(out_, "quit\n");
  fflush(out_);
  return 0;
}

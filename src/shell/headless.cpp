#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>

#include "browser/join.h"
#include "browser/server.h"
#include "core/desktop_state.h"
#include "core/service.h"
#include "shell/front_end.h"

bool HeadlessFrontEnd::drain(Service *service) {
  bool keep_running = true;
  for (const WindowCommand &c : service->state->window_take()) {
    switch (c.id) {
      case WINDOW_NOTIFY:
        fprintf(out_, "notify: %s\n", service->state->notification().text.c_str());
        break;
      case WINDOW_PAIRING_CODE:
        fprintf(out_, "pairing code: %s: %04lld\n", c.text.c_str(), static_cast<long long>(c.param));
        break;
      case WINDOW_CLOSE_PAIRING:
        service->state->set_pairing_dialog_open(false);
        fprintf(out_, "pairing: closed\n");
        break;
      case WINDOW_QUIT:
        keep_running = false;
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
    fprintf(out_, "notify: %s\n", service->state->notification().text.c_str());
  }
  // Where a phone's browser joins, with a QR code to scan.
  for (const std::string &line : browser_join_text(service, join_addresses_scan(false)))
    fprintf(out_, "%s\n", line.c_str());
  fprintf(out_, "ready: %s\n", service->desktop_name.c_str());
  fflush(out_);

  for (;;) {
    pollfd fds[2] = {{service->state->window_wake_fd(), POLLIN, 0}, {sfd, POLLIN, 0}};
    int n = poll(fds, sfd >= 0 ? 2 : 1, -1);
    if (n < 0) continue;
    if (fds[0].revents & POLLIN) {
      if (!drain(service)) break;
    }
    if (sfd >= 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      [[maybe_unused]] ssize_t r = read(sfd, &info, sizeof info);
      break;
    }
  }
  if (sfd >= 0) close(sfd);
  fprintf(out_, "quit\n");
  fflush(out_);
  return 0;
}

/*
 * Holds the queues that pass work between threads, each behind its own mutex: commands for the
 * network thread, window commands for the front end, and notices waiting to be shown. Each window
 * post also writes a byte to a non-blocking pipe, so the front end waiting on its read end wakes
 * and drains with window_take(). notify() repairs and cuts the text, queues the notice, then wakes
 * the window or marks the notice pending in the shell flags.
 */
#include "core/desktop_state.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/service.h"
#include "core/utf8.h"
#include "value/text.h"

namespace {
// Bytes the notice text is cut to, after its UTF-8 is repaired.
constexpr size_t kNotificationTextCapacity = 255;
constexpr const char *kFirstRunText =
    "Install complete: waiting for mobile controllers. View the tutorial to learn more, or "
    "right click the icon and select \"Live Help\" to get started.";
}  // namespace

// Without a pipe both ends stay empty: window commands still queue, but no wake-up byte is
// written.
DesktopState::DesktopState() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

void DesktopState::command_push(std::string command, std::string argument,
                                std::string payload) {
  std::lock_guard lock(command_mutex_);
  commands_.push_back({std::move(command), std::move(argument), std::move(payload)});
}

// Returns a copy under the lock, so the caller can act on it and then command_pop() it; the
// command stays queued until popped.
std::optional<QueuedCommand> DesktopState::command_front() const {
  std::lock_guard lock(command_mutex_);
  if (commands_.empty()) return std::nullopt;
  return commands_.front();
}

void DesktopState::command_pop() {
  std::lock_guard lock(command_mutex_);
  if (!commands_.empty()) commands_.pop_front();
}

size_t DesktopState::command_count() const {
  std::lock_guard lock(command_mutex_);
  return commands_.size();
}

void DesktopState::window_post(WindowCommand command) {
  // The text is shown to the user (a device name): never raw bytes from a phone.
  if (!utf8_valid(command.text)) command.text = utf8_repair(command.text);
  {
    std::lock_guard lock(window_mutex_);
    window_commands_.push_back(std::move(command));
  }
  if (wake_write_) {
    char b = 1;
    // A full pipe already holds a wake-up; nothing is lost.
    [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &b, 1);
  }
}

// The pipe is drained before the queue is taken: a command posted after the drain writes a fresh
// byte, so the front end wakes again for it, at worst to an empty take.
std::vector<WindowCommand> DesktopState::window_take() {
  if (wake_read_) {
    char buf[64];
    while (::read(wake_read_.get(), buf, sizeof buf) > 0) {
    }
  }
  std::lock_guard lock(window_mutex_);
  return std::exchange(window_commands_, {});
}

bool DesktopState::window_exists() const {
  std::lock_guard lock(window_mutex_);
  return window_exists_;
}

void DesktopState::set_window_exists(bool exists) {
  std::lock_guard lock(window_mutex_);
  window_exists_ = exists;
}

bool DesktopState::pairing_dialog_open() const {
  std::lock_guard lock(window_mutex_);
  return pairing_dialog_open_;
}

void DesktopState::set_pairing_dialog_open(bool open) {
  std::lock_guard lock(window_mutex_);
  pairing_dialog_open_ = open;
}

// Only the notice queued last is compared, so the same notice twice in a row queues once, while A,
// B, A queues three. With 32 waiting (kNoticeQueueLimit), the oldest goes to make room for the
// next.
bool DesktopState::set_notification(Notification n) {
  std::lock_guard lock(window_mutex_);
  if (!notices_.empty() && notices_.back().text == n.text && notices_.back().tag == n.tag &&
      notices_.back().argument == n.argument)
    return false;
  if (notices_.size() >= kNoticeQueueLimit) notices_.pop_front();
  latest_ = n;
  notices_.push_back(std::move(n));
  return true;
}

// The taken notice also becomes notification_current() until the next take.
std::optional<Notification> DesktopState::notification_take() {
  std::lock_guard lock(window_mutex_);
  if (notices_.empty()) return std::nullopt;
  notification_ = std::move(notices_.front());
  notices_.pop_front();
  return notification_;
}

size_t DesktopState::notifications_waiting() const {
  std::lock_guard lock(window_mutex_);
  return notices_.size();
}

Notification DesktopState::notification() const {
  std::lock_guard lock(window_mutex_);
  return latest_;
}

Notification DesktopState::notification_current() const {
  std::lock_guard lock(window_mutex_);
  return notification_;
}

uint8_t DesktopState::shell_flags() const {
  std::lock_guard lock(window_mutex_);
  return shell_flags_;
}

// clear is applied before set, so a bit named in both ends up set: flags 0x03 with set 0x04 and
// clear 0x01 become 0x06.
void DesktopState::set_shell_flags(uint8_t set, uint8_t clear) {
  std::lock_guard lock(window_mutex_);
  shell_flags_ = static_cast<uint8_t>((shell_flags_ & ~clear) | set);
}

void DesktopState::request_drop_first() {
  std::lock_guard lock(window_mutex_);
  drop_first_ = true;
}

bool DesktopState::take_drop_first_request() {
  std::lock_guard lock(window_mutex_);
  return std::exchange(drop_first_, false);
}

int command_post(Service *service, const std::string &command, const std::string &argument,
                 const std::string &payload) {
  if (!service || !service->state) return -1;
  service->state->command_push(command, argument, payload);
  return 0;
}

void notify(Service *service, const std::string &text, const std::string &tag,
            const std::string &argument) {
  if (!service || !service->state) return;
  DesktopState &state = *service->state;
  Notification n;
  n.title = "Corvane";
  // Names in the text come from phones and games: repair before cutting so the cut
  // lands between characters.
  n.text = text_cut(utf8_repair(text), kNotificationTextCapacity);
  n.tag = tag.substr(0, 64);
  n.argument = argument.substr(0, 64);
  // A notice that repeats the one still waiting merges with it.
  if (!state.set_notification(std::move(n))) return;
  // The window command carries no text; the front end fetches the notice with notification_take().
  // Without a window, the pending flag keeps it for when one exists.
  if (state.window_exists()) {
    state.window_post({WINDOW_NOTIFY, 0, {}, {}, {}});
  } else {
    state.set_shell_flags(SHELL_NOTIFICATION_PENDING);
  }
}

void first_run_notice(Service *service) {
  notify(service, kFirstRunText, "");
  // The tutorial and help-reminder flags are set even when notify() merged the notice into a
  // waiting one.
  if (service && service->state)
    service->state->set_shell_flags(SHELL_TUTORIAL_PENDING | SHELL_HELP_REMINDER_PENDING);
}

void close_pairing_dialog(Service *service, const std::string &device_key) {
  if (!service || !service->state) return;
  // Posted even when no prompt is open yet: the code for this device may still be
  // queued, and the front end alone knows what it shows.
  WindowCommand c;
  c.id = WINDOW_CLOSE_PAIRING;
  c.device = device_key;
  service->state->window_post(std::move(c));
}

const char *phone_state_name(PhoneState state) {
  switch (state) {
    case PhoneState::Known: return "known";
    case PhoneState::Waiting: return "waiting";
    case PhoneState::Connected: return "connected";
  }
  // Reached only for a value outside the three named states, which reads as known.
  return "known";
}

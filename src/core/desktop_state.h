// State shared by the main thread, the network thread and the HTTP worker: the
// command queue towards the network thread, the main-window command queue towards
// the front end, and the stored notification.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fd.h"

struct Service;

// Main-window command ids, kept from the original window messages.
enum WindowCommandId : int {
  WINDOW_CLOSE_PAIRING = 1,
  WINDOW_PAIRING_CODE = 116,
  WINDOW_NOTIFY = 119,
  WINDOW_QUIT = 121,
  // Where a phone's browser joins, as discovery tracks this computer's addresses: text
  // is the address list, "," between addresses (empty without a network).
  WINDOW_JOIN_ADDRESSES = 1032,
  // The phones list changed: a phone greeted, paired, left or was forgotten. Carries
  // the list as it is now (WindowCommand::phones).
  WINDOW_PHONES_CHANGED = 1034,
  // Bring the phones window to the front (a second start in the same session).
  WINDOW_SHOW_PHONES = 1033,
};

// Where a phone stands with the desktop.
enum class PhoneState : uint8_t {
  Known,      // paired before, not connected now
  Waiting,    // greeted, its pairing request waits for the code or the user
  Connected,  // paired and connected
};

// One phone as the user sees it (the phones window, `--phones`).
struct PhoneEntry {
  std::string device_id;
  std::string name;
  int number = 0;          // controller number; 0 when not connected
  std::string transport;   // "stream", "datagram" or "browser"; "" for a known phone
  PhoneState state = PhoneState::Known;
  int64_t last_seen = 0;   // seconds since 1970 (UTC); 0 when never
  std::string code;        // the pairing code of a waiting phone, else ""
  std::string address;     // dotted address it is (or was last) at
};

// "known", "waiting", "connected".
const char *phone_state_name(PhoneState state);

// One controller of the device table as the tray shows it.
struct ControllerEntry {
  int number = 0;
  std::string name;
  std::string device_id;
};

struct WindowCommand {
  int id = 0;
  int64_t param = 0;
  std::string text;    // 116: the device name; 1032: the address list
  std::string device;  // 116 and 1: the address-and-port key of the device the prompt is for
  std::vector<PhoneEntry> phones;  // 1034
};

struct QueuedCommand {
  std::string command;   // at most 32 characters are acted on
  std::string argument;  // at most 64 characters are acted on
  std::string payload;
};

// Notices that may wait unshown; past it the oldest goes.
inline constexpr size_t kNoticeQueueLimit = 32;

struct Notification {
  std::string title;  // "Corvane"
  std::string text;
  std::string tag;       // "LOCAL:initialconnect", "disconnect" or ""
  std::string argument;  // the tag's argument, a device identifier
};

// What a queued request is for: when the queue is full, reports go first, then
// saves; requests whose answer the desktop needs are never dropped.
enum class HttpRequestKind : uint8_t {
  report,  // an analytics event
  save,    // a game's score or achievement
  reply,   // the game directory, directory registration, binding profiles
};

// One HTTP request for the worker: method, reply flag, command, argument, address.
struct HttpRequest {
  std::string method;
  bool want_reply = false;
  std::string command;
  std::string argument;
  std::string url;
  HttpRequestKind kind = HttpRequestKind::reply;
};

enum ShellFlags : uint8_t {
  SHELL_NOTIFICATION_PENDING = 0x01,
  SHELL_TUTORIAL_PENDING = 0x02,
  SHELL_HELP_REMINDER_PENDING = 0x04,
  SHELL_HELP_REMINDER_ARMED = 0x08,
};

class DesktopState {
 public:
  DesktopState();
  DesktopState(const DesktopState &) = delete;
  DesktopState &operator=(const DesktopState &) = delete;

  // Command queue (any thread → network thread).
  void command_push(std::string command, std::string argument, std::string payload);
  std::optional<QueuedCommand> command_front() const;
  void command_pop();
  size_t command_count() const;

  // Main-window commands (network thread → main thread). The front end waits on
  // window_wake_fd() and drains with window_take().
  void window_post(WindowCommand command);
  std::vector<WindowCommand> window_take();
  int window_wake_fd() const { return wake_read_.get(); }
  bool window_exists() const;
  void set_window_exists(bool exists);
  // Whether a pairing prompt is shown; only the front end that shows it sets it.
  bool pairing_dialog_open() const;
  void set_pairing_dialog_open(bool open);

  // Notices wait in order, each shown once: set_notification queues one (false when
  // it repeats the one queued last, which then stands for both), notification_take
  // makes the oldest waiting one current and returns it. notification_current() is
  // the notice shown last (what a balloon click is about); notification() the one
  // raised last, shown or not.
  bool set_notification(Notification n);
  std::optional<Notification> notification_take();
  Notification notification_current() const;
  Notification notification() const;
  size_t notifications_waiting() const;
  uint8_t shell_flags() const;
  void set_shell_flags(uint8_t set, uint8_t clear = 0);

  // HTTP request queue (any thread → HTTP worker).
  std::mutex http_mutex;
  std::deque<HttpRequest> http_queue;

  // Shutdown request flag consumed by the half-second timer.
  void request_drop_first();
  bool take_drop_first_request();

 private:
  mutable std::mutex command_mutex_;
  std::deque<QueuedCommand> commands_;

  mutable std::mutex window_mutex_;
  std::vector<WindowCommand> window_commands_;
  bool window_exists_ = false;
  bool pairing_dialog_open_ = false;
  Notification notification_;  // current
  Notification latest_;
  std::deque<Notification> notices_;
  uint8_t shell_flags_ = 0;
  bool drop_first_ = false;
  Fd wake_read_, wake_write_;
};

// Any thread: queue a command for the network thread. 0, or -1 without a state.
int command_post(Service *service, const std::string &command, const std::string &argument,
                 const std::string &payload);

// Any thread: store the notification and post command 119 (or mark it pending when
// the main window does not exist yet).
void notify(Service *service, const std::string &text, const std::string &tag,
            const std::string &argument = "");

// First-run notice: notify, then flag the tutorial and the help reminder.
void first_run_notice(Service *service);

// Post command 1 for the pairing prompt of the device with this address-and-port
// key; the front end closes its prompt only when it shows that device's code.
void close_pairing_dialog(Service *service, const std::string &device_key);

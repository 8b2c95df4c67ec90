// The phones the desktop shows a person: every phone it knows, the ones waiting
// for their pairing code and the connected ones, as plain records. The windows
// read this list and send what the user chose through PhoneActions. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/desktop_state.h"

struct Service;

enum class PhoneState : uint8_t {
  known,      // paired before, not connected now
  waiting,    // asked to pair, waiting for its code or the user's answer
  connected,  // paired and connected, with a player number
};

struct PhoneEntry {
  std::string device_id;  // the operations' handle (a waiting phone's address-and-port key today)
  std::string name;
  int player = 0;          // the controller number while connected
  std::string transport;   // "stream", "datagram", "browser"; empty when not known
  PhoneState state = PhoneState::known;
  int64_t last_seen = 0;   // seconds since the epoch; 0 when not known
  std::string code;        // the four digits a waiting phone must enter
  std::string address;     // where the phone came from
};

// What the user can do to a phone. The windows call only this.
class PhoneActions {
 public:
  virtual ~PhoneActions() = default;
  virtual void phone_allow(const std::string &device_id) = 0;
  virtual void phone_deny(const std::string &device_id) = 0;
  virtual void phone_disconnect(const std::string &device_id) = 0;
  virtual void phone_forget(const std::string &device_id) = 0;
};

// The actions as commands for the network thread: ("disconnect", ID, "1") as the
// menu's items send it, ("pairing", "allow" or "deny", ID) and ("forget", ID, "").
class CommandPhoneActions : public PhoneActions {
 public:
  explicit CommandPhoneActions(Service *service) : service_(service) {}
  void phone_allow(const std::string &device_id) override;
  void phone_deny(const std::string &device_id) override;
  void phone_disconnect(const std::string &device_id) override;
  void phone_forget(const std::string &device_id) override;

 private:
  Service *service_;
};

class PhoneBook {
 public:
  const std::vector<PhoneEntry> &phones() const { return phones_; }
  const PhoneEntry *phone_find(const std::string &device_id) const;
  // The phones in one state; connected ones in player order.
  std::vector<PhoneEntry> phones_in(PhoneState state) const;
  // The connected phones as the tray's controller list (tooltip, menu).
  std::vector<ControllerEntry> connected_controllers() const;

  // Replaces the whole list (a snapshot from the link) and tells the watchers.
  void phones_replace(std::vector<PhoneEntry> phones);

  // What the window commands tell the shell today. A code for a phone makes it the
  // only waiting one: the link keeps one code at a time.
  void book_pairing_code(const std::string &key, const std::string &name, int64_t code, int64_t now);
  void book_pairing_closed(const std::string &key);
  // The device table after a connect or disconnect. c.device is the phone that
  // changed; a listed record that is a waiting phone (same name) is not counted.
  void book_controllers(const WindowCommand &c, int64_t now);

  // Watchers are told after every change; the id removes one again.
  int book_watch(std::function<void()> fn);
  void book_unwatch(int id);

 private:
  void changed();
  std::vector<PhoneEntry> phones_;
  std::map<int, std::function<void()>> watchers_;
  int next_watch_ = 1;
};

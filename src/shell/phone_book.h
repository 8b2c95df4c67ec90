// The phones the desktop shows a person: every phone it knows, the ones waiting
// for their pairing code and the connected ones, as the link's snapshots list them
// (WINDOW_PHONES_CHANGED). The windows read this list and send what the user chose
// through PhoneActions. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/desktop_state.h"

struct Service;

// What the user can do to a phone, by the device id the snapshot lists it with.
// The windows call only this.
class PhoneActions {
 public:
  virtual ~PhoneActions() = default;
  virtual void phone_allow(const std::string &device_id) = 0;
  virtual void phone_deny(const std::string &device_id) = 0;
  virtual void phone_disconnect(const std::string &device_id) = 0;
  virtual void phone_forget(const std::string &device_id) = 0;
};

// The actions as the link's commands for the network thread: ("phone-allow", ID),
// ("phone-deny", ID), ("phone-disconnect", ID) and ("phone-forget", ID), where ID
// is the device id.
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
  // The phones in one state; connected ones in player order. A device id listed
  // twice in one state (the same phone on two connections) counts once, as the
  // record listed last.
  std::vector<PhoneEntry> phones_in(PhoneState state) const;
  // The connected phones as the tray's controller list (tooltip, menu).
  std::vector<ControllerEntry> connected_controllers() const;
  // Waiting phones that must prove a code: the ones a pairing window asks about.
  std::vector<PhoneEntry> pairing_requests() const;

  // Replaces the whole list (a snapshot from the link) and tells the watchers.
  void phones_replace(std::vector<PhoneEntry> phones);

  // Watchers are told after every change; the id removes one again.
  int book_watch(std::function<void()> fn);
  void book_unwatch(int id);

 private:
  void changed();
  std::vector<PhoneEntry> phones_;
  std::map<int, std::function<void()>> watchers_;
  int next_watch_ = 1;
};

#include "shell/phone_book.h"

#include <algorithm>

#include "shell/pairing_prompt.h"
#include "shell/tray_model.h"

void CommandPhoneActions::phone_allow(const std::string &device_id) {
  command_post(service_, "pairing", "allow", device_id);
}

void CommandPhoneActions::phone_deny(const std::string &device_id) {
  command_post(service_, "pairing", "deny", device_id);
}

void CommandPhoneActions::phone_disconnect(const std::string &device_id) {
  command_post(service_, "disconnect", device_id, "1");
}

void CommandPhoneActions::phone_forget(const std::string &device_id) {
  command_post(service_, "forget", device_id, "");
}

const PhoneEntry *PhoneBook::phone_find(const std::string &device_id) const {
  for (const PhoneEntry &p : phones_)
    if (p.device_id == device_id) return &p;
  return nullptr;
}

std::vector<PhoneEntry> PhoneBook::phones_in(PhoneState state) const {
  std::vector<PhoneEntry> out;
  for (const PhoneEntry &p : phones_)
    if (p.state == state) out.push_back(p);
  if (state == PhoneState::connected)
    std::stable_sort(out.begin(), out.end(),
                     [](const PhoneEntry &a, const PhoneEntry &b) { return a.player < b.player; });
  return out;
}

std::vector<ControllerEntry> PhoneBook::connected_controllers() const {
  std::vector<ControllerEntry> out;
  for (const PhoneEntry &p : phones_in(PhoneState::connected))
    out.push_back({p.player, p.name, p.device_id});
  return out;
}

void PhoneBook::phones_replace(std::vector<PhoneEntry> phones) {
  phones_ = std::move(phones);
  changed();
}

void PhoneBook::book_pairing_code(const std::string &key, const std::string &name, int64_t code,
                                  int64_t now) {
  std::erase_if(phones_, [](const PhoneEntry &p) { return p.state == PhoneState::waiting; });
  PhoneEntry e;
  e.device_id = key;
  e.name = name;
  e.state = PhoneState::waiting;
  e.last_seen = now;
  e.code = pairing_code_text(code);
  // The key is "address:port"; the address is what a person recognises.
  e.address = key.substr(0, key.rfind(':'));
  phones_.push_back(std::move(e));
  changed();
}

void PhoneBook::book_pairing_closed(const std::string &key) {
  size_t before = phones_.size();
  std::erase_if(phones_, [&](const PhoneEntry &p) {
    return p.state == PhoneState::waiting && p.device_id == key;
  });
  if (phones_.size() != before) changed();
}

void PhoneBook::book_controllers(const WindowCommand &c, int64_t now) {
  // The phone that just paired is no longer waiting.
  if (c.id == WINDOW_CONTROLLER_CONNECTED)
    std::erase_if(phones_, [&](const PhoneEntry &p) {
      return p.state == PhoneState::waiting && p.device_id == c.device;
    });
  auto waiting_named = [&](const std::string &name) {
    return std::any_of(phones_.begin(), phones_.end(), [&](const PhoneEntry &p) {
      return p.state == PhoneState::waiting && p.name == name;
    });
  };
  std::vector<ControllerEntry> listed;
  for (const ControllerEntry &e : controllers_in_order(c.controllers)) {
    // The device table also holds phones still waiting for their code.
    if (c.id == WINDOW_CONTROLLER_CONNECTED && e.name == c.text) {
      listed.push_back(e);
      continue;
    }
    if (!waiting_named(e.name)) listed.push_back(e);
  }
  // Connected ones that are no longer listed have left: known from now on.
  for (PhoneEntry &p : phones_) {
    if (p.state != PhoneState::connected) continue;
    bool still = std::any_of(listed.begin(), listed.end(),
                             [&](const ControllerEntry &e) { return e.device_id == p.device_id; });
    if (!still) {
      p.state = PhoneState::known;
      p.player = 0;
      p.last_seen = now;
    }
  }
  for (const ControllerEntry &e : listed) {
    auto it = std::find_if(phones_.begin(), phones_.end(), [&](const PhoneEntry &p) {
      return p.state != PhoneState::waiting && p.device_id == e.device_id;
    });
    if (it == phones_.end()) {
      phones_.push_back({});
      it = phones_.end() - 1;
      it->device_id = e.device_id;
    }
    it->name = e.name;
    it->player = e.number;
    it->state = PhoneState::connected;
    it->last_seen = now;
  }
  changed();
}

int PhoneBook::book_watch(std::function<void()> fn) {
  int id = next_watch_++;
  watchers_[id] = std::move(fn);
  return id;
}

void PhoneBook::book_unwatch(int id) { watchers_.erase(id); }

void PhoneBook::changed() {
  // A watcher may close a window that unwatches: walk a copy of the ids.
  std::vector<int> ids;
  for (auto &[id, fn] : watchers_) ids.push_back(id);
  for (int id : ids)
    if (auto it = watchers_.find(id); it != watchers_.end()) it->second();
}

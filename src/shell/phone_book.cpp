#include "shell/phone_book.h"

#include <algorithm>

#include "link/phones.h"

void CommandPhoneActions::phone_allow(const std::string &device_id) {
  command_post(service_, phone_action_command(PhoneAction::Allow), device_id, "");
}

void CommandPhoneActions::phone_deny(const std::string &device_id) {
  command_post(service_, phone_action_command(PhoneAction::Deny), device_id, "");
}

void CommandPhoneActions::phone_disconnect(const std::string &device_id) {
  command_post(service_, phone_action_command(PhoneAction::Disconnect), device_id, "");
}

void CommandPhoneActions::phone_forget(const std::string &device_id) {
  command_post(service_, phone_action_command(PhoneAction::Forget), device_id, "");
}

const PhoneEntry *PhoneBook::phone_find(const std::string &device_id) const {
  // A connected record first: it is the one the user acts on.
  const PhoneEntry *found = nullptr;
  for (const PhoneEntry &p : phones_) {
    if (p.device_id != device_id) continue;
    if (p.state == PhoneState::Connected) return &p;
    found = &p;
  }
  return found;
}

std::vector<PhoneEntry> PhoneBook::phones_in(PhoneState state) const {
  std::vector<PhoneEntry> out;
  for (const PhoneEntry &p : phones_) {
    if (p.state != state) continue;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const PhoneEntry &o) { return o.device_id == p.device_id; });
    if (same != out.end()) *same = p;
    else out.push_back(p);
  }
  if (state == PhoneState::Connected)
    std::stable_sort(out.begin(), out.end(),
                     [](const PhoneEntry &a, const PhoneEntry &b) { return a.number < b.number; });
  return out;
}

std::vector<ControllerEntry> PhoneBook::connected_controllers() const {
  std::vector<ControllerEntry> out;
  for (const PhoneEntry &p : phones_in(PhoneState::Connected))
    out.push_back({p.number, p.name, p.device_id});
  return out;
}

std::vector<PhoneEntry> PhoneBook::pairing_requests() const {
  std::vector<PhoneEntry> out = phones_in(PhoneState::Waiting);
  // A phone without a code to show pairs on its own in a moment (a known phone, a
  // browser with its secret): nothing to ask the user.
  std::erase_if(out, [](const PhoneEntry &p) { return p.code.empty(); });
  return out;
}

void PhoneBook::phones_replace(std::vector<PhoneEntry> phones) {
  phones_ = std::move(phones);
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

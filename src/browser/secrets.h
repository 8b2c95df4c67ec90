// The long-term secrets of browser controllers, kept in the clients table: a browser
// that paired by its code once comes back by proving its secret instead.
#pragma once

#include <string>

#include "link/pairing.h"

struct Service;

// Length of a secret, drawn like nonces and session keys.
inline constexpr size_t kBrowserSecretLength = 64;

class BrowserSecrets final : public PairingSecrets {
 public:
  explicit BrowserSecrets(Service *service) : service_(service) {}
  // Browser controllers only: the WebSocket transport.
  bool applies(const DeviceConnection *device) const override;
  std::string kept(const DeviceConnection *device) override;
  // A new secret, stored first; "" without a database that took it.
  std::string issue(DeviceConnection *device) override;

 private:
  Service *service_;
};

/*
 * Gives the pairing side its browser-controller secrets, stored per device id in the database.
 * kept reads the stored secret, and issue draws a fresh one, stores it and hands it out only when
 * reading it back matches.
 */
#include "browser/secrets.h"

#include "protocol/helpers.h"
#include "core/service.h"
#include "link/device.h"
#include "store/database.h"

bool BrowserSecrets::applies(const DeviceConnection *device) const {
  return device && device->transport && device->transport->kind() == TransportKind::WebSocket;
}

std::string BrowserSecrets::kept(const DeviceConnection *device) {
  if (!device || device->device_id.empty() || !service_->database) return "";
  return service_->database->client_secret(device->device_id);
}

std::string BrowserSecrets::issue(DeviceConnection *device) {
  // A missing device or id, or no open database, gives "", the same value a store that did not
  // take returns.
  if (!device || device->device_id.empty() || !service_->database || !service_->database->is_open())
    return "";
  std::string secret = random_text(kBrowserSecretLength, kNonceAlphabet);
  service_->database->client_set_secret(device->device_id, secret);
  // Handing over a secret we did not keep would lock the browser out next time.
  return service_->database->client_secret(device->device_id) == secret ? secret : "";
}

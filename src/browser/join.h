// Where a phone's browser finds the controller page: http://ADDRESS:PORT/ for each
// address of this computer, and the QR code a phone's camera reads it from.
#pragma once

#include <string>
#include <vector>

// IPv4 addresses of the interfaces that are up, in interface order. Loopback
// addresses only when include_loopback is set (the origin check needs them; a
// phone cannot use them).
std::vector<std::string> join_addresses_scan(bool include_loopback);

// The join addresses for a list of interface addresses (from the scan above, or the
// address tracking of discovery): one "http://ADDRESS:PORT/" each, duplicates and
// empty entries left out. With no address at all, the loopback one, so a person on
// this computer can still open the page.
std::vector<std::string> join_urls(const std::vector<std::string> &addresses, int port);

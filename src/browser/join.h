// Where a phone's browser finds the controller page: http://ADDRESS:PORT/ for each
// address of this computer, and the QR code a phone's camera reads it from. The
// addresses are the ones discovery tracks (interfaces up, with a carrier, not
// loopback), the same list the directory and the pairing window get.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The addresses of an address list as discovery hands it over ("," between them),
// empty entries left out.
std::vector<std::string> join_addresses_parse(std::string_view list);

// The join addresses for a list of interface addresses: one "http://ADDRESS:PORT/"
// each, duplicates and empty entries left out. With no address at all, the loopback
// one, so a person on this computer can still open the page.
std::vector<std::string> join_urls(const std::vector<std::string> &addresses, int port);

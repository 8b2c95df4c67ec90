// corvane-phone --udp: the phone speaks the datagram protocol "V3" (text lines over
// UDP) instead of the stream transport.
#pragma once

#include <string>
#include <vector>

#include "command.h"
#include "options.h"

// The datagram texts of a command line's message, without the header the phone adds
// ("PAD +a" gives "PAD a pressed"; a PAD with several tokens gives one text each).
// False with a reason when the message has no datagram form (TOU, MOT, DLG, ...).
bool udp_command_texts(const PhoneCommand &command, std::vector<std::string> &texts,
                       std::string &why);

// Checks the options that make no sense over datagrams; false with a reason.
bool udp_options_check(const PhoneOptions &options, std::string &why);

// Runs the whole session over UDP: greeting, pairing, the commands, BYE. Returns the
// exit status of corvane-phone.
int udp_phone_run(const PhoneOptions &options);

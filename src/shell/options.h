// Command-line options of corvane-desktop, each with an environment variable.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

struct Options {
  Settings settings;
  bool help = false;
  bool version = false;       // --version: print it and exit
  bool install = false;       // create the registry key, as an installer would
  std::string check_profile;  // --check-profile FILE
  // A command for the running desktop: "phones", "allow", "deny", "disconnect" or
  // "forget" (with control_device), or "" to run the desktop.
  std::string control;
  std::string control_device;
};

// Parses argv over the environment (options win). On error returns false with a
// message in *error.
bool options_parse(int argc, char **argv, Options *options, std::string *error);
// The --help text.
std::string options_help();
// Default folders: the data directory is the executable's folder when writable and
// not installed (see shell/install_layout.h), else $XDG_DATA_HOME/corvane; the
// configuration directory $XDG_CONFIG_HOME/corvane.
std::string default_data_dir();
std::string default_config_dir();

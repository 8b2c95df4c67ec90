// Run-time settings of the desktop. There is no configuration file: every setting is
// a command-line option with an environment-variable equivalent (see shell/options).
#pragma once

#include <string>
#include <vector>

struct Settings {
  bool headless = false;
  std::string data_dir;    // the database "info" and the "cache." files
  std::string config_dir;  // the registry stand-in files

  // Pairing: false = a new device proves the code shown on the desktop;
  // true = every device pairs by the timer without a code.
  bool pairing_auto = false;
  // Seconds a phone's pairing request waits for its code or for the user.
  double pairing_limit = 120.0;

  // Vendor services. Defaults never resolve, so a fresh install sends nothing.
  std::string web_host = "www.corvane.invalid";
  std::string api_host = "api.corvane.invalid";
  std::string analytics_host = "analytics.corvane.invalid";
  std::string analytics_token;
  std::string ca_file;
  bool insecure_tls = false;

  // "" = start programs for real; "record:FILE" = append each launch to FILE.
  std::string launch;
  // "" = choose at start-up; "x11", "uinput", "record:FILE" or "none".
  std::string input;
  // "" = the companion's HID device, else uinput pads, else none; "hid", "uinput",
  // "record:FILE" or "none".
  std::string gamepad;
  // Stands for "/" when looking for the gamepad devices (root/sys, root/dev).
  std::string gamepad_root = "/";

  // Multicast DNS: "" or "auto" (avahi-daemon when reachable, else the built-in
  // responder), "builtin", "avahi" or "off".
  std::string mdns;

  // "Corvane Desktop/Windows ..." built by the front end before the service starts.
  std::string user_agent;

  // Fixed ports, kept here so in-process tests can move them off the real ones.
  int stream_port = 30001;
  int datagram_port = 30001;
  int game_api_port = 30003;
  int broadcast_port = 30002;

  // The browser controller's web server (its page, the controller socket and the
  // game API socket for pages on this computer).
  bool web_controller = true;
  int web_controller_port = 30004;
  // Origins ("http://localhost:8000") whose pages may open the game API socket.
  std::vector<std::string> game_origins;
};

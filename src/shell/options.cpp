/*
 * Builds the program's Options from environment variables and command-line arguments using one
 * table. Each entry names an option, its variable and its argument, plus a function that checks
 * and stores the value. options_parse applies every set variable first, then each argument in
 * order, so a later value overwrites an earlier one, except for --game-origin, which accumulates
 * from both. Default folders are filled in last. options_help walks the same table, so the help
 * lists exactly the options parsing accepts.
 */
#include "shell/options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/log.h"
#include "shell/install_layout.h"

namespace {

struct OptionInfo {
  const char *name;  // without the leading "--"
  // The environment variable read before the arguments, or nullptr for options given only on the
  // command line.
  const char *env;
  // A flag never takes the next argument; it gets an empty value unless written as --name=VALUE.
  const char *argument;  // nullptr for a flag
  const char *help;
  // Returns false with the error set for a value it rejects; options_parse then stops.
  std::function<bool(Options &, const std::string &, std::string *)> apply;
};

// An empty value counts as set, so a bare --headless turns headless mode on, while an environment
// value such as 0 or no turns it off.
bool flag_value(const std::string &v) { return v.empty() || v == "1" || v == "yes" || v == "true"; }

// A function-local static, built once on first use and shared by parsing and help.
const std::vector<OptionInfo> &options_table() {
  static const std::vector<OptionInfo> kOptions = {
      {"headless", "CORVANE_HEADLESS", nullptr, "run without a tray: notifications and pairing codes are log lines",
       [](Options &o, const std::string &v, std::string *) { o.settings.headless = flag_value(v); return true; }},
      {"data-dir", "CORVANE_DATA_DIR", "DIR", "folder of the database \"info\" and the cached bindings",
       [](Options &o, const std::string &v, std::string *) { o.settings.data_dir = v; return true; }},
      {"config-dir", "CORVANE_CONFIG_DIR", "DIR", "folder of the registry files",
       [](Options &o, const std::string &v, std::string *) { o.settings.config_dir = v; return true; }},
      {"pairing", "CORVANE_PAIRING", "auto|code",
       "code (default): a new phone must enter the code shown here; auto: every phone pairs without a code",
       [](Options &o, const std::string &v, std::string *e) {
         if (v == "auto") o.settings.pairing_auto = true;
         else if (v == "code") o.settings.pairing_auto = false;
         else { *e = "--pairing takes auto or code"; return false; }
         return true;
       }},
      {"pairing-limit", "CORVANE_PAIRING_LIMIT", "SECONDS",
       "how long a new phone's pairing request waits for its code or for the user (default 120)",
       [](Options &o, const std::string &v, std::string *e) {
         char *end = nullptr;
         // strtod accepts fractions and exponents, so 1.5 and 1e3 pass. The negated range test
         // also rejects NaN, and end must reach the terminator so trailing text fails.
         double seconds = strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !(seconds >= 1 && seconds <= 3600)) {
           *e = "--pairing-limit takes a number of seconds from 1 to 3600";
           return false;
         }
         o.settings.pairing_limit = seconds;
         return true;
       }},
      {"input", "CORVANE_INPUT", "x11|uinput|record:FILE|none",
       "where injected keys and pointer moves go (default: X11 with a display, else uinput)",
       [](Options &o, const std::string &v, std::string *e) {
         // "record:" needs a file name after it: size > 7 rejects a bare "record:".
         if (v == "x11" || v == "uinput" || v == "none" || (v.rfind("record:", 0) == 0 && v.size() > 7)) {
           o.settings.input = v;
           return true;
         }
         *e = "--input takes x11, uinput, record:FILE or none";
         return false;
       }},
      {"gamepad", "CORVANE_GAMEPAD", "hid|uinput|record:FILE|none",
       "where virtual gamepad reports go (default: the companion's HID device, else uinput pads)",
       [](Options &o, const std::string &v, std::string *e) {
         if (v == "hid" || v == "uinput" || v == "none" || (v.rfind("record:", 0) == 0 && v.size() > 7)) {
           o.settings.gamepad = v;
           return true;
         }
         *e = "--gamepad takes hid, uinput, record:FILE or none";
         return false;
       }},
      {"gamepad-root", "CORVANE_GAMEPAD_ROOT", "DIR", "look for the gamepad devices under DIR/sys and DIR/dev (tests)",
       [](Options &o, const std::string &v, std::string *) { o.settings.gamepad_root = v; return true; }},
      {"web-host", "CORVANE_WEB_HOST", "HOST[:PORT]", "vendor web host: game-opening, home and help pages",
       [](Options &o, const std::string &v, std::string *) { o.settings.web_host = v; return true; }},
      {"api-host", "CORVANE_API_HOST", "HOST[:PORT]", "vendor API host: game directory and directory registration",
       [](Options &o, const std::string &v, std::string *) { o.settings.api_host = v; return true; }},
      {"analytics-host", "CORVANE_ANALYTICS_HOST", "HOST[:PORT]", "analytics host",
       [](Options &o, const std::string &v, std::string *) { o.settings.analytics_host = v; return true; }},
      {"analytics-token", "CORVANE_ANALYTICS_TOKEN", "TOKEN", "analytics token",
       [](Options &o, const std::string &v, std::string *) { o.settings.analytics_token = v; return true; }},
      {"ca-file", "CORVANE_CA_FILE", "FILE", "trust this CA certificate too for HTTPS",
       [](Options &o, const std::string &v, std::string *) { o.settings.ca_file = v; return true; }},
      {"insecure-tls", "CORVANE_INSECURE_TLS", nullptr, "do not verify HTTPS certificates (unsafe)",
       [](Options &o, const std::string &v, std::string *) { o.settings.insecure_tls = flag_value(v); return true; }},
      {"launch", "CORVANE_LAUNCH", "record:FILE", "write each game launch to FILE instead of starting it",
       [](Options &o, const std::string &v, std::string *e) {
         // Only recording is accepted for launches.
         if (v.rfind("record:", 0) == 0 && v.size() > 7) { o.settings.launch = v; return true; }
         *e = "--launch takes record:FILE";
         return false;
       }},
      {"log-level", "CORVANE_LOG_LEVEL", "error|info|debug",
       "diagnostics on standard error: info (default), or debug to see every message the link drops and why",
       [](Options &, const std::string &v, std::string *e) {
         // Sets the process-wide log level at once rather than storing it in Options.
         if (v == "error") log_set_level(LogLevel::Error);
         else if (v == "info") log_set_level(LogLevel::Info);
         else if (v == "debug") log_set_level(LogLevel::Debug);
         else { *e = "--log-level takes error, info or debug"; return false; }
         return true;
       }},
      {"web-controller", "CORVANE_WEB_CONTROLLER", "on|off",
       "on (default): phones may play from their web browser at http://ADDRESS:30004/; off: no web server",
       [](Options &o, const std::string &v, std::string *e) {
         if (v == "on") o.settings.web_controller = true;
         else if (v == "off") o.settings.web_controller = false;
         else { *e = "--web-controller takes on or off"; return false; }
         return true;
       }},
      {"web-controller-port", "CORVANE_WEB_CONTROLLER_PORT", "PORT", "TCP port of the browser controller (default 30004)",
       [](Options &o, const std::string &v, std::string *e) {
         char *end = nullptr;
         // Base 10 with end checked, so 0x50 or 80a fails; the bounds keep the cast to int exact.
         long port = strtol(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0' || port < 1 || port > 65535) {
           *e = "--web-controller-port takes a port number";
           return false;
         }
         o.settings.web_controller_port = static_cast<int>(port);
         return true;
       }},
      {"game-origin", "CORVANE_GAME_ORIGINS", "ORIGIN",
       "let pages of this origin (http://localhost:8000) use the game API at ws://127.0.0.1:30004/game; "
       "repeatable (the variable takes a space-separated list)",
       [](Options &o, const std::string &v, std::string *e) {
         size_t start = 0;
         bool any = false;
         // Splits on single spaces and skips empty pieces, so "a  b" gives two origins, while an
         // empty value or only spaces adds none and fails. Each call appends, so origins from the
         // variable and from repeated options add up.
         while (start <= v.size()) {
           size_t end = v.find(' ', start);
           if (end == std::string::npos) end = v.size();
           if (end > start) {
             o.settings.game_origins.push_back(v.substr(start, end - start));
             any = true;
           }
           start = end + 1;
         }
         if (!any) { *e = "--game-origin takes an origin such as http://localhost:8000"; return false; }
         return true;
       }},
      {"mdns", "CORVANE_MDNS", "auto|builtin|avahi|off",
       "multicast DNS: through avahi-daemon when it runs, else the built-in responder (auto, the default); "
       "or force one; off publishes nothing",
       [](Options &o, const std::string &v, std::string *e) {
         if (v == "auto" || v == "builtin" || v == "avahi" || v == "off") {
           o.settings.mdns = v;
           return true;
         }
         *e = "--mdns takes auto, builtin, avahi or off";
         return false;
       }},
      {"check-profile", nullptr, "FILE", "check a game binding profile and print what would be applied",
       [](Options &o, const std::string &v, std::string *) { o.check_profile = v; return true; }},
      {"phones", nullptr, nullptr,
       "list the running desktop's phones: name, device id, player, state (known, waiting, connected), "
       "last seen, and the code of a waiting one; tab-separated",
       [](Options &o, const std::string &, std::string *) { o.control = "phones"; return true; }},
      {"allow", nullptr, "DEVICE", "let the waiting phone DEVICE (device id or name, as --phones lists it) pair "
       "without its code",
       [](Options &o, const std::string &v, std::string *) { o.control = "allow"; o.control_device = v; return true; }},
      {"deny", nullptr, "DEVICE", "refuse the waiting phone DEVICE",
       [](Options &o, const std::string &v, std::string *) { o.control = "deny"; o.control_device = v; return true; }},
      {"disconnect", nullptr, "DEVICE", "disconnect the phone DEVICE",
       [](Options &o, const std::string &v, std::string *) { o.control = "disconnect"; o.control_device = v; return true; }},
      {"forget", nullptr, "DEVICE", "forget the phone DEVICE: it must pair with a code again (works without "
       "a running desktop too)",
       [](Options &o, const std::string &v, std::string *) { o.control = "forget"; o.control_device = v; return true; }},
      {"install", nullptr, nullptr, "create the desktop's registry key (done once by the set-up) and exit",
       [](Options &o, const std::string &, std::string *) { o.install = true; return true; }},
      {"version", nullptr, nullptr, "print the version and exit",
       [](Options &o, const std::string &, std::string *) { o.version = true; return true; }},
      {"help", nullptr, nullptr, "show this help",
       [](Options &o, const std::string &, std::string *) { o.help = true; return true; }},
  };
  return kOptions;
}

std::string home_dir() {
  const char *home = getenv("HOME");
  // An unset or empty HOME falls back to /tmp.
  return home && *home ? home : "/tmp";
}

// An unset or empty variable gives HOME plus the fallback: with XDG_DATA_HOME unset and
// HOME=/home/u, this gives /home/u/.local/share.
std::string xdg_dir(const char *variable, const char *fallback) {
  const char *v = getenv(variable);
  if (v && *v) return v;
  return home_dir() + "/" + fallback;
}

}  // namespace

std::string default_data_dir() {
  // An installed program never writes beside itself, writable prefix or not.
  if (install_layout().kind == InstallKind::Installed) return xdg_dir("XDG_DATA_HOME", ".local/share") + "/corvane";
  // A build-tree program keeps data in its own folder only when that folder is writable. If the
  // executable's path cannot be read or the folder is read-only, the XDG data folder is used.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path folder = exe.parent_path();
    if (access(folder.c_str(), W_OK) == 0) return folder.string();
  }
  return xdg_dir("XDG_DATA_HOME", ".local/share") + "/corvane";
}

// Configuration never lives beside the program, whatever the install kind.
std::string default_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config") + "/corvane"; }

bool options_parse(int argc, char **argv, Options *options, std::string *error) {
  // Variables come first, so arguments parsed afterwards override them.
  for (const OptionInfo &option : options_table()) {
    if (!option.env) continue;
    const char *value = getenv(option.env);
    // An invalid variable fails the parse just as an invalid argument does, with the option's own
    // message.
    if (value && !option.apply(*options, value, error)) return false;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every argument must be an option; a bare word is an error.
    if (arg.rfind("--", 0) != 0) {
      *error = "unexpected argument: " + arg;
      return false;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    // --name=VALUE splits at the first '=', so --game-origin=a=b keeps a=b as the value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const OptionInfo *found = nullptr;
    for (const OptionInfo &option : options_table())
      if (name == option.name) found = &option;
    if (!found) {
      *error = "unknown option: --" + name;
      return false;
    }
    // The next argument is taken as the value whatever it looks like: --data-dir --help makes
    // --help the folder.
    if (found->argument && !has_value) {
      if (i + 1 >= argc) {
        *error = "--" + name + " needs " + found->argument;
        return false;
      }
      // ++i consumes the value so the loop does not read it as an option.
      value = argv[++i];
    }
    if (!found->apply(*options, value, error)) return false;
  }
  // Defaults fill only empty folders, so an explicit --data-dir= with nothing after it also gets
  // the default.
  if (options->settings.data_dir.empty()) options->settings.data_dir = default_data_dir();
  if (options->settings.config_dir.empty()) options->settings.config_dir = default_config_dir();
  return true;
}

// Each option becomes two lines: "  --data-dir DIR", then its help indented six spaces, followed
// by "[env VARIABLE]" when it has one.
std::string options_help() {
  std::string text =
      "Usage: corvane-desktop [OPTIONS]\n"
      "Turns phones on the local network into game controllers for this computer.\n\n";
  for (const OptionInfo &option : options_table()) {
    std::string left = std::string("  --") + option.name;
    if (option.argument) left += std::string(" ") + option.argument;
    text += left + "\n      " + option.help;
    if (option.env) text += std::string(" [env ") + option.env + "]";
    text += "\n";
  }
  return text;
}

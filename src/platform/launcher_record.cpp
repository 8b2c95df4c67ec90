// The recording launcher: every launch kept in memory and appended to a file as one
// JSON line, so tests can see what would have been started.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "platform/launcher.h"

namespace {

std::string json_quote(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

void RecordingLauncher::append(const LaunchRecord &record) {
  // One lock covers both the list and the file, so lines from the tray's main thread and the
  // network thread never interleave.
  std::lock_guard<std::mutex> lock(mutex_);
  records.push_back(record);
  if (file_.empty()) return;
  std::string line = "{\"action\":" + json_quote(record.action);
  if (record.action == "spawn") {
    line += ",\"argv\":[";
    for (size_t i = 0; i < record.argv.size(); ++i) {
      if (i) line += ',';
      line += json_quote(record.argv[i]);
    }
    line += "],\"cwd\":" + json_quote(record.working_dir);
  } else {
    line += ",\"address\":" + json_quote(record.address);
  }
  line += "}\n";
  // The file is opened per line in append mode; when it cannot be opened the line is lost, but the
  // in-memory record stays.
  if (FILE *f = std::fopen(file_.c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

bool RecordingLauncher::spawn(const std::vector<std::string> &argv, const std::string &working_dir) {
  if (argv.empty()) return false;
  struct stat info {};
  if (stat(argv[0].c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(argv[0].c_str(), X_OK) != 0)
    return false;
  // The working folder must already exist as a folder, or the launch counts as failed and nothing
  // is recorded.
  if (!working_dir.empty() && (stat(working_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
    return false;
  append(LaunchRecord{"spawn", argv, working_dir, ""});
  return true;
}

bool RecordingLauncher::open_address(const std::string &address) {
  append(LaunchRecord{"open", {}, "", address});
  return true;
}

std::optional<bool> RecordingLauncher::scheme_handled(const std::string &scheme) {
  // The fixed set answers at once and never with nullopt; an invalid scheme is false even when it
  // is listed.
  if (use_fixed_schemes) return launcher_scheme_valid(scheme) && handled_schemes.count(scheme) > 0;
  return Launcher::scheme_handled(scheme);
}

// Which device's code the pairing prompt shows. Shared by both front ends: the
// prompt belongs to the device it shows, so a close for another phone leaves it,
// and a second new phone replaces it with its own code.
#pragma once

#include <cstdint>
#include <string>

enum class PromptAction { None, Show, Close };

class PairingPrompt {
 public:
  // A code for a device (command 116): always shown, replacing any other.
  PromptAction prompt_code(const std::string &device, int64_t code, const std::string &name);
  // A close for a device (command 1): Close only when the prompt shows that device.
  PromptAction prompt_close(const std::string &device);
  // The user closed the prompt.
  void prompt_dismissed();

  bool open() const { return open_; }
  const std::string &device() const { return device_; }
  int64_t code() const { return code_; }
  const std::string &name() const { return name_; }

 private:
  bool open_ = false;
  std::string device_;
  int64_t code_ = 0;
  std::string name_;
};

// The four characters the prompt shows: "%04u" of the code as the network thread
// posts it (codes are drawn from four digits, so this is 0000..9999).
std::string pairing_code_text(int64_t code);

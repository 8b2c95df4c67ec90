/*
 * Keeps the single pairing prompt as plain state: prompt_code always takes it over for the newest
 * device, prompt_close and prompt_dismissed reset it, and pairing_code_text formats the code.
 */
#include "shell/pairing_prompt.h"

#include <cstdio>

PromptAction PairingPrompt::prompt_code(const std::string &device, int64_t code,
                                        const std::string &name) {
  open_ = true;
  device_ = device;
  code_ = code;
  name_ = name;
  return PromptAction::Show;
}

PromptAction PairingPrompt::prompt_close(const std::string &device) {
  if (!open_ || device != device_) return PromptAction::None;
  // The close goes through the same reset as the user's own dismissal, so both leave identical
  // empty state.
  prompt_dismissed();
  return PromptAction::Close;
}

void PairingPrompt::prompt_dismissed() {
  open_ = false;
  device_.clear();
  code_ = 0;
  name_.clear();
}

std::string pairing_code_text(int64_t code) {
  char text[24];
  snprintf(text, sizeof text, "%04u", static_cast<unsigned>(code));
  return text;
}

// Datagrams from phones: the line and word split must stay inside the line buffer,
// give words that split the same way again, and the signed form the desktop writes
// must verify under the rule phones' lines are checked by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/datagram_wire.h"
#include "protocol/phone_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  DatagramWords w;
  bool parsed = datagram_parse(bytes, w);
  if (!parsed) {
    if (w.count != 0) abort();
    return 0;
  }
  if (w.count == 0 || w.count > kDatagramWordLimit) abort();

  std::string joined;
  bool separators = false;
  for (size_t i = 0; i < w.count; ++i) {
    std::string_view word = w.word[i];
    if (word.empty()) abort();
    if (word.data() < w.text || word.data() + word.size() > w.text + kDatagramTextCapacity) abort();
    if (word.data()[word.size()] != '\0' || memchr(word.data(), '\0', word.size())) abort();
    if (word.find(' ') != std::string_view::npos) abort();
    if (i > 0 && word.find_first_of("\t\r\n") != std::string_view::npos) abort();
    if (word.find_first_of("\t\r\n") != std::string_view::npos) separators = true;
    if (i) joined += ' ';
    joined.append(word);
  }
  if (joined.size() > kDatagramTextCapacity) abort();

  // The message the gate would hand on: a kind always, fields an object.
  PhoneMessage message;
  if (phone_message_from_words(w, &message) != (w.count >= 4)) abort();
  if (w.count >= 4 && (!message.kind || !value_is_object(message.fields))) abort();

  // Joined by single spaces, the words read back the same.
  DatagramWords again;
  if (!datagram_parse(joined, again) || again.count != w.count) abort();
  for (size_t i = 0; i < w.count; ++i)
    if (again.word[i] != w.word[i]) abort();

  if (!separators) {
    std::string line = datagram_signed_form(joined, 1700000000, 7, "fuzz-key");
    if (line.size() < kDatagramTextCapacity) {
      DatagramWords sig;
      if (!datagram_parse(line, sig) || !datagram_signature_valid(sig, "fuzz-key")) abort();
    }
  }

  datagram_signature_valid(w, "");
  for (size_t i = 0; i < w.count; ++i) {
    if (datagram_name_decode(w.word[i]).size() > w.word[i].size()) abort();
    datagram_number(w.word[i]);
    datagram_integer(w.word[i]);
  }
  return 0;
}

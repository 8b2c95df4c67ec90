// The JSON transports' entry (a stream frame's payload, a WebSocket text frame): the
// handshake that fixes the protocol, the "detail" answer, then the gate.
#include "link/transport.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "core/service.h"
#include "link/device.h"
#include "link/gate.h"
#include "link/stream.h"
#include "protocol/envelope.h"
#include "value/json.h"

bool link_receive_message(DeviceConnection *device, std::string_view payload) {
  Service *service = device->service;
  // A NUL inside the payload ends the text.
  size_t length = strnlen(payload.data(), payload.size());
  if (device->link_state == LINK_PAIRED && device->protocol >= 4 && device->protocol <= 6) {
    // A paired controller's message as phones write it: the packet is read straight
    // from the frame, with no value for the envelope around it.
    thread_local std::string packet_text;
    std::string_view sig;
    if (envelope_read(std::string_view(payload.data(), length), &sig, packet_text)) {
      gate_json_envelope(device, sig, packet_text);
      return true;
    }
  }
  Value *root = nullptr;
  if (json_parse(payload.data(), length, &root) != 0 || !root) return false;
  ValueRef message(root);
  if (!value_is_object(root)) return false;

  if (device->protocol == -1) {
    const char *op_text = value_object_text(root, "op");
    Value *proto = value_object_get(root, "proto");
    if (!op_text) return false;
    if (proto && strcmp(op_text, "HELLO") == 0) {
      const char *p = value_string_chars(proto);
      device->protocol = p ? static_cast<int32_t>(strtol(p, nullptr, 10)) : 0;
      if (device->protocol < 0) device->protocol = 0;
    } else if (strcmp(op_text, "detail") == 0) {
      ValueRef answer(stream_detail_answer(service));
      if (device->transport) device->transport->send(json_encode_string(answer.get()));
      return false;  // answered once, then closed
    } else {
      return false;
    }
  }
  if (device->protocol >= 4 && device->protocol <= 6) gate_json(device, root);
  return true;
}

// The gate's table: which message kinds pass in which link state on which protocol.
#include <gtest/gtest.h>

#include "link/device.h"
#include "link/gate.h"

namespace {

struct AdmitCase {
  const char *op;
  int32_t state;
  int32_t protocol;
  GateDrop expected;
};

TEST(Gate, AdmitsByKindLinkStateAndProtocol) {
  const AdmitCase cases[] = {
      // Before pairing only the greeting and pairing messages pass, on every protocol.
      {"HELLO", LINK_NEW, 6, GateDrop::None},
      {"HELLO", LINK_NEW, 3, GateDrop::None},
      {"CONNECT", LINK_GREETED, 4, GateDrop::None},
      {"BYE", LINK_GREETED, 3, GateDrop::None},
      {"OK", LINK_GREETED, 5, GateDrop::None},
      {"PAD", LINK_NEW, 6, GateDrop::NotPaired},
      {"PAD", LINK_GREETED, 6, GateDrop::NotPaired},
      {"PAD", LINK_GREETED, 3, GateDrop::NotPaired},
      {"MOU", LINK_GREETED, 4, GateDrop::NotPaired},
      {"KEY", LINK_GREETED, 5, GateDrop::NotPaired},
      {"PUSH", LINK_GREETED, 6, GateDrop::NotPaired},
      {"TOU", LINK_GREETED, 6, GateDrop::NotPaired},
      {"MOT", LINK_GREETED, 6, GateDrop::NotPaired},
      {"INFO", LINK_GREETED, 6, GateDrop::NotPaired},
      {"NOTIFY", LINK_GREETED, 5, GateDrop::NotPaired},
      // Paired: what the protocol has passes.
      {"PAD", LINK_PAIRED, 6, GateDrop::None},
      {"PAD", LINK_PAIRED, 3, GateDrop::None},
      {"MOU", LINK_PAIRED, 3, GateDrop::None},
      {"PUSH", LINK_PAIRED, 4, GateDrop::None},
      {"INFO", LINK_PAIRED, 5, GateDrop::None},
      {"TOU", LINK_PAIRED, 6, GateDrop::None},
      {"DLG", LINK_PAIRED, 6, GateDrop::None},
      // ... and what it has not is dropped even when paired.
      {"TOU", LINK_PAIRED, 5, GateDrop::NotForProtocol},
      {"DLG", LINK_PAIRED, 4, GateDrop::NotForProtocol},
      {"OPTION", LINK_PAIRED, 5, GateDrop::NotForProtocol},
      {"INFO", LINK_PAIRED, 4, GateDrop::NotForProtocol},
      {"MOT", LINK_PAIRED, 3, GateDrop::NotForProtocol},
      {"NOTIFY", LINK_PAIRED, 3, GateDrop::NotForProtocol},
      {"PAD", LINK_PAIRED, 7, GateDrop::NotForProtocol},
      {"PAD", LINK_NEW, -1, GateDrop::NotForProtocol},
      // The link state is checked first.
      {"PAD", LINK_CLOSING, 6, GateDrop::Closing},
      {"HELLO", LINK_CLOSING, 6, GateDrop::Closing},
      {"CONNECT", LINK_REFUSED, 3, GateDrop::Refused},
      {"NONSENSE", LINK_PAIRED, 6, GateDrop::UnknownKind},
      {"pad", LINK_PAIRED, 6, GateDrop::UnknownKind},
      {"", LINK_PAIRED, 6, GateDrop::UnknownKind},
  };
  for (const AdmitCase &c : cases) {
    EXPECT_EQ(gate_admit(c.state, c.protocol, message_kind_find(c.op)), c.expected)
        << c.op << " state " << c.state << " protocol " << c.protocol;
  }
}

}  // namespace

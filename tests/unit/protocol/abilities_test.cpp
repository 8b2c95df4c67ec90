// What each protocol's phones can be asked to do: the stream families add to each
// other; the datagram protocol and numbers no phone speaks can do none of it.
#include "protocol/message_kind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(ProtocolAbilities, ByFamily) {
  struct Case {
    int32_t protocol;
    std::vector<Ability> can;
  };
  const std::vector<Ability> all = {Ability::PlayerName, Ability::Sensors,    Ability::Dialog,
                                    Ability::GameDialog, Ability::BusyDialog, Ability::Speak,
                                    Ability::Keyboard};
  const Case cases[] = {
      {-1, {}},
      {kDatagramProtocol, {}},
      {4, {Ability::PlayerName, Ability::Sensors, Ability::Dialog}},
      {5, {Ability::PlayerName, Ability::Sensors, Ability::Dialog, Ability::GameDialog}},
      {6, all},
      {7, {}},
  };
  for (const Case &c : cases) {
    uint32_t abilities = protocol_abilities(c.protocol);
    for (Ability a : all) {
      bool expected = std::find(c.can.begin(), c.can.end(), a) != c.can.end();
      EXPECT_EQ((abilities & static_cast<uint32_t>(a)) != 0, expected)
          << "protocol " << c.protocol << " ability " << static_cast<uint32_t>(a);
    }
  }
}

}  // namespace

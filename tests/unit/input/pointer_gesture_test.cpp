// One reading of the pointer messages for the desktop pointer and the games' touch
// events: a sequence of messages and the gestures each makes, with the drag state
// carried from one to the next.
#include "input/pointer_gesture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Message {
  const char *event;
  int32_t x;
  int32_t y;
  const char *action;
  bool is_new;
  const char *expected;  // gestures as "kind x y", joined by "; "
};

std::string text(const PointerGestures &g) {
  static const char *const names[] = {"move", "left", "double", "right", "begin", "update", "end"};
  std::string out;
  for (size_t i = 0; i < g.count; ++i) {
    if (i) out += "; ";
    out += names[static_cast<int>(g.items[i].kind)];
    out += " " + std::to_string(g.items[i].x) + " " + std::to_string(g.items[i].y);
  }
  return out;
}

TEST(PointerGestures, ASequenceCarriesTheDragState) {
  const std::vector<Message> messages = {
      {"mot", 3, -2, nullptr, true, "move 3 -2"},
      {"mot", 0, 0, nullptr, true, ""},
      {"mot", -1, -1, nullptr, true, "move 0 0"},
      {"drag", 4, 5, nullptr, true, "begin 4 5"},
      {"drag", 1, 1, nullptr, true, "update 1 1"},
      {"drag", 0, 7, nullptr, true, ""},  // a zero delta is no drag
      {"mot", 1, 0, nullptr, true, "move 1 0"},
      {"mot", 1, 0, nullptr, true, "move 1 0"},
      {"mot", 1, 0, nullptr, true, "move 1 0"},
      {"mot", 1, 0, nullptr, true, "move 1 0"},
      {"mot", 1, 0, nullptr, true, "end 0 0; move 1 0"},  // the fifth motion ends it
      {"drag", 2, 2, nullptr, true, "begin 2 2"},
      {"but", 0, 0, "left", false, ""},  // a repeated button does nothing, drag included
      {"but", 0, 0, "right", true, "end 0 0; right 0 0"},
      {"but", 0, 0, "leftdouble", true, "double 0 0"},
      {"but", 0, 0, nullptr, true, ""},
      {"but", 0, 0, "middle", true, ""},
      {"end", 0, 0, nullptr, true, ""},
      {"drag", 9, 9, nullptr, true, "begin 9 9"},
      {"end", 0, 0, nullptr, true, "end 0 0"},
      {"spin", 1, 1, "left", true, ""},
  };
  int32_t countdown = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message &m = messages[i];
    EXPECT_EQ(text(pointer_gestures(countdown, m.event, m.x, m.y, m.action, m.is_new)), m.expected)
        << "message " << i << " (" << m.event << ")";
  }
  EXPECT_EQ(countdown, 0);
}

}  // namespace

// Numbers read and write with "." whatever the process locale. Runs under
// a locale whose decimal point is a comma; needs de_DE.UTF-8 generated on the machine
// (apt-get install locales; localedef -i de_DE -f UTF-8 de_DE.UTF-8).
#include "value/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <string>

namespace {

class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (std::setlocale(LC_ALL, name)) {
        active_ = name;
        break;
      }
    }
    if (!active_) GTEST_SKIP() << "no locale with a decimal comma installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "locale " << active_ << " does not use a decimal comma";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
  const char *active_ = nullptr;
};

TEST_F(CommaLocale, ParseReadsPoint) {
  const char text[] = R"({"x":0.125, "y":-9.81, "z":1.5e3, "w":1., "v":12})";
  Value *out = nullptr;
  ASSERT_EQ(json_parse(text, std::strlen(text), &out), VALUE_OK);
  ValueRef root(out);
  EXPECT_EQ(value_object_real(out, "x"), 0.125);
  EXPECT_EQ(value_object_real(out, "y"), -9.81);
  EXPECT_EQ(value_object_real(out, "z"), 1500.0);
  EXPECT_EQ(value_object_real(out, "w"), 1.0);
  EXPECT_EQ(value_object_int(out, "v"), 12);
  // A comma is never a decimal point in JSON.
  Value *bad = nullptr;
  EXPECT_EQ(json_parse("[1,5]", 5, &bad), VALUE_OK);
  EXPECT_EQ(value_array_count(bad), 2u);
  value_release(bad);
}

TEST_F(CommaLocale, EncodeWritesPoint) {
  ValueRef o(value_new_object());
  ASSERT_EQ(value_object_set(o.get(), "x", value_new_real(-0.5)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "y", value_new_real(1234.125)), VALUE_OK);
  ASSERT_EQ(value_object_set(o.get(), "z", value_new_real(3.0)), VALUE_OK);
  EXPECT_EQ(json_encode_string(o.get()), R"({"x":-0.5, "y":1234.125, "z":3.0})");
}

TEST_F(CommaLocale, HugeAndTinyRealsUseFallbackPath) {
  Value *out = nullptr;
  ASSERT_EQ(json_parse("[1.5e-400]", 10, &out), VALUE_OK);
  EXPECT_EQ(value_get_real(value_array_at(out, 0)), 0.0);
  value_release(out);
  out = nullptr;
  EXPECT_EQ(json_parse("[1.5e400]", 9, &out), JSON_E_NUMBER);
}

}  // namespace

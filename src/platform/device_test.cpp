/*
 * Checks device_name against machine-info files written to a temporary folder: first the quoting
 * rules, then the contents that must fall back to the host name. The expected fallback comes from
 * the running system, so the second test needs a machine whose host name is not empty.
 */
#include "platform/device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "tests/support/temp_home.h"

namespace {

std::string kernel_name() {
  // The zero fill and the withheld last byte keep the name terminated even if gethostname cuts it
  // short.
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

TEST(DeviceName, ReadsThePrettyHostNameWithShellQuoting) {
  struct Case {
    std::string file;
    std::string name;
  };
  // In the "Spaced" row the carriage return is an unquoted blank, dropped while parsing; the
  // quoted spaces survive that and go only in the final Unicode trim.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Ann's Laptop\"\n", "Ann's Laptop"},
      {"PRETTY_HOSTNAME='Ann \"Work\" PC'", "Ann \"Work\" PC"},
      {"PRETTY_HOSTNAME=Plain\\ Name  \n", "Plain Name"},
      {"PRETTY_HOSTNAME=\"a\\\"b\\\\c\\$d\\x\"", "a\"b\\c$d\\x"},
      {"PRETTY_HOSTNAME=\"Two \"'Parts'\n", "Two Parts"},
      {"# PRETTY_HOSTNAME=Comment\n; also a comment\nICON_NAME=computer-laptop\n"
       "  PRETTY_HOSTNAME = \"  Spaced \u00e9  \"\r\nCHASSIS=laptop\n",
       "Spaced \u00e9"},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
      {"PRETTY_HOSTNAME=\"Line \\\ncontinued\"", "Line continued"},
      {"PRETTY_HOSTNAME=Bad\xff", "Bad\uFFFD"},
  };
  testing_support::TempHome home;
  const auto file = home.path() / "machine-info";
  for (const Case& c : cases) {
    testing_support::write_file(file, c.file);
    EXPECT_EQ(platform::device_name(file), c.name) << c.file;
  }
}

TEST(DeviceName, FallsBackToTheKernelHostName) {
  testing_support::TempHome home;
  const auto file = home.path() / "machine-info";
  const std::string kernel = kernel_name();
  ASSERT_FALSE(kernel.empty());
  EXPECT_EQ(platform::device_name(file), kernel);  // no file
  for (const std::string content : {"", "PRETTY_HOSTNAME=", "PRETTY_HOSTNAME=\"  \t \"",
                                    "ICON_NAME=computer\n", "PRETTY_HOSTNAME\n"}) {
    testing_support::write_file(file, content);
    EXPECT_EQ(platform::device_name(file), kernel) << content;
  }
}

/*
 * Runs is_of_origin() over a table of accepted and refused addresses for one fixed origin, then
 * checks the origin's text form.
 */
#include "platform/gui/app_origin.h"

#include <gtest/gtest.h>

namespace gui {
namespace {

TEST(AppOrigin, OnlyAddressesOfTheOriginItself) {
  const AppOrigin origin{"meridale", "app"};
  // Several refused rows differ from a good address in one part only. "meridale:app/index.html"
  // has the right scheme, but without "//" it has no host, so the host comparison fails on null.
  struct Case {
    const char* uri;
    bool of_origin;
  } cases[] = {
      {"meridale://app/index.html", true},
      {"meridale://app/", true},
      {"meridale://app", true},
      {"MERIDALE://APP/assets/app.js", true},
      {"meridale://app/x?y=1#z", true},
      {"meridale://app.example/index.html", false},  // look-alike hosts
      {"meridale://ap/index.html", false},
      {"meridale://app:80/index.html", false},        // a port makes another origin
      {"meridale://user@app/index.html", false},
      {"meridale:app/index.html", false},
      {"http://app/index.html", false},
      {"https://meridale.invalid/app/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed address tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(is_of_origin(c.uri, origin), c.of_origin) << c.uri;
  EXPECT_EQ(origin.text(), "meridale://app");
}

}  // namespace
}  // namespace gui

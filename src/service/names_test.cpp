/*
 * Checks note_name against a table of names and expected results, covering dots that do and do not
 * begin an extension.
 */
#include "service/names.h"

#include <gtest/gtest.h>

TEST(NoteName, GoesBeforeTheLastUsableExtension) {
  // In "a.b.c d" the space rules out the last dot, and the earlier one is not tried instead.
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report (this computer).pdf"},
      {"archive.tar.gz", "archive.tar (this computer).gz"},
      {"photo.JPG", "photo (this computer).JPG"},
      {"README", "README (this computer)"},
      {".profile", ".profile (this computer)"},
      {"notes.", "notes. (this computer)"},
      {"minutes.final copy", "minutes.final copy (this computer)"},
      {"a.b.c d", "a.b.c d (this computer)"},
      {"tab.x\ty", "tab (this computer).x\ty"},  // only U+0020 counts as a space
      {"", " (this computer)"},
  };
  for (const auto& [name, noted] : cases) EXPECT_EQ(cloud::note_name(name, "this computer"), noted);
}

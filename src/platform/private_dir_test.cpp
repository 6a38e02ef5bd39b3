/*
 * Checks the private folder and the files made in it on a real file system, below a temporary
 * home. The fixture points XDG_RUNTIME_DIR and TMPDIR at two folders there, so a result's parent
 * tells whether the runtime folder was used or the fallback. Tests then spoil the runtime folder
 * or plant links and names, and check that nothing outside the private folder was touched.
 */
#include "platform/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

namespace {

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  // lstat() reports on a link itself, so a link cannot pass for the folder or file it points at.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The mode is set by a separate chmod because the umask would cut bits from the one given at
// creation.
fs::path make_dir(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  return path;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Members are initialised in the order they are declared: home comes first because the path
// helpers read it, and the folders exist before the variables name them. The fallback base is 0755
// because only the folder made inside it has to be private.
class PrivateDir : public ::testing::Test {
 protected:
  fs::path root() const { return home.path(); }
  fs::path runtime() const { return root() / "run"; }
  fs::path tmp() const { return root() / "tmp"; }

  testing_support::TempHome home;
  fs::path made_runtime = make_dir(runtime(), 0700);
  fs::path made_tmp = make_dir(tmp(), 0755);
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime().string()};
  ScopedEnv tmp_env{"TMPDIR", tmp().string()};
};

TEST_F(PrivateDir, TheRuntimeFolderHoldsAFolderOfTheProgramsOwn) {
  auto dir = platform::private_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, runtime() / "meridale-desktop");
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(platform::private_temp_dir().value(), *dir);
}

// Whatever is wrong with the runtime folder, the files go to a folder made for this process,
// never to a folder that others may enter or that a link points at.
TEST_F(PrivateDir, AnUnusableRuntimeFolderGivesAFolderMadeForTheProcess) {
  const fs::path elsewhere = make_dir(root() / "elsewhere", 0700);
  // prepare receives the case's own runtime value as a path and runs before the variable is set.
  // The unset case has no prepare, so its empty optional is not dereferenced.
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
      {"unset", std::nullopt, nullptr},
      {"relative", "run", nullptr},
      {"missing", (root() / "missing").string(), nullptr},
      {"open to others", (root() / "open").string(), [](const fs::path& p) { make_dir(p, 0755); }},
      {"a link to a private folder", (root() / "link").string(),
       [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }},
      {"its folder planted as a link", (root() / "planted").string(),
       [&](const fs::path& p) {
         // The outer folder passes the check here, so the refusal must come from the inner one:
         // mkdirat() reports EEXIST, and opening without following links then rejects the planted
         // link.
         make_dir(p, 0700);
         fs::create_directory_symlink(elsewhere, p / "meridale-desktop");
       }},
      {"its folder planted as a file", (root() / "file").string(),
       [](const fs::path& p) {
         make_dir(p, 0700);
         std::ofstream(p / "meridale-desktop") << "x";
       }},
      {"its folder open to others", (root() / "opened").string(),
       [](const fs::path& p) {
         make_dir(p, 0700);
         // Group and others keep read and enter rights: 0755 & 077 is 055, not 0, so the folder is
         // refused.
         make_dir(p / "meridale-desktop", 0755);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare(*c.runtime);
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    auto dir = platform::private_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    // The cases share one TMPDIR, so the first makes the fallback folder and the later ones get
    // the same folder back after a new check.
    EXPECT_EQ(dir->parent_path(), tmp());
    EXPECT_TRUE(dir->filename().string().starts_with("meridale-desktop-")) << *dir;
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_EQ(platform::private_temp_dir().value(), *dir);  // once per process
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST_F(PrivateDir, AFileIsMadeOnceWithExactlyItsMode) {
  // The umask belongs to the whole process, so it is put back right after the call, before a
  // failed assertion can leave the test.
  const mode_t old_umask = ::umask(077);
  auto script = platform::create_private_file("uninstall.sh", 0700);
  ::umask(old_umask);
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->path, runtime() / "meridale-desktop" / "uninstall.sh");
  EXPECT_EQ(mode_of(script->path), 0700u);
  ASSERT_EQ(::write(script->fd.get(), "#!/bin/sh\n", 10), 10);
  EXPECT_EQ(read_all(script->path), "#!/bin/sh\n");

  // A second file of that name is refused; the first keeps its content.
  EXPECT_FALSE(platform::create_private_file("uninstall.sh", 0700));
  EXPECT_EQ(read_all(script->path), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(platform::create_private_file("plain").value().path), 0600u);
}

TEST_F(PrivateDir, APlantedLinkIsNeverFollowed) {
  // This call also makes the folder, which must exist before links can be planted in it.
  const fs::path folder = platform::private_temp_dir().value();
  const fs::path target = root() / "victim";
  std::ofstream(target) << "keep";
  const mode_t target_mode = mode_of(target);
  fs::create_symlink(target, folder / "to-file.sh");
  // The link's target does not exist, so a plain O_CREAT would create it outside the folder;
  // O_EXCL refuses the name because the link itself is there.
  fs::create_symlink(root() / "new-file", folder / "dangling.sh");
  for (const char* name : {"to-file.sh", "dangling.sh"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(platform::create_private_file(name, 0700));
  }
  EXPECT_EQ(read_all(target), "keep");
  EXPECT_EQ(mode_of(target), target_mode);
  EXPECT_FALSE(fs::exists(root() / "new-file"));
}

TEST_F(PrivateDir, OnlyOneNameInTheFolderIsAccepted) {
  // The last name needs its explicit length of 3: as a C string it would end at the null byte and
  // look like the valid name "a".
  const std::string names[] = {"", ".", "..", "a/b", "../escape", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(platform::create_private_file(name));
  }
  // The prefix and suffix are checked as one name with an "x" between them, so "../x.part" is
  // refused for its slash.
  EXPECT_FALSE(platform::create_unique_private_file("../", ".part"));
  EXPECT_FALSE(fs::exists(root() / "escape"));
}

TEST_F(PrivateDir, UniqueFilesGetNewNamesOfTheirForm) {
  auto first = platform::create_unique_private_file("update-", ".part");
  auto second = platform::create_unique_private_file("update-", ".part");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  const std::regex form("update-[a-z0-9]{12}\\.part");
  for (const auto* file : {&*first, &*second}) {
    EXPECT_TRUE(std::regex_match(file->path.filename().string(), form)) << file->path;
    EXPECT_EQ(file->path.parent_path(), runtime() / "meridale-desktop");
    EXPECT_EQ(mode_of(file->path), 0600u);
  }
}

}  // namespace

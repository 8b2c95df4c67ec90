#include "shell/install_layout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct LayoutCase {
  const char *exe;
  std::set<std::string> folders;  // the folders that exist
  InstallKind kind;
  const char *pictures;
};

TEST(InstallLayout, BuildTreeBesideTheProgramElseThePrefixShareFolder) {
  const LayoutCase cases[] = {
      // The build tree: pictures beside the program.
      {"/src/build/app/corvane-desktop", {"/src/build/app/corvane-data"}, InstallKind::BuildTree,
       "/src/build/app/corvane-data"},
      // Installed under /usr and under a home prefix.
      {"/usr/bin/corvane-desktop", {"/usr/share/corvane"}, InstallKind::Installed, "/usr/share/corvane"},
      {"/home/u/.local/bin/corvane-desktop", {"/home/u/.local/share/corvane"}, InstallKind::Installed,
       "/home/u/.local/share/corvane"},
      // Pictures beside the program win over a share folder above it.
      {"/opt/c/bin/corvane-desktop", {"/opt/c/bin/corvane-data", "/opt/c/share/corvane"}, InstallKind::BuildTree,
       "/opt/c/bin/corvane-data"},
      // Not in a bin/ folder: the share folder of the parent is not ours.
      {"/opt/c/app/corvane-desktop", {"/opt/c/share/corvane"}, InstallKind::BuildTree, "/opt/c/app/corvane-data"},
      // A bin/ folder with no pictures anywhere: not an install.
      {"/usr/bin/corvane-desktop", {}, InstallKind::BuildTree, "/usr/bin/corvane-data"},
  };
  for (const LayoutCase &c : cases) {
    InstallLayout layout =
        install_layout_for(c.exe, [&](const std::string &path) { return c.folders.count(path) > 0; });
    EXPECT_EQ(layout.kind, c.kind) << c.exe;
    EXPECT_EQ(layout.pictures_dir, c.pictures) << c.exe;
  }
}

}  // namespace

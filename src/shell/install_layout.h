// Where an installed or a build-tree desktop finds its pictures and keeps its data.
//
// Build tree: the pictures sit in "corvane-data" beside the program, and the data
// directory is the program's folder when that is writable (as the desktop always did).
// Installed: the program is PREFIX/bin/corvane-desktop and its pictures are in
// PREFIX/share/corvane; nothing is written beside the program (bin/ holds programs
// only), so the data directory is $XDG_DATA_HOME/corvane.
#pragma once

#include <functional>
#include <string>

enum class InstallKind { BuildTree, Installed };

struct InstallLayout {
  InstallKind kind = InstallKind::BuildTree;
  std::string pictures_dir;  // the shell's images
};

// The folder name of the pictures beside a build-tree program.
inline constexpr const char *kBuildTreePictures = "corvane-data";
// The pictures below an install prefix.
inline constexpr const char *kInstalledPictures = "share/corvane";

// The layout for the program at exe_path (absolute); is_dir answers whether a folder
// exists (a parameter so tests need no real tree).
InstallLayout install_layout_for(const std::string &exe_path,
                                 const std::function<bool(const std::string &)> &is_dir);
// The layout of the running program (/proc/self/exe).
InstallLayout install_layout();

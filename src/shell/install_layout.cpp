#include "shell/install_layout.h"

#include <filesystem>
#include <system_error>

InstallLayout install_layout_for(const std::string &exe_path,
                                 const std::function<bool(const std::string &)> &is_dir) {
  std::filesystem::path exe(exe_path);
  std::filesystem::path folder = exe.parent_path();
  std::string beside = (folder / kBuildTreePictures).string();
  if (is_dir(beside)) return {InstallKind::BuildTree, beside};
  // PREFIX/bin/program: the prefix is the folder above bin/.
  if (folder.filename() == "bin") {
    std::string shared = (folder.parent_path() / kInstalledPictures).string();
    if (is_dir(shared)) return {InstallKind::Installed, shared};
  }
  // Neither: a program copied somewhere by hand; look beside it as the build tree does.
  return {InstallKind::BuildTree, beside};
}

InstallLayout install_layout() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {InstallKind::BuildTree, kBuildTreePictures};
  return install_layout_for(exe.string(), [](const std::string &path) {
    std::error_code e;
    return std::filesystem::is_directory(path, e);
  });
}

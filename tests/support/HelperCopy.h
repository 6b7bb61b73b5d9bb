// The helper, copied where a program agrees to run it: a fresh folder of
// root's under /run that nobody else can write (never /tmp, which everyone
// can), optionally with the file capability cap_net_raw+ep that `setcap`
// would give it. The folder goes when the copy does.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

class THelperCopy {
public:
  THelperCopy(const std::string& ASource, bool AWithNetRaw) {
    char folder[] = "/run/quenvar-helper-XXXXXX";
    if (!::mkdtemp(folder)) {
      FWhy = std::string("cannot make a folder under /run: ") + std::strerror(errno);
      return;
    }
    FFolder = folder;
    ::chmod(folder, 0755);
    FPath = FFolder + "/quenvar-netcheck-icmp";
    std::error_code error;
    std::filesystem::copy_file(ASource, FPath, error);
    if (error) {
      FWhy = "cannot copy the helper: " + error.message();
      return;
    }
    ::chmod(FPath.c_str(), 0755);
    if (AWithNetRaw && !GiveNetRaw(FPath)) {
      FWhy = std::string("this file system holds no file capabilities: ") + std::strerror(errno);
      return;
    }
    FReady = true;
  }
  ~THelperCopy() {
    std::error_code ignored;
    if (!FFolder.empty()) std::filesystem::remove_all(FFolder, ignored);
  }
  THelperCopy(const THelperCopy&) = delete;
  THelperCopy& operator=(const THelperCopy&) = delete;

  bool Ready() const { return FReady; }
  const std::string& Why() const { return FWhy; }
  const std::string& Path() const { return FPath; }
  const std::string& Folder() const { return FFolder; }

  // Marks AFile with cap_net_raw+ep, as `setcap cap_net_raw=ep AFile` does.
  static bool GiveNetRaw(const std::string& AFile) {
    vfs_cap_data cap{};
    cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cap.data[CAP_TO_INDEX(CAP_NET_RAW)].permitted = CAP_TO_MASK(CAP_NET_RAW);
    return ::setxattr(AFile.c_str(), "security.capability", &cap, XATTR_CAPS_SZ_2, 0) == 0;
  }

private:
  bool FReady = false;
  std::string FWhy;
  std::string FFolder;
  std::string FPath;
};

// The helper, copied where a program agrees to run it: a fresh folder of
// root's that nobody else can write (under /run, else beside the test
// program; never /tmp, which everyone can), optionally with the file
// capability cap_net_raw+ep that `setcap` would give it. The folder goes
// when the copy does.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
    std::error_code ec;
    const std::string beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
    for (const std::string& parent : {std::string("/run"), beside}) {
      std::string folder = parent + "/quenvar-helper-XXXXXX";
      if (!::mkdtemp(folder.data())) {
        FWhy += parent + ": " + std::strerror(errno) + "; ";
        continue;
      }
      struct statvfs fs {};
      if (AWithNetRaw && ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) {
        ::rmdir(folder.c_str());
        FWhy += parent + ": mounted nosuid, file capabilities do not count there; ";
        continue;
      }
      FFolder = folder;
      FPath = FFolder + "/quenvar-netcheck-icmp";
      std::filesystem::copy_file(ASource, FPath, ec);
      // Owner and mode first: changing the owner clears a capability.
      if (ec || ::chown(FFolder.c_str(), 0, 0) != 0 || ::chmod(FFolder.c_str(), 0755) != 0 ||
          ::chown(FPath.c_str(), 0, 0) != 0 || ::chmod(FPath.c_str(), 0755) != 0) {
        FWhy = "cannot make the copy in " + FFolder + ": " + (ec ? ec.message() : std::strerror(errno));
        return;
      }
      if (AWithNetRaw && !GiveNetRaw(FPath)) {
        FWhy = "the file system refuses file capabilities (" + FFolder + "): " + std::strerror(errno);
        return;
      }
      FWhy.clear();
      FReady = true;
      return;
    }
    FWhy = "no folder for the helper's copy: " + FWhy;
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

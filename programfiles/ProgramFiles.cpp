#include "ProgramFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QuenvarBuild.h"

namespace programfiles {

namespace {

// What stands in the way, in the user's words, naming the file or folder;
// and what the user can do about it that will work from here.
struct TRefusal {
  std::string Why;
  std::string Remedy;
};

bool HardLinksProtected() {
  const int fd = ::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = 0;
  const bool one = ::read(fd, &c, 1) == 1 && c == '1';
  ::close(fd);
  return one;
}

// Where to put the program instead: the fix that works whoever owns the folder.
std::string MoveRemedy() {
  return IsInstalledProgram() ? "请以 root 重新安装软件包：sudo apt install --reinstall quenvar-netcheck"
                              : "请把源代码放到只属于您的文件夹中（例如主文件夹下）再构建运行，或安装软件包";
}

// Whether one entry on the way (a folder, or the file at the end) is one
// that nobody but the user and root can have put there or changed. An entry
// stays where it is only while its folder holds it: a folder that others
// can write lets them swap its entries, unless its sticky bit keeps every
// entry to its owner (as /tmp's does); the entries checked after it must
// then be the user's or root's, as every entry must be anyway.
bool Trusted(const struct stat& AStat, const std::string& APath, bool AFile, TRefusal& VRefusal) {
  const char* what = AFile ? "文件 " : "文件夹 ";
  const bool mine = AStat.st_uid == ::geteuid();
  if (AStat.st_uid != 0 && !mine) {
    VRefusal.Why = what + APath + " 属于另一个用户（uid " + std::to_string(AStat.st_uid) + "）";
    VRefusal.Remedy = MoveRemedy();
    return false;
  }
  const bool othersWrite = (AStat.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && (AFile || (AStat.st_mode & S_ISVTX) == 0)) {
    VRefusal.Why = what + APath + (AFile ? " 其他用户可以写入" : " 其他用户可以写入，且没有粘滞位");
    VRefusal.Remedy = mine ? "请去掉其他用户的写权限：chmod go-w " + APath + "，然后重试"
                           : "请让管理员去掉 " + APath + " 的他人写权限（chmod go-w），或" + MoveRemedy();
    return false;
  }
  // A second name for the file, made by someone who could not have written
  // it: where the kernel lets anyone link to any file, another user may have
  // linked in a file of root's that was meant to go away.
  if (AFile && AStat.st_nlink > 1 && !HardLinksProtected()) {
    VRefusal.Why = what + APath + " 有 " + std::to_string(AStat.st_nlink) +
                   " 个硬链接，而本机没有开启硬链接保护（fs.protected_hardlinks）";
    VRefusal.Remedy = "请删除它的其他硬链接（或重新构建，生成一个新文件），或以 root 开启保护：sysctl fs.protected_hardlinks=1";
    return false;
  }
  return true;
}

// The reason an entry could not be opened.
std::string OpenFailure(const std::string& APath, int AError) {
  switch (AError) {
    case ENOENT: return APath + " 不存在";
    case ELOOP: return APath + " 是符号链接";
    case ENOTDIR: return APath + " 不是文件夹";
    case EACCES: return "没有权限访问 " + APath;
    default: return "无法打开 " + APath + "（错误 " + std::to_string(AError) + "）";
  }
}

}  // namespace

std::string ProgramPath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool IsInstalledProgram() {
  // The command and the window it starts are installed together.
  const std::string program = ProgramPath();
  return program == quenvarbuild::InstalledProgram || program == quenvarbuild::InstalledWindow;
}

std::string CompanionPath(const char* AName, const char* AInstalledPath) {
  if (IsInstalledProgram()) return AInstalledPath;
  const std::string program = ProgramPath();
  if (program.empty()) return {};
  return program.substr(0, program.rfind('/') + 1) + AName;
}

namespace {

int OpenSafely(const std::string& APath, TRefusal& VRefusal) {
  const std::string rebuild = IsInstalledProgram() ? MoveRemedy() : "请在源代码文件夹中重新构建（make build），或安装软件包";
  errno = 0;
  if (APath.empty() || APath[0] != '/') {
    VRefusal = {"“" + APath + "”不是完整的路径", rebuild};
    errno = ENOENT;
    return -1;
  }
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) {
    VRefusal = {OpenFailure("/", errno), MoveRemedy()};
    return -1;
  }
  struct stat st{};
  std::string walked = "/";
  bool ok = ::fstat(at, &st) == 0 && Trusted(st, walked, false, VRefusal);
  size_t from = 1;
  while (ok) {
    const size_t slash = APath.find('/', from);
    const bool last = slash == std::string::npos;
    const std::string part = APath.substr(from, last ? std::string::npos : slash - from);
    from = slash + 1;
    if (part.empty()) {
      if (!last) continue;  // a doubled or trailing slash
      VRefusal = {APath + " 不是文件的路径", rebuild};
      errno = ENOENT;
      ok = false;
      break;
    }
    if (part == "." || part == "..") {
      VRefusal = {"路径 " + APath + " 含有 . 或 ..", rebuild};
      errno = EACCES;
      ok = false;
      break;
    }
    walked += (walked.size() > 1 ? "/" : "") + part;
    // O_NOFOLLOW on an O_PATH open takes a symbolic link as itself: the type
    // check below then refuses it.
    const int next = ::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    ::close(at);
    at = next;
    if (at < 0 || ::fstat(at, &st) != 0) {
      VRefusal = {OpenFailure(walked, errno), errno == ENOENT ? rebuild : MoveRemedy()};
      ok = false;
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      VRefusal = {walked + " 是符号链接", MoveRemedy()};
      errno = EACCES;
      ok = false;
      break;
    }
    if (!Trusted(st, walked, last, VRefusal)) {
      errno = EACCES;
      ok = false;
      break;
    }
    if (last) {
      if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        VRefusal = {walked + " 不是可执行文件", rebuild};
        errno = EACCES;
        ok = false;
      }
      break;
    }
  }
  if (!ok) {
    const int error = errno;
    if (at >= 0) ::close(at);
    errno = error;
    return -1;
  }
  return at;
}

}  // namespace

int OpenSafely(const std::string& APath, std::string& VWhy, std::string* VRemedy) {
  TRefusal refusal;
  const int fd = OpenSafely(APath, refusal);
  if (fd < 0) {
    const int error = errno;
    VWhy = refusal.Why;
    if (VRemedy) *VRemedy = refusal.Remedy;
    errno = error;
  }
  return fd;
}

}  // namespace programfiles

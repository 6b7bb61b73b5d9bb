/*
 * Finds the program's own path and that of a companion beside it, and opens a file by absolute
 * path for execution. OpenSafely walks from / one component at a time, each opened relative to its
 * parent's descriptor and passed to OwnedAndClosed. On success the caller owns the returned
 * descriptor; on failure it gets -1 and a reason in VWhy.
 */
#include "IdProgramFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QuenvarBuild.h"

namespace programfiles {

namespace {

// Accepts an owner of root or the effective user, and no write bit for group or others: 0755
// passes, 0775 fails.
bool OwnedAndClosed(const struct stat& AStat, std::string& VWhy, const std::string& AWhat) {
  if (AStat.st_uid != 0 && AStat.st_uid != ::geteuid()) {
    VWhy = AWhat + " belongs to another user";
    return false;
  }
  if ((AStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    VWhy = AWhat + " can be written by others";
    return false;
  }
  return true;
}

}  // namespace

std::string ProgramPath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
  // truncated and counts as failure.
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
  // Keeps the slash: for /opt/a/run, rfind gives 6 and the first 7 characters, /opt/a/, precede
  // AName.
  return program.substr(0, program.rfind('/') + 1) + AName;
}

int OpenSafely(const std::string& APath, std::string& VWhy) {
  errno = 0;
  if (APath.empty() || APath[0] != '/') {
    VWhy = "not an absolute path";
    errno = ENOENT;
    return -1;
  }
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) {
    VWhy = "/ cannot be opened";
    return -1;
  }
  struct stat st{};
  std::string walked = "/";
  bool ok = ::fstat(at, &st) == 0 && OwnedAndClosed(st, VWhy, walked);
  size_t from = 1;
  while (ok) {
    const size_t slash = APath.find('/', from);
    const bool last = slash == std::string::npos;
    const std::string part = APath.substr(from, last ? std::string::npos : slash - from);
    from = slash + 1;
    if (part.empty()) {
      if (!last) continue;  // a doubled or trailing slash
      VWhy = APath + " names no file";
      errno = ENOENT;
      ok = false;
      break;
    }
    if (part == "." || part == "..") {
      VWhy = APath + " is not a plain path";
      errno = EACCES;
      ok = false;
      break;
    }
    walked += (walked.size() > 1 ? "/" : "") + part;
    // O_NOFOLLOW on an O_PATH open takes a symbolic link as itself: the type
    // check below then refuses it.
    const int next = ::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    ::close(at);
    // The parent is already closed here; taking next even when it is -1 keeps the cleanup from
    // closing it twice.
    at = next;
    if (at < 0) {
      VWhy = walked + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (::fstat(at, &st) != 0) {
      VWhy = walked + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (!OwnedAndClosed(st, VWhy, walked)) {
      errno = EACCES;
      ok = false;
      break;
    }
    // Only the last component must be a regular file with the owner's execute bit; earlier ones
    // were opened with O_DIRECTORY.
    if (last) {
      if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
        VWhy = walked + " is not an executable file";
        errno = EACCES;
        ok = false;
      }
      break;
    }
  }
  if (!ok) {
    // close may change errno, so the walk's error is kept across it.
    const int error = errno;
    if (at >= 0) ::close(at);
    errno = error;
    return -1;
  }
  return at;
}

}  // namespace programfiles

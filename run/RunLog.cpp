#include "RunLog.h"
#include "DisplayText.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QRandomGenerator>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

QString Quoted(const QString& APath) { return QLatin1Char('"') + APath + QLatin1Char('"'); }

// A run log on its way is ".ping-<pid>-<six characters>.part".
constexpr char PartPrefix[] = ".ping-";
constexpr char PartSuffix[] = ".part";

// Removes the parts in AFolder (ending in '/', or empty for the current
// folder) whose writer is gone: killed during a write, it could not remove
// its own. A part whose writer lives (another copy of the program, a window
// and a command line sharing the folder) is never touched, nor is a part of
// another user's process, nor anything else.
void RemoveLeftovers(const QByteArray& AFolder) {
  const QByteArray path = AFolder.isEmpty() ? QByteArray(".") : AFolder;
  const int dirFd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;  // the write that follows tells what is wrong
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArray name(entry->d_name);
    if (!name.startsWith(PartPrefix) || !name.endsWith(PartSuffix)) continue;
    const QByteArray middle = name.mid(sizeof PartPrefix - 1, name.size() - (sizeof PartPrefix - 1) - (sizeof PartSuffix - 1));
    const qsizetype dash = middle.indexOf('-');
    if (dash <= 0 || middle.size() - dash - 1 != 6) continue;  // not one of ours (or of an older version)
    bool ok = false;
    const long pid = middle.left(dash).toLong(&ok);
    if (!ok || pid <= 0 || pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// A run log file on its way. It is written under a hidden temporary name in
// its final folder and takes the final name only in Commit, once every byte
// is down; dropped before that, it vanishes. A full disk or a failing device
// then leaves no file at all instead of a cut one, so every line of the run
// reaches the files exactly once: the caller keeps the text of a failed write
// for the next file.
class TRunLogPart {
public:
  // Raises EFCreateError, naming APath, when the file cannot be made.
  TRunLogPart(const QString& APath, const QByteArray& ACodeSet) : FPath(APath), FCodeSet(ACodeSet) {
    const qsizetype folderLength = APath.lastIndexOf(QLatin1Char('/')) + 1;
    // Exclusive creation under a random name, as mkstemp does, but with mode
    // 0666 for umask (and a default ACL of the folder) to trim, as for any
    // file the program makes: mkstemp's 0600 would keep the log from others.
    // The name is not "ping *.txt", so nothing takes it for a run log file.
    // It carries the writer's process id: a file left by a writer that was
    // killed is known as such and removed by the next write in the folder.
    const QByteArray folder = QFile::encodeName(APath.left(folderLength));
    RemoveLeftovers(folder);
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 1;; ++attempt) {
      QByteArray name = folder + PartPrefix + QByteArray::number(::getpid()) + '-';
      for (int i = 0; i < 6; ++i)
        name += kChars[QRandomGenerator::global()->bounded(static_cast<int>(sizeof kChars) - 1)];
      name += PartSuffix;
      FFd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (FFd >= 0) {
        FPartName = name;
        break;
      }
      if (errno != EEXIST || attempt == 100) CreateFailed(errno);
    }
    // The short temporary name fits where the final one may not; that is
    // found here, before the caller builds a text that rename would refuse.
    const long nameMax = ::fpathconf(FFd, _PC_NAME_MAX);
    if (nameMax > 0 && QFile::encodeName(APath.mid(folderLength)).size() > nameMax) CreateFailed(ENAMETOOLONG);
  }

  TRunLogPart(const TRunLogPart&) = delete;
  TRunLogPart& operator=(const TRunLogPart&) = delete;
  ~TRunLogPart() { Drop(); }

  // Raises EWriteError when the bytes cannot be written in full.
  void Write(const QByteArray& ABytes) {
    if (const int error = WriteAll(FFd, ABytes)) WriteFailed(error);
  }

  // Gives the file its final name, replacing a file of that name.
  void Commit() {
    // Bytes the device refuses only on their way to it would otherwise turn
    // up as a cut file under the final name after all. A file system that
    // cannot sync (EINVAL) has nothing in between to lose.
    if (::fdatasync(FFd) != 0 && errno != EINVAL) WriteFailed(errno);
    const int fd = std::exchange(FFd, -1);
    if (::close(fd) != 0 && errno != EINTR) WriteFailed(errno);
    if (::rename(FPartName.constData(), QFile::encodeName(FPath).constData()) != 0) CreateFailed(errno);
    FPartName.clear();
  }

private:
  void Drop() noexcept {
    if (FFd >= 0) ::close(std::exchange(FFd, -1));
    if (!FPartName.isEmpty()) ::unlink(FPartName.constData());
    FPartName.clear();
  }

  [[noreturn]] void CreateFailed(int AErrno) {
    Drop();
    throw EFCreateError(QStringLiteral("Cannot create file ") + Quoted(FPath) + QStringLiteral(". ") +
                            SystemReason(AErrno, FCodeSet),
                        FPath, AErrno);
  }

  [[noreturn]] void WriteFailed(int AErrno) {
    Drop();
    throw EWriteError(QStringLiteral("Cannot write file ") + Quoted(FPath) + QStringLiteral(". ") +
                          SystemReason(AErrno, FCodeSet),
                      FPath, AErrno);
  }

  QString FPath;
  QByteArray FCodeSet;
  QByteArray FPartName;  // empty when there is no temporary file to remove
  int FFd = -1;
};

}  // namespace

QString ProgramFolder() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw EIdException(std::string("Cannot find the program's folder. ") + std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Cut after the last separator; a " (deleted)" mark of a replaced program
  // sits in the file name and goes with it.
  buf.resize(buf.rfind('/') + 1);
  return QFile::decodeName(QByteArray::fromStdString(buf));
}

namespace {
// The program's folder keeps run logs only while it is the user's alone: his
// own, and writable by nobody else. In a folder that others may write (a
// copy unpacked into /tmp, a shared group folder) another user could put a
// link where the next log file goes, or take, change or remove the logs;
// in another user's folder (a user's copy that root runs) the files would be
// at that user's mercy. Under /usr even root must not write: an installed
// program's folder is the system's, whoever runs it.
bool IsUsersOwnFolder(const QString& AFolder) {
  if (AFolder.startsWith(QStringLiteral("/usr/"))) return false;
  const QByteArray folder = QFile::encodeName(AFolder);
  struct stat st {};
  if (::stat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A POSIX ACL that lets anyone else write shows in the group bits (its mask).
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return ::access(folder.constData(), W_OK) == 0;
}
}  // namespace

QString RunLogFolderFor(const QString& AProgramFolder) {
  if (IsUsersOwnFolder(AProgramFolder)) return AProgramFolder;
  QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (documents.isEmpty()) documents = QDir::homePath();
  const QString logs = documents + QStringLiteral("/Quenvar 本地网络侦测日志/");
  QDir().mkpath(logs);  // a failure shows as the write's own error
  return logs;
}

QString SafeFileNameText(const QString& AText) {
  static const QString kForbidden = QStringLiteral("\\/:*?\"<>|");
  QString out = AText;
  for (QChar& c : out)
    if (kForbidden.contains(c)) c = QLatin1Char('_');
  // Format characters too: after a U+202E a file manager shows the rest of
  // the name backwards, and a run log passes for a file of another kind.
  // One '_' for each character, also for one outside the Basic Multilingual
  // Plane (two UTF-16 units).
  qsizetype length = 0;
  for (qsizetype at = FindControlOrFormat(out, 0, &length); at >= 0; at = FindControlOrFormat(out, at + 1, &length))
    out.replace(at, length, QLatin1Char('_'));
  return out;
}

QString RunLogFailureText(const std::exception& AError) {
  const auto* error = dynamic_cast<const ERunLogError*>(&AError);
  if (error == nullptr) return QString::fromUtf8(AError.what());
  const QString form = dynamic_cast<const EFCreateError*>(error) != nullptr ? QStringLiteral("无法创建文件“%1”：%2")
                                                                            : QStringLiteral("无法写入文件“%1”：%2");
  return form.arg(error->Path, SystemReason(error->Errno));
}

QString RunLogFileName(const QString& AHostText, const QDateTime& ADayMoment, const QDateTime& ANumberMoment,
                       const TFormatSettings& AFormatSettings) {
  return LogFileName(QStringLiteral("ping"), AHostText, ADayMoment, ANumberMoment, AFormatSettings);
}

QString LogFileName(const QString& AKind, const QString& AHostText, const QDateTime& ADayMoment,
                    const QDateTime& ANumberMoment, const TFormatSettings& AFormatSettings) {
  // The whole name goes through the filter: a locale's decimal separator
  // must not be able to make a folder of the moment number either.
  const QString head = AKind + QLatin1Char(' ');
  const QString tail = QStringLiteral("日志") + DayStamp(ADayMoment) + QLatin1Char(' ') +
                       GeneralNumberText(MomentNumber(ANumberMoment), AFormatSettings) + QStringLiteral(".txt");
  // A file system takes names of RunLogNameMaxBytes at most: the host part
  // of a longer name is cut to fit, rather than the run's file being lost.
  QString host = SafeFileNameText(AHostText);
  const qsizetype room = RunLogNameMaxBytes - QFile::encodeName(head + tail).size();
  if (QFile::encodeName(host).size() > room) {
    qsizetype bytes = 0;
    qsizetype keep = 0;
    while (keep < host.size()) {
      const qsizetype units = host.at(keep).isHighSurrogate() && keep + 1 < host.size() ? 2 : 1;
      const qsizetype size = QFile::encodeName(host.mid(keep, units)).size();
      if (bytes + size > room) break;
      bytes += size;
      keep += units;
    }
    host.truncate(keep);
  }
  return SafeFileNameText(head + host + tail);
}

void WriteRunLogFile(const QString& APath, const QByteArray& ABytes, const QByteArray& ACodeSet) {
  TRunLogPart part(APath, ACodeSet);
  part.Write(ABytes);
  part.Commit();
}

namespace {
// A free name for a log file of AKind in AFolder. The name counts
// milliseconds, so two writes within one millisecond (two quick Stops)
// would name the same file and the second would wipe out the first. A name
// that is taken is read again from the clock a moment later.
QString FreeLogPath(const QString& AKind, const QString& AHostText, const QString& AFolder, const TClock& AClock,
                    const TFormatSettings& AFormatSettings) {
  QString folder = AFolder;
  if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  QString path;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) QThread::msleep(1);
    const QDateTime dayMoment = AClock();
    const QDateTime numberMoment = AClock();
    path = folder + LogFileName(AKind, AHostText, dayMoment, numberMoment, AFormatSettings);
    if (!QFileInfo::exists(path)) break;
  }
  return path;
}
}  // namespace

QString SaveTraceReport(const QString& AHostText, const QString& AReport, const QString& AFolder, const TClock& AClock,
                        const QByteArray& ACodeSet, const TFormatSettings& AFormatSettings) {
  const QString path = FreeLogPath(QStringLiteral("trace"), AHostText, AFolder, AClock, AFormatSettings);
  WriteRunLogFile(path, EncodeRunLog(AReport, ACodeSet), ACodeSet);
  return path;
}

QString SaveRunLog(const QString& AHostText, const std::function<QString()>& AInfoText, const QString& AFolder,
                   const TClock& AClock, const QByteArray& ACodeSet, const TFormatSettings& AFormatSettings) {
  const QString path = FreeLogPath(QStringLiteral("ping"), AHostText, AFolder, AClock, AFormatSettings);
  // The file first, the text after: while the folder refuses files, a run's
  // growing backlog is neither built nor encoded at every attempt.
  TRunLogPart part(path, ACodeSet);
  EncodeRunLogInPieces(AInfoText(), ACodeSet, [&part](const QByteArray& APiece) { part.Write(APiece); });
  part.Commit();
  return path;
}

QString SaveRunLog(const QString& AHostText, const QString& AInfoText, const QString& AFolder, const TClock& AClock,
                   const QByteArray& ACodeSet, const TFormatSettings& AFormatSettings) {
  return SaveRunLog(AHostText, [&AInfoText] { return AInfoText; }, AFolder, AClock, ACodeSet, AFormatSettings);
}


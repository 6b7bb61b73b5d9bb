#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "QtPrinters.h"
#include "RunFace.h"
#include "RunLog.h"
#include "TextOutput.h"

namespace {

QDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// A clock that gives its readings in order, the last one from then on.
TClock Readings(std::vector<QDateTime> AReadings) {
  auto next = std::make_shared<size_t>(0);
  return [AReadings, next] { return AReadings[std::min((*next)++, AReadings.size() - 1)]; };
}

QByteArray ReadAll(const QString& APath) {
  QFile f(APath);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

// Everything in the folder, hidden files too: a temporary file left behind
// must show.
QStringList Entries(const QString& AFolder) {
  return QDir(AFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

const QByteArray kBom("\xEF\xBB\xBF");

// How a child process ended: its exit code, or why it could not do its work.
struct TChildEnd {
  int Code = -1;
  std::string Skip;
};

// Runs ABody in a child process, so that what it does to its process (a mount
// namespace of its own, a file size limit) ends with it and no other test
// sees it. ABody checks with the usual EXPECTs, whose failures the child
// prints; it returns why it cannot do its work, or an empty text.
TChildEnd InChildProcess(const std::function<std::string()>& ABody) {
  constexpr int kSkipped = 77;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {-1, std::string("pipe: ") + std::strerror(errno)};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return {-1, std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    close(pipeFds[0]);
    std::string skip;
    try {
      skip = ABody();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected exception: " << e.what();
    }
    if (!skip.empty()) (void)!write(pipeFds[1], skip.data(), skip.size());
    std::fflush(nullptr);
    _exit(!skip.empty() ? kSkipped : ::testing::Test::HasFailure() ? 1 : 0);
  }
  close(pipeFds[1]);
  TChildEnd end;
  char buf[256];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;)
    if (n > 0) end.Skip.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (end.Code != kSkipped) end.Skip.clear();
  return end;
}

TEST(SafeFileNameText, ReplacesWhatNoPlatformAllowsInAName) {
  struct Case {
    QString host;
    QString expected;
  };
  const Case cases[] = {
      {QStringLiteral("198.18.1.1"), QStringLiteral("198.18.1.1")},
      {QStringLiteral("quenvar.com"), QStringLiteral("quenvar.com")},
      {QStringLiteral("a\\b/c:d*e?f\"g<h>i|j"), QStringLiteral("a_b_c_d_e_f_g_h_i_j")},
      {QStringLiteral("../../etc"), QStringLiteral(".._.._etc")},
      {QString::fromUtf8("x\ty\nz\x01") + QChar(0) + QChar(0x7F) + QChar(0x85), QStringLiteral("x_y_z____")},
      {QStringLiteral(" 成都 "), QStringLiteral(" 成都 ")},
      // Format characters: a right-to-left override, which would show the
      // rest of the name backwards, a zero-width space, a byte-order mark, a
      // soft hyphen, and a tag character beyond the Basic Multilingual
      // Plane (two UTF-16 units, one '_').
      {QStringLiteral("a\u202Egpj.exe"), QStringLiteral("a_gpj.exe")},
      {QStringLiteral("quenvar\u200B.com\uFEFF\u00AD"), QStringLiteral("quenvar_.com__")},
      {QStringLiteral("h") + QString::fromUcs4(U"\U000E0001") + QStringLiteral("x"), QStringLiteral("h_x")},
      // Characters beyond the plane that show stay as they are.
      {QString::fromUcs4(U"\U00020000\U0001F600"), QString::fromUcs4(U"\U00020000\U0001F600")},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileNameText(c.host), c.expected);
}

TEST(RunLogFileName, HostDayStampAndMomentNumber) {
  TFormatSettings comma;
  comma.DecimalSeparator = QStringLiteral(",");
  TFormatSettings slash;  // no locale has it, but it must not make a folder either
  slash.DecimalSeparator = QStringLiteral("/");
  const QDateTime t = At(2024, 1, 5, 9, 3, 7, 250);
  struct Case {
    QString host;
    QDateTime day, number;
    const TFormatSettings& settings;
    QString expected;
  };
  const TFormatSettings dot;
  const Case cases[] = {
      {QStringLiteral("198.18.1.1"), t, t, dot, QStringLiteral("ping 198.18.1.1日志20240105 45296.3771672454.txt")},
      {QStringLiteral("198.18.1.1"), t, t, comma, QStringLiteral("ping 198.18.1.1日志20240105 45296,3771672454.txt")},
      {QStringLiteral("198.18.1.1"), t, t, slash, QStringLiteral("ping 198.18.1.1日志20240105 45296_3771672454.txt")},
      // The clock passed midnight between the two readings.
      {QStringLiteral("h"), At(2024, 1, 5, 23, 59, 59, 999), At(2024, 1, 6, 0, 0, 1), dot,
       QStringLiteral("ping h日志20240105 45297.0000115741.txt")},
      {QString(), t, t, dot, QStringLiteral("ping 日志20240105 45296.3771672454.txt")},
      // Shown by a file manager, the override would have turned the rest of
      // the name around, so that it seemed to end in ".exe".
      {QStringLiteral("1\u202Eexe."), t, t, dot, QStringLiteral("ping 1_exe.日志20240105 45296.3771672454.txt")},
  };
  for (const Case& c : cases) EXPECT_EQ(RunLogFileName(c.host, c.day, c.number, c.settings), c.expected);
}

TEST(EncodeRunLog, ByteOrderMarkOrCodePageWithQuestionMarks) {
  struct Case {
    const char* codeSet;
    QString text;
    QByteArray expected;
  };
  const Case cases[] = {
      {"UTF-8", QStringLiteral("中\r\n"), kBom + "\xE4\xB8\xAD\r\n"},
      {"utf8", QStringLiteral("a"), kBom + "a"},
      {"UTF-8", QString(), kBom},
      {"GBK", QStringLiteral("正在 Ping ：\r\n"), QByteArray("\xD5\xFD\xD4\xDA Ping \xA3\xBA\r\n")},
      {"GBK", QStringLiteral("中文"), QByteArray("\xD6\xD0\xCE\xC4")},
      {"GBK", QStringLiteral("a😀b"), QByteArray("a?b")},  // one '?' for the whole character
      {"GB18030", QStringLiteral("中😀"), QByteArray("\xD6\xD0\x94\x39\xFC\x36")},
      {"ISO-8859-1", QStringLiteral("中é\r\n"), QByteArray("?\xE9\r\n")},
      {"ANSI_X3.4-1968", QStringLiteral("ping 成都"), QByteArray("ping ??")},
      {"NO-SUCH-CODE-SET", QStringLiteral("中"), kBom + "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeRunLog(c.text, c.codeSet), c.expected) << c.codeSet;
}

// A long text written in pieces is the same bytes, also where a character of
// two UTF-16 units falls on a piece's edge.
TEST(EncodeRunLog, InPiecesGivesTheSameBytes) {
  QString text;
  for (int i = 0; i < 3000; ++i) text += QStringLiteral("来自 198.18.1.2 的回复：😀\r\n");
  // The lines are 22 units long: one of these starts puts the emoji's first
  // unit last in the first piece.
  for (const QString& t : {text, text.mid(1), text.mid(2), text.mid(3), QString()}) {
    for (const char* codeSet : {"UTF-8", "GB18030"}) {
      QByteArray pieces;
      int count = 0;
      EncodeRunLogInPieces(t, codeSet, [&](const QByteArray& APiece) {
        pieces += APiece;
        ++count;
      });
      EXPECT_EQ(pieces, EncodeRunLog(t, codeSet)) << codeSet << " " << t.size();
      if (QByteArray(codeSet) == "UTF-8" && t.size() > 20000) {
        EXPECT_GT(count, 2);
      }
    }
  }
}

TEST(AnsiCodeSet, PlainCLocaleCountsAsUtf8) {
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, locale) == nullptr) continue;  // not generated on this machine
    EXPECT_EQ(AnsiCodeSet(), QByteArray("UTF-8")) << locale;
  }
  std::setlocale(LC_CTYPE, before.c_str());
}

TEST(SaveRunLog, WritesIntoTheFolderUnderTheSafeName) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("program")));
  const QString folder = root.path() + QStringLiteral("/program");
  const QString info = QStringLiteral("正在 Ping ：\r\n2024/1/5 09:03:07来自 198.18.0.2 的回复：字节=10时间=1毫秒TTL=64\r\n");

  // Day stamp first, then the moment number: readings on both sides of midnight.
  SaveRunLog(QStringLiteral("../up/x:y"), info, folder,
             Readings({At(2024, 1, 5, 23, 59, 59, 999), At(2024, 1, 6, 0, 0, 1)}), "UTF-8", TFormatSettings{});

  const QString name = QStringLiteral("ping .._up_x_y日志20240105 45297.0000115741.txt");
  EXPECT_EQ(Entries(folder), QStringList{name});
  EXPECT_EQ(Entries(root.path()), QStringList{QStringLiteral("program")});
  EXPECT_EQ(ReadAll(folder + QLatin1Char('/') + name), kBom + info.toUtf8());
}

TEST(SaveRunLog, ContentExactlyAsGivenAndSameNameOverwrites) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const TClock clock = Readings({At(2024, 1, 5, 9, 3, 7, 250)});
  const QString path = dir.path() + QStringLiteral("/ping h日志20240105 45296.3771672454.txt");
  struct Case {
    QString info;
    const char* codeSet;
    QByteArray bytes;
  };
  const Case cases[] = {
      {QStringLiteral("\r\n"), "UTF-8", kBom + "\r\n"},  // Stop before any run
      {QStringLiteral("typed\r\nby hand"), "UTF-8", kBom + "typed\r\nby hand"},
      {QStringLiteral("正在 Ping ：\r\n"), "GB18030", QByteArray("\xD5\xFD\xD4\xDA Ping \xA3\xBA\r\n")},
  };
  for (const Case& c : cases) {
    SaveRunLog(QStringLiteral("h"), c.info, dir.path(), clock, c.codeSet, TFormatSettings{});
    EXPECT_EQ(ReadAll(path), c.bytes);
  }
}

TEST(SaveRunLog, FolderThatRefusesTheFileNamesPathAndReasonBeforeTheTextIsBuilt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile plain(dir.path() + QStringLiteral("/plain"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  const QString readOnly = dir.path() + QStringLiteral("/read-only");
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("read-only")));
  QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  const bool root = geteuid() == 0;  // root writes into any folder
  const QStringList before = Entries(dir.path());

  // A run whose folder stays unwritable keeps a growing text: building and
  // encoding it at every attempt would cost more CPU with every ping.
  int calls = 0;
  const std::function<QString()> text = [&calls] {
    ++calls;
    return QStringLiteral("\r\n");
  };
  const QString suffix = QStringLiteral("日志20240105 45296.3771672454.txt");
  struct Case {
    QString folder;
    QString host;
    int error;
    bool needsUser;
  };
  const Case cases[] = {
      {dir.path() + QStringLiteral("/missing"), QStringLiteral("h"), ENOENT, false},
      {plain.fileName(), QStringLiteral("h"), ENOTDIR, false},
      {readOnly, QStringLiteral("h"), EACCES, true},
  };
  for (const Case& c : cases) {
    if (c.needsUser && root) continue;
    const QString path = c.folder + QStringLiteral("/ping ") + c.host + suffix;
    const std::string expected = "Cannot create file \"" + path.toStdString() + "\". " + std::strerror(c.error);
    try {
      SaveRunLog(c.host, text, c.folder, Readings({At(2024, 1, 5, 9, 3, 7, 250)}), "UTF-8", TFormatSettings{});
      ADD_FAILURE() << "no error for " << path.toStdString();
    } catch (const EFCreateError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_EQ(calls, 0) << path.toStdString();
    EXPECT_EQ(Entries(dir.path()), before) << path.toStdString();
  }
}

// A host too long for a file name loses the end of its part of the name,
// never the run: the name fits the file system's 255 bytes, a character of
// several bytes (or of two UTF-16 units) goes whole or not at all.
TEST(SaveRunLog, HostTooLongForAFileNameIsCutToFit) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString suffix = QStringLiteral("日志20240105 45296.3771672454.txt");
  const qsizetype room = 255 - QFile::encodeName(QStringLiteral("ping ") + suffix).size();
  struct Case {
    QString host;
    QString kept;
  };
  const Case cases[] = {
      {QString(300, QLatin1Char('x')), QString(room, QLatin1Char('x'))},
      {QString(room, QLatin1Char('x')), QString(room, QLatin1Char('x'))},
      {QString(100, QChar(0x6210)), QString(room / 3, QChar(0x6210))},  // 成, 3 bytes each
      {QStringLiteral("x") + QStringLiteral("😀").repeated(60),  // 4 bytes, two UTF-16 units each
       QStringLiteral("x") + QStringLiteral("😀").repeated(static_cast<int>((room - 1) / 4))},
  };
  for (const Case& c : cases) {
    const QString name = RunLogFileName(c.host, At(2024, 1, 5, 9, 3, 7, 250), At(2024, 1, 5, 9, 3, 7, 250), TFormatSettings{});
    EXPECT_LE(QFile::encodeName(name).size(), 255);
    EXPECT_EQ(name, QStringLiteral("ping ") + c.kept + suffix) << c.host.size();
    const QString path =
        SaveRunLog(c.host, QStringLiteral("\r\n"), dir.path(), Readings({At(2024, 1, 5, 9, 3, 7, 250)}), "UTF-8", TFormatSettings{});
    EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    QFile::remove(path);
  }
}

// A writer killed during a write leaves its hidden part behind; the next
// write in the folder removes it, and only it: never the part of a writer
// that lives (another copy of the program), nor anything else.
TEST(SaveRunLog, RemovesPartsLeftByWritersThatAreGone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const QString dead = QStringLiteral(".ping-%1-AbC123.part").arg(gone);
  const QString live = QStringLiteral(".ping-%1-AbC123.part").arg(::getppid());
  const QStringList kept = {live, QStringLiteral(".ping-AbC123.part"), QStringLiteral(".ping-x-AbC123.part"),
                            QStringLiteral("notes.part")};
  QStringList made = kept;
  made << dead;
  for (const QString& name : made) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  const QString path = SaveRunLog(QStringLiteral("h"), QStringLiteral("\r\n"), dir.path(),
                                  Readings({At(2024, 1, 5, 9, 3, 7, 250)}), "UTF-8", TFormatSettings{});
  QStringList expected = kept;
  expected << QFileInfo(path).fileName();
  expected.sort();
  EXPECT_EQ(Entries(dir.path()), expected);
}

TEST(SaveRunLog, FileModeIsAsForAnyNewFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.path() + QStringLiteral("/ping h日志20240105 45296.3771672454.txt");
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // Not the 0600 of a plain temporary file: others may read the log as
  // they may read any file the user makes.
  const Case cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
  const mode_t saved = ::umask(022);
  for (const Case& c : cases) {
    ::umask(c.umask);
    SaveRunLog(QStringLiteral("h"), QStringLiteral("\r\n"), dir.path(), Readings({At(2024, 1, 5, 9, 3, 7, 250)}),
               "UTF-8", TFormatSettings{});
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
  }
  ::umask(saved);
}

// A folder whose room runs out during a run and comes back later.
struct TRoom {
  const char* name;
  // Leaves room for a few KiB more in AFolder; returns why it cannot, or "".
  std::string (*Shrink)(const QString& AFolder);
  void (*Free)(const QString& AFolder);
  int error;  // what a write that does not fit meets
};

void PrintTo(const TRoom& ARoom, std::ostream* AOut) { *AOut << ARoom.name; }

const QString kFiller = QStringLiteral("/filler");

const TRoom kRooms[] = {
    {"SmallFileSystem",
     [](const QString& AFolder) -> std::string {
       // A tmpfs of 64 KiB in a mount namespace of the child's own: it
       // vanishes with the child, even when a check fails.
       if (unshare(CLONE_NEWNS) != 0)
         return std::string("a mount namespace of its own needs root: ") + std::strerror(errno);
       if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
         return std::string("cannot make / private: ") + std::strerror(errno);
       const QByteArray folder = QFile::encodeName(AFolder);
       if (mount("tmpfs", folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
         return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
       struct statvfs fs {};
       if (statvfs(folder.constData(), &fs) != 0) return std::string("statvfs: ") + std::strerror(errno);
       QFile filler(AFolder + kFiller);
       const qsizetype room = 8192;
       const auto free = static_cast<qsizetype>(fs.f_bavail * fs.f_frsize);
       if (!filler.open(QIODevice::WriteOnly) || filler.write(QByteArray(free - room, 'f')) != free - room ||
           !filler.flush())
         ADD_FAILURE() << "cannot fill the file system: " << filler.errorString().toStdString();
       return {};
     },
     [](const QString& AFolder) { EXPECT_TRUE(QFile::remove(AFolder + kFiller)); }, ENOSPC},
    {"FileSizeLimit",
     [](const QString&) -> std::string {
       // Needs no root: past the limit a write meets EFBIG (the signal that
       // would end the process is ignored).
       std::signal(SIGXFSZ, SIG_IGN);
       rlimit limit{};
       getrlimit(RLIMIT_FSIZE, &limit);
       limit.rlim_cur = 8192;
       if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
       return {};
     },
     [](const QString&) {
       rlimit limit{};
       getrlimit(RLIMIT_FSIZE, &limit);
       limit.rlim_cur = limit.rlim_max;
       EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
     },
     EFBIG},
};

// Reply lines AFrom to ATo, as the reply box holds them.
QString Lines(int AFrom, int ATo) {
  QString out;
  for (int i = AFrom; i <= ATo; ++i)
    out += QStringLiteral("2024/1/5 09:03:07来自 198.18.0.2 的回复：字节=10时间=1毫秒TTL=64 #%1\r\n").arg(i);
  return out;
}

class FolderThatFillsUp : public ::testing::TestWithParam<TRoom> {};

TEST_P(FolderThatFillsUp, FailedWriteLeavesNothingAndEveryLineReachesTheFilesOnce) {
  const TRoom& room = GetParam();
  const QDateTime first = At(2024, 1, 5, 9, 3, 7, 250);
  const QDateTime second = first.addSecs(20);
  const QDateTime third = first.addSecs(40);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.path();
  const TChildEnd end = InChildProcess([&]() -> std::string {
    if (std::string why = room.Shrink(folder); !why.empty()) return why;
    // As the run does it: a text that could not be saved stays and goes
    // with the next file.
    SaveRunLog(QStringLiteral("h"), Lines(1, 10), folder, Readings({first}), "UTF-8", TFormatSettings{});
    const QStringList before = Entries(folder);
    const QString path = folder + QLatin1Char('/') + RunLogFileName(QStringLiteral("h"), second, second, {});
    try {
      SaveRunLog(QStringLiteral("h"), Lines(11, 300), folder, Readings({second}), "UTF-8", TFormatSettings{});
      ADD_FAILURE() << "no error";
    } catch (const EWriteError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot write file \"" + path.toStdString() + "\". " + std::strerror(room.error));
    }
    EXPECT_EQ(Entries(folder), before) << "a failed write must leave nothing behind";

    room.Free(folder);
    SaveRunLog(QStringLiteral("h"), Lines(11, 310), folder, Readings({third}), "UTF-8", TFormatSettings{});
    QByteArray all;
    const QStringList logs = QDir(folder).entryList(QStringList{QStringLiteral("ping *.txt")}, QDir::Files, QDir::Name);
    for (const QString& name : logs) {
      const QByteArray bytes = ReadAll(folder + QLatin1Char('/') + name);
      EXPECT_TRUE(bytes.startsWith(kBom)) << name.toStdString();
      all += bytes.mid(kBom.size());
    }
    EXPECT_EQ(QString::fromUtf8(all), Lines(1, 310));
    return {};
  });
  if (!end.Skip.empty()) GTEST_SKIP() << end.Skip;
  EXPECT_EQ(end.Code, 0) << "the child's failures are printed above";
}

INSTANTIATE_TEST_SUITE_P(SaveRunLog, FolderThatFillsUp, ::testing::ValuesIn(kRooms),
                         [](const ::testing::TestParamInfo<TRoom>& AInfo) { return std::string(AInfo.param.name); });

TEST(ProgramFolder, IsTheFolderOfTheRunningProgram) {
  const QString folder = ProgramFolder();
  EXPECT_TRUE(folder.endsWith(QLatin1Char('/'))) << folder.toStdString();
  EXPECT_TRUE(QFileInfo(folder + QStringLiteral("run_logic_tests")).isExecutable()) << folder.toStdString();
}

TEST(EntryAppendix, LineBreakAfterOrBefore) {
  struct Case {
    QString box;
    QString entry;
    QString appendix;
  };
  const Case cases[] = {
      {QString(), QStringLiteral("a"), QStringLiteral("a\r\n")},
      {QString(), QString(), QStringLiteral("\r\n")},  // empty statistics box into an empty box
      {QStringLiteral("x\r\n"), QStringLiteral("a"), QStringLiteral("a\r\n")},
      {QStringLiteral("x"), QStringLiteral("a"), QStringLiteral("\r\na")},  // typed without Enter
      {QStringLiteral("x"), QStringLiteral("b1\r\nb2"), QStringLiteral("\r\nb1\r\nb2")},
      {QStringLiteral("x\r\n"), QStringLiteral("b1\r\nb2"), QStringLiteral("b1\r\nb2\r\n")},
      {QStringLiteral("时间=1毫秒"), QStringLiteral("a"), QStringLiteral("\r\na")},
      {QStringLiteral("毫秒\r"), QStringLiteral("a"), QStringLiteral("a\r\n")},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryAppendix(c.box, c.entry), c.appendix);
}

// Run logs stay beside a program whose folder is the user's alone, and go
// to the documents folder for an installed one, or one in a folder that is
// another user's, that others may write, or that the user cannot write.
TEST(RunLogFolder, ProgramFolderWhileTheUsersAloneElseTheDocumentsFolder) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QByteArray oldHome = qgetenv("HOME");
  const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", QFile::encodeName(home.path()));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
  const QString logs = home.path() + QStringLiteral("/Documents/Quenvar 本地网络侦测日志/");
  constexpr uid_t kNobody = 65534;

  const struct {
    const char* name;
    mode_t mode;
    bool anotherUsers;  // owned by nobody (65534): only root can give it away
    bool beside;
  } cases[] = {
      {"own, 0755", 0755, false, true},
      {"own, 0700", 0700, false, true},
      {"own, the group may write", 0775, false, false},
      {"own, others may write", 0757, false, false},
      {"own, world-writable and sticky as /tmp", 01777, false, false},
      {"own, world-writable", 0777, false, false},
      {"another user's, 0755", 0755, true, false},
      {"another user's, 0700", 0700, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anotherUsers && geteuid() != 0) {
      RecordProperty(c.name, "skipped: only root can give a folder to another user");
      continue;
    }
    QTemporaryDir program;
    ASSERT_TRUE(program.isValid());
    const QByteArray path = QFile::encodeName(program.path());
    ASSERT_EQ(chmod(path.constData(), c.mode), 0);
    if (c.anotherUsers) {
      ASSERT_EQ(chown(path.constData(), kNobody, kNobody), 0);
    }
    const QString folder = program.path() + QLatin1Char('/');
    EXPECT_EQ(RunLogFolderFor(folder), c.beside ? folder : logs);
    // And a run log really lands there.
    const QString written = SaveRunLog(QStringLiteral("h"), QStringLiteral("x"), RunLogFolderFor(folder));
    EXPECT_TRUE(written.startsWith(c.beside ? folder : logs)) << written.toStdString();
    QFile::remove(written);
  }
  // Installed: even root, who may write there, keeps out of /usr.
  EXPECT_EQ(RunLogFolderFor(QStringLiteral("/usr/bin/")), logs);
  EXPECT_TRUE(QFileInfo(logs).isDir());

  // A folder of the user's own that he cannot write, seen by an ordinary
  // user (root may write anywhere).
  QTemporaryDir program;
  ASSERT_TRUE(program.isValid());
  const QByteArray path = QFile::encodeName(program.path());
  ASSERT_EQ(chmod(QFile::encodeName(home.path()).constData(), 0777), 0);
  ASSERT_EQ(chmod(path.constData(), 0555), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.constData(), kNobody, kNobody), 0);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string outcome = "not a user";
    if (geteuid() != 0 || (setgid(kNobody) == 0 && setuid(kNobody) == 0))
      outcome = RunLogFolderFor(program.path() + QLatin1Char('/')).toStdString();
    const ssize_t n = write(fds[1], outcome.data(), outcome.size());
    _exit(n == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string outcome;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) outcome.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  chmod(path.constData(), 0755);
  EXPECT_EQ(QString::fromStdString(outcome), logs);

  qputenv("HOME", oldHome);
  if (oldConfig.isNull()) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", oldConfig);
}

}  // namespace

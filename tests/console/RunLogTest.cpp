/*
 * Checks how a run's text becomes a log file: the host is made fit for a file name, the name is
 * built from it and two clock readings, the text is encoded for a code set, and the bytes are
 * written to a folder. The steps are first tested alone with tables of input and expected result,
 * then together through SaveRunLog on temporary folders. Clocks, code sets and format settings are
 * passed in, so names and bytes can be compared exactly. The last tests cover failed writes, the
 * program's own folder and the line breaks between entries in a text box.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "QtPrinters.h"
#include "RunLog.h"

namespace {

// Times are in UTC, so the expected names don't depend on the time zone of the machine.
QDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// A clock that gives its readings in order, the last one from then on.
TClock Readings(std::vector<QDateTime> AReadings) {
  // The position is shared by all copies of the returned clock, so a copy goes on where another
  // stopped. With two readings the indexes run 0, 1, 1, 1; AReadings must hold at least one.
  auto next = std::make_shared<size_t>(0);
  return [AReadings, next] { return AReadings[std::min((*next)++, AReadings.size() - 1)]; };
}

QByteArray ReadAll(const QString& APath) {
  QFile f(APath);
  // The marker keeps a file that can't be opened apart from one that is empty.
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

const QByteArray kBom("\xEF\xBB\xBF");

// Each forbidden character becomes one underscore, so the length stays the same; dots, spaces and
// Chinese text are kept. In the control character row the NUL is appended separately, because a C
// string would end at it.
TEST(SafeFileNameText, ReplacesWhatNoPlatformAllowsInAName) {
  struct Case {
    QString host;
    QString expected;
  };
  const Case cases[] = {
      {QStringLiteral("192.168.1.1"), QStringLiteral("192.168.1.1")},
      {QStringLiteral("quenvar.com"), QStringLiteral("quenvar.com")},
      {QStringLiteral("a\\b/c:d*e?f\"g<h>i|j"), QStringLiteral("a_b_c_d_e_f_g_h_i_j")},
      {QStringLiteral("../../etc"), QStringLiteral(".._.._etc")},
      {QString::fromUtf8("x\ty\nz\x01") + QChar(0) + QChar(0x7F) + QChar(0x85), QStringLiteral("x_y_z____")},
      {QStringLiteral(" 成都 "), QStringLiteral(" 成都 ")},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileNameText(c.host), c.expected);
}

TEST(RunLogFileName, HostDayStampAndMomentNumber) {
  TFormatSettings comma;
  comma.DecimalSeparator = QStringLiteral(",");
  TFormatSettings slash;  // no locale has it, but it must not make a folder either
  slash.DecimalSeparator = QStringLiteral("/");
  // The number in the name counts days from 30 December 1899, with the time as a fraction: 5
  // January 2024 is 45296, and 09:03:07.250 is 32587.25 of 86400 seconds, or 0.3771672454. One
  // second past midnight on the next day gives 45297.0000115741.
  const QDateTime t = At(2024, 1, 5, 9, 3, 7, 250);
  struct Case {
    QString host;
    QDateTime day, number;
    const TFormatSettings& settings;
    QString expected;
  };
  const TFormatSettings dot;
  const Case cases[] = {
      {QStringLiteral("192.168.1.1"), t, t, dot, QStringLiteral("ping 192.168.1.1日志20240105 45296.3771672454.txt")},
      {QStringLiteral("192.168.1.1"), t, t, comma, QStringLiteral("ping 192.168.1.1日志20240105 45296,3771672454.txt")},
      {QStringLiteral("192.168.1.1"), t, t, slash, QStringLiteral("ping 192.168.1.1日志20240105 45296_3771672454.txt")},
      // The clock passed midnight between the two readings.
      {QStringLiteral("h"), At(2024, 1, 5, 23, 59, 59, 999), At(2024, 1, 6, 0, 0, 1), dot,
       QStringLiteral("ping h日志20240105 45297.0000115741.txt")},
      {QString(), t, t, dot, QStringLiteral("ping 日志20240105 45296.3771672454.txt")},
  };
  for (const Case& c : cases) EXPECT_EQ(RunLogFileName(c.host, c.day, c.number, c.settings), c.expected);
}

// UTF-8 output starts with the byte-order mark even when the text is empty, and other code sets
// get none. A character that the set lacks becomes a question mark, while GB18030 has four bytes
// for the emoji that GBK can't hold. An unknown set falls back to UTF-8 with the mark.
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

TEST(AnsiCodeSet, PlainCLocaleCountsAsUtf8) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, locale) == nullptr) continue;  // not generated on this machine
    EXPECT_EQ(AnsiCodeSet(), QByteArray("UTF-8")) << locale;
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_CTYPE, before.c_str());
}

TEST(SaveRunLog, WritesIntoTheFolderUnderTheSafeName) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // The log folder lies one level below the temporary root, so a host with "../" that climbed out
  // of it would leave a trace in the root's listing.
  ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("program")));
  const QString folder = root.path() + QStringLiteral("/program");
  const QString info = QStringLiteral("正在 Ping ：\r\n2024/1/5 09:03:07来自 198.18.0.2 的回复：字节=10时间=1毫秒TTL=64\r\n");

  // Day stamp first, then the moment number: readings on both sides of midnight.
  SaveRunLog(QStringLiteral("../up/x:y"), info, folder,
             Readings({At(2024, 1, 5, 23, 59, 59, 999), At(2024, 1, 6, 0, 0, 1)}), "UTF-8", TFormatSettings{});

  // The stamp is from the first reading, 5 January, and the number from the second, already 6
  // January; swapping the two clock calls would change both parts.
  const QString name = QStringLiteral("ping .._up_x_y日志20240105 45297.0000115741.txt");
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot), QStringList{name});
  EXPECT_EQ(QDir(root.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("program")});
  EXPECT_EQ(ReadAll(folder + QLatin1Char('/') + name), kBom + info.toUtf8());
}

// The clock repeats one reading, so all three saves go to the same path. Each comparison covers
// the whole file, so bytes left over from the save before would show.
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

// Each row makes creation fail for a different reason: no such folder, a plain file in the
// folder's place, a name beyond the usual 255 bytes, and a folder without write permission.
TEST(SaveRunLog, FileThatCannotBeMadeNamesPathAndReason) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile plain(dir.path() + QStringLiteral("/plain"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  const QString readOnly = dir.path() + QStringLiteral("/read-only");
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("read-only")));
  QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  const bool root = geteuid() == 0;  // root writes into any folder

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
      {dir.path(), QString(300, QLatin1Char('x')), ENAMETOOLONG, false},
      {readOnly, QStringLiteral("h"), EACCES, true},
  };
  for (const Case& c : cases) {
    if (c.needsUser && root) continue;
    // The hosts in the table hold no character that would be replaced, so the expected path can be
    // put together directly.
    const QString path = c.folder + QStringLiteral("/ping ") + c.host + suffix;
    const std::string expected = "Cannot create file \"" + path.toStdString() + "\". " + std::strerror(c.error);
    try {
      SaveRunLog(c.host, QStringLiteral("\r\n"), c.folder, Readings({At(2024, 1, 5, 9, 3, 7, 250)}), "UTF-8",
                 TFormatSettings{});
      // Without this line a save that threw nothing would pass unnoticed.
      ADD_FAILURE() << "no error for " << path.toStdString();
    } catch (const EFCreateError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST(WriteRunLogFile, ContentThatCannotBeWrittenIsAnError) {
  // /dev/full opens but refuses every byte: a cut file must not pass for a saved one.
  try {
    // The content is small enough to wait in a write buffer, so an error that appears only on
    // flushing has to be reported as well.
    WriteRunLogFile(QStringLiteral("/dev/full"), QByteArray("x\r\n"), "UTF-8");
    ADD_FAILURE() << "no error";
  } catch (const EWriteError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Cannot write file \"/dev/full\". ") + std::strerror(ENOSPC));
  }
}

TEST(ProgramFolder, IsTheFolderOfTheRunningProgram) {
  const QString folder = ProgramFolder();
  EXPECT_TRUE(folder.endsWith(QLatin1Char('/'))) << folder.toStdString();
  // Tied to the name of this test's executable; renaming the build target means changing it here.
  EXPECT_TRUE(QFileInfo(folder + QStringLiteral("console_logic_tests")).isExecutable()) << folder.toStdString();
}

// A box that is empty or ends in a line break gets the entry followed by a break. Otherwise the
// break goes in front and none follows: "x" plus "a" becomes "x\r\na", so the next entry again
// starts with a break. Breaks inside an entry stay untouched.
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
  };
  for (const Case& c : cases) EXPECT_EQ(EntryAppendix(c.box, c.entry), c.appendix);
}

}  // namespace

// The one reading of a command's words that ping, survey and trace share:
// a table of words in, the problem told and what was taken out. No process,
// no network.
#include <gtest/gtest.h>

#include <QStringList>

#include "CommandOptions.h"
#include "QtPrinters.h"

namespace {

// What a command with a table like ping's or survey's takes.
struct TTaken {
  QString Problem;
  QString Host;
  long Count = 0;
  QString Save;
  bool Verbose = false;
};

TTaken Parse(const QStringList& AWords, bool ATakesHost) {
  TTaken taken;
  const TCommandOptions options = {
      NumberOption(QStringLiteral("-n"), 100, QStringLiteral("需要一个正整数"), taken.Count),
      TextOption(QStringLiteral("--save"), QStringLiteral("需要一个文件"), taken.Save),
      SwitchOption(QStringLiteral("-v"), taken.Verbose),
  };
  taken.Problem = ParseCommandWords(AWords, options, ATakesHost ? OneHost(taken.Host) : TTakeOperand());
  return taken;
}

TEST(ParseCommandWords, OptionsValuesAndOperandsByOneRule) {
  const struct {
    QStringList words;
    bool takesHost;
    const char* problem;
    const char* host;
    long count;
    const char* save;
    bool verbose;
  } cases[] = {
      {{}, true, "", "", 0, "", false},  // a missing host is the command's to tell
      {{QStringLiteral("  h\u3000")}, true, "", "h", 0, "", false},
      {{QStringLiteral("-n"), QStringLiteral("5"), QStringLiteral("h")}, true, "", "h", 5, "", false},
      {{QStringLiteral("h"), QStringLiteral("-n"), QStringLiteral("100")}, true, "", "h", 100, "", false},
      {{QStringLiteral("h"), QStringLiteral("g")}, true, "多余的参数 g", "h", 0, "", false},
      // A number from 1 to the most, or the option's own words.
      {{QStringLiteral("-n"), QStringLiteral("0")}, true, "-n 需要一个正整数", "", 0, "", false},
      {{QStringLiteral("-n"), QStringLiteral("101")}, true, "-n 需要一个正整数", "", 0, "", false},
      {{QStringLiteral("-n"), QStringLiteral("3x")}, true, "-n 需要一个正整数", "", 0, "", false},
      {{QStringLiteral("-n"), QStringLiteral("-1")}, true, "-n 需要一个正整数", "", 0, "", false},
      {{QStringLiteral("h"), QStringLiteral("-n")}, true, "-n 需要一个正整数", "h", 0, "", false},  // missing at the end
      // A value is the next word, whatever it looks like; a switch takes none.
      {{QStringLiteral("--save"), QStringLiteral("-v")}, false, "", "", 0, "-v", false},
      {{QStringLiteral("--save"), QStringLiteral("--")}, false, "", "", 0, "--", false},
      {{QStringLiteral("--save"), QString()}, false, "--save 需要一个文件", "", 0, "", false},
      {{QStringLiteral("-v"), QStringLiteral("h")}, true, "", "h", 0, "", true},
      // "--" ends the options, once: after it every word is an operand.
      {{QStringLiteral("--"), QStringLiteral("-v")}, true, "", "-v", 0, "", false},
      {{QStringLiteral("--"), QStringLiteral("--")}, true, "", "--", 0, "", false},
      {{QStringLiteral("--"), QStringLiteral("h"), QStringLiteral("--")}, true, "多余的参数 --", "h", 0, "", false},
      {{QStringLiteral("-v"), QStringLiteral("--")}, false, "", "", 0, "", true},
      // A command without operands has room for none, before "--" or after.
      {{QStringLiteral("h")}, false, "多余的参数 h", "", 0, "", false},
      {{QStringLiteral("--"), QStringLiteral("h")}, false, "多余的参数 h", "", 0, "", false},
      {{QStringLiteral("-x")}, true, "未知选项 -x", "", 0, "", false},
      {{QStringLiteral("-")}, true, "未知选项 -", "", 0, "", false},
      {{QStringLiteral("--n")}, true, "未知选项 --n", "", 0, "", false},
      // The first problem is the one told.
      {{QStringLiteral("-x"), QStringLiteral("-n"), QStringLiteral("0")}, true, "未知选项 -x", "", 0, "", false},
      {{QStringLiteral("h"), QStringLiteral("g"), QStringLiteral("-x")}, true, "多余的参数 g", "h", 0, "", false},
      // What is quoted back shows its control characters, never sends them.
      {{QStringLiteral("-\x1B[2J")}, true, "未知选项 -<U+001B>[2J", "", 0, "", false},
      {{QStringLiteral("h"), QStringLiteral("g\x07")}, true, "多余的参数 g<U+0007>", "h", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.join(QLatin1Char('|')).toStdString());
    const TTaken taken = Parse(c.words, c.takesHost);
    EXPECT_EQ(taken.Problem, QString::fromUtf8(c.problem));
    EXPECT_EQ(taken.Host, QString::fromUtf8(c.host));
    EXPECT_EQ(taken.Count, c.count);
    EXPECT_EQ(taken.Save, QString::fromUtf8(c.save));
    EXPECT_EQ(taken.Verbose, c.verbose);
  }
}

TEST(HostArgumentProblem, MissingOrNotForATerminal) {
  EXPECT_EQ(HostArgumentProblem(QStringLiteral("ping"), QString()), QStringLiteral("ping 需要一个主机"));
  EXPECT_EQ(HostArgumentProblem(QStringLiteral("trace"), QString()), QStringLiteral("trace 需要一个主机"));
  EXPECT_EQ(HostArgumentProblem(QStringLiteral("ping"), QStringLiteral("198.18.0.2")), QString());
  EXPECT_EQ(HostArgumentProblem(QStringLiteral("ping"), QStringLiteral("h\x1B")),
            QStringLiteral("主机不能含有控制字符或格式字符：h<U+001B>"));
}

}  // namespace

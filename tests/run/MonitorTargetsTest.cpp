// The monitor's targets file: what a file gives, and how a bad one is refused
// with the number of its first bad line.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <ostream>
#include <string>
#include <vector>

#include "MonitorTargets.h"
#include "ProductHosts.h"
#include "QtPrinters.h"

namespace {

// Feeds target files to the parser, mostly as bytes held in memory, and checks either the targets
// they give or the exact refusal. Each row of the table runs through one parameterized test, which
// compares the refusal's text and line before it looks at the targets. Separate tests cover region
// labels, the limits on targets and bytes, a file that can't be read, and the list used without a
// file. Only the byte limit and the missing file go through the disk.
struct TargetsCase {
  const char* Name;
  QByteArray Text;
  std::vector<std::pair<QString, QString>> Targets;  // name and host, when the file is taken
  // Stays 0 for a good file and also for a refusal of the file as a whole, such as one without
  // targets or one that is not UTF-8.
  int Line = 0;                                       // the bad line, when it is refused
  QString Problem = {};                               // the refusal's text
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TargetsCase.
void PrintTo(const TargetsCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class TargetsFileTable : public testing::TestWithParam<TargetsCase> {};

TEST_P(TargetsFileTable, TakesAGoodFileAndRefusesABadOneByItsLine) {
  const TargetsCase& c = GetParam();
  const TTargetsFile file = ParseTargets(c.Text);
  EXPECT_EQ(file.Problem, c.Problem);
  EXPECT_EQ(file.Line, c.Line);
  // Branches on the parser's answer, not on the case. A good file refused by mistake has already
  // failed on its Problem above, so the early return hides nothing.
  if (file.Refused()) {
    // A refusal keeps no partial list: HostAlone has a good first line, yet gives no targets.
    EXPECT_TRUE(file.Targets.empty());
    return;
  }
  std::vector<std::pair<QString, QString>> got;
  for (const TMonitorTarget& t : file.Targets) {
    got.emplace_back(t.Name, t.Host);
    EXPECT_TRUE(t.Region.isEmpty());
  }
  EXPECT_EQ(got, c.Targets);
}

// A file that lists the product's regions (the example under /etc) labels
// them as the default targets are labelled; its own sites stay without.
TEST(TargetsFile, ARegionsHostCarriesItsRegion) {
  const TRegion& first = Regions()[0];
  const TRegion& last = Regions()[RegionCount - 1];
  // The first region's host is in upper case with a final dot, the last as it stands, so the match
  // must ignore both differences.
  const TTargetsFile file = ParseTargets("office 198.18.1.2\nmine " + first.Target.toUpper().toUtf8() + ".\nthere " +
                                         last.Target.toUtf8() + "\n");
  ASSERT_FALSE(file.Refused()) << file.Problem.toStdString();
  ASSERT_EQ(file.Targets.size(), 3u);
  EXPECT_TRUE(file.Targets[0].Region.isEmpty());
  EXPECT_EQ(file.Targets[1].Region, first.Label);
  EXPECT_EQ(file.Targets[2].Region, last.Label);
}

const QString Longest = QString(64, QLatin1Char('n'));

// The split literals are needed: a hex escape takes every hex digit after it, so \xBF would
// swallow the "a" and \xAE the "c". Names become part of the test names, so they must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetsFileTable,
    testing::Values(
        TargetsCase{"TwoTargetsCommentsAndBlankLines",
                    "# sites\n\nchengdu 198.18.1.2   # the office\n\t上海\tfd00:198:18:1::2\n",
                    {{QStringLiteral("chengdu"), QStringLiteral("198.18.1.2")},
                     {QStringLiteral("上海"), QStringLiteral("fd00:198:18:1::2")}}},
        TargetsCase{"WindowsLineEndsAndAByteOrderMark", "\xEF\xBB\xBF" "a host.example\r\nb [fd00::2]\r\n",
                    {{QStringLiteral("a"), QStringLiteral("host.example")}, {QStringLiteral("b"), QStringLiteral("[fd00::2]")}}},
        TargetsCase{"LongestName", Longest.toUtf8() + " 198.18.1.2\n", {{Longest, QStringLiteral("198.18.1.2")}}},
        TargetsCase{"HostAlone", "ok 198.18.1.2\n198.18.1.3\n", {}, 2,
                    QStringLiteral("第 2 行：应为“名称 主机”两项，实际有 1 项")},
        TargetsCase{"ThreeWords", "a 198.18.1.2 extra\n", {}, 1, QStringLiteral("第 1 行：应为“名称 主机”两项，实际有 3 项")},
        TargetsCase{"NameUsedTwice", "a 198.18.1.2\nb 198.18.1.3\na 198.18.1.4\n", {}, 3,
                    QStringLiteral("第 3 行：名称“a”已在第 1 行使用")},
        TargetsCase{"NameTooLong", Longest.toUtf8() + "x 198.18.1.2\n", {}, 1, QStringLiteral("第 1 行：名称超过 64 个字符")},
        // A name turned around on screen, or a host that would read as an option.
        TargetsCase{"NameWithADirectionOverride", "ab\xE2\x80\xAE" "cd 198.18.1.2\n", {}, 1,
                    QStringLiteral("第 1 行：名称“abcd”含有不可见的控制字符或格式字符（U+202e）")},
        TargetsCase{"HostWithAnEscape", "a 198.18.1.2\x1B[2J\n", {}, 1,
                    QStringLiteral("第 1 行：主机“198.18.1.2[2J”含有不可见的控制字符或格式字符（U+001b）")},
        TargetsCase{"HostLikeAnOption", "a --listen\n", {}, 1, QStringLiteral("第 1 行：主机“--listen”不能以 - 开头")},
        TargetsCase{"NoTargets", "# nothing yet\n\n", {}, 0, QStringLiteral("目标文件中没有目标")},
        TargetsCase{"NotUtf8", "a h\xFF\n", {}, 0, QStringLiteral("目标文件不是 UTF-8 文本")}),
    [](const testing::TestParamInfo<TargetsCase>& AInfo) { return AInfo.param.Name; });

TEST(TargetsFile, BoundsTheNumberOfTargetsAndTheFile) {
  QByteArray text;
  // The <= writes one line more than the limit, and the numbered names differ so that no duplicate
  // is refused first.
  for (int i = 0; i <= MaxMonitorTargets; ++i) text += "t" + QByteArray::number(i) + " 198.18.1.2\n";
  const TTargetsFile many = ParseTargets(text);
  EXPECT_EQ(many.Line, MaxMonitorTargets + 1);
  EXPECT_EQ(many.Problem, QStringLiteral("第 %1 行：目标过多（最多 %2 个）").arg(MaxMonitorTargets + 1).arg(MaxMonitorTargets));

  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("targets"));
  QFile big(path);
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  // One byte over the limit. The content is a single comment, so without the size check the
  // refusal would be the one for no targets.
  big.write(QByteArray(MaxTargetsFileBytes + 1, '#'));
  // Closing writes out the buffered bytes before the reader opens the same path.
  big.close();
  EXPECT_EQ(ReadTargetsFile(path).Problem, QStringLiteral("目标文件超过 1048576 字节"));
  const TTargetsFile missing = ReadTargetsFile(dir.filePath(QStringLiteral("none")));
  // Only the start is compared, as the temporary folder's path differs in each run.
  EXPECT_TRUE(missing.Problem.startsWith(QStringLiteral("无法读取目标文件“"))) << missing.Problem.toStdString();
}

TEST(TargetsFile, WithoutAFileTheTargetsAreTheProductsRegions) {
  const std::vector<TMonitorTarget> targets = RegionMonitorTargets();
  ASSERT_EQ(targets.size(), static_cast<size_t>(RegionCount));
  for (size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(targets[i].Name, Regions()[i].Label);
    EXPECT_EQ(targets[i].Region, Regions()[i].Label);
    EXPECT_EQ(targets[i].Host, Regions()[i].Target);
  }
}

}  // namespace

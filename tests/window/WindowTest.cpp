// The window driven as a user would: controls found by object name, clicks,
// replies from test hosts in peer namespaces, run log files in a test folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QUrl>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QTextBlock>
#include <QTest>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "PingUnit.h"
#include "TestNetwork.h"
#include "QtPrinters.h"
#include "TextBox.h"
#include "WindowTestSupport.h"

namespace {

struct ControlCase {
  const char* name;
  const char* className;
  const char* text;
  QRect geometry;
  bool visible;
  const char* fontFamily;
  int fontPixels;
};

TEST(Window, ControlsAsTheLayoutGivesThem) {
  TPingForm form;
  form.show();
  const ControlCase cases[] = {
      {"Label1", "QLabel", "ping地址：", {8, 14, 73, 20}, true, "微软雅黑", 14},
      {"edtHost", "QLineEdit", "www.quenvar.com", {80, 9, 313, 28}, true, "微软雅黑", 14},
      {"Button1", "QPushButton", "开始", {80, 40, 120, 36}, true, "微软雅黑", 14},
      {"Button2", "QPushButton", "停止", {216, 40, 120, 36}, true, "微软雅黑", 14},
      {"btn1", "QPushButton", "Quenvar各地服务器网络速度测试", {448, 1, 281, 60}, true, "微软雅黑", 14},
      {"Memo1", "QPlainTextEdit", "", {8, 88, 721, 161}, true, "黑体", 16},
      {"Info", "QPlainTextEdit", "", {8, 256, 721, 257}, true, "黑体", 16},
      {"Label2", "QLabel", "ping频率：", {8, 48, 73, 20}, false, "微软雅黑", 14},
      {"Edit1", "QLineEdit", "1", {80, 41, 73, 28}, false, "微软雅黑", 14},
      {"Label3", "QLabel", "毫秒", {160, 45, 28, 20}, false, "微软雅黑", 14},
      {"CheckBox1", "QCheckBox", "只显示ping大于80毫秒的数据", {272, -14, 185, 17}, false, "微软雅黑", 14},
  };
  // The window opens at the design size with the latency chart's band
  // under it (the chart is chosen unless the user hid it); the controls of
  // the stored layout are where it puts them, at that size and at the
  // design size itself, where the chart has no room.
  EXPECT_EQ(form.size(), QSize(745, 575 + TPingForm::ChartBand));
  EXPECT_TRUE(form.ChartShown());
  for (const QSize size : {QSize(745, 575 + TPingForm::ChartBand), QSize(745, 575)}) {
  SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
  form.resize(size);
  EXPECT_EQ(form.ts1->size(), TPingForm::DesignPage + QSize(0, size.height() - 575));
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* w = form.findChild<QWidget*>(QString::fromLatin1(c.name));
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), c.className);
    EXPECT_EQ(w->parentWidget()->objectName(), "ts1");
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* m = qobject_cast<QPlainTextEdit*>(w)) text = m->toPlainText();
    EXPECT_EQ(text, QString::fromUtf8(c.text));
    EXPECT_EQ(w->geometry(), c.geometry);
    EXPECT_EQ(w->isVisible(), c.visible);
    EXPECT_EQ(w->font().family(), QString::fromUtf8(c.fontFamily));
    EXPECT_EQ(w->font().pixelSize(), c.fontPixels);
  }
  }
  EXPECT_FALSE(form.ChartShown());
  EXPECT_TRUE(form.CheckBox1->isChecked());

  EXPECT_EQ(form.windowTitle(), "Quenvar-本地网络侦测");
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(form.font().family(), "宋体");
  EXPECT_EQ(form.pgc1->count(), 2);
  EXPECT_EQ(form.pgc1->tabText(0), "  Quenvar-本地网络侦测   ");
  EXPECT_EQ(form.pgc1->currentWidget(), form.ts1);
  EXPECT_EQ(form.pgc1->geometry(), form.rect());
  EXPECT_EQ(form.pgc1->tabBar()->height(), 40);

  // Tab order: Button1, Button2, Info, Memo1, edtHost, Edit1, CheckBox1,
  // btn1; the chart's check box after them.
  const QWidget* order[] = {form.Button1, form.Button2, form.Info, form.Memo1, form.edtHost, form.Edit1, form.CheckBox1,
                            form.btn1};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    const QWidget* next = order[i]->nextInFocusChain();
    while (next && next->focusProxy()) next = next->nextInFocusChain();
    EXPECT_EQ(next, order[i + 1]) << order[i]->objectName().toStdString();
  }
  const QWidget* afterSurvey = form.btn1->nextInFocusChain();
  while (afterSurvey && !(afterSurvey->focusPolicy() & Qt::TabFocus)) afterSurvey = afterSurvey->nextInFocusChain();
  EXPECT_EQ(afterSurvey, form.chkPingChart);

  EXPECT_FALSE(form.Timer1->Enabled());
  EXPECT_EQ(form.Timer1->Interval(), 1);
  EXPECT_FALSE(form.tmr1->Enabled());
  EXPECT_EQ(form.tmr1->Interval(), 5000);
  EXPECT_EQ(form.ICMP->ReceiveTimeout(), 5000);
  EXPECT_EQ(form.ICMP->PacketSize(), 32);
  EXPECT_EQ(form.ICMP->Protocol(), 1);
  EXPECT_EQ(form.ICMP->ProtocolIPv6(), 58);
  EXPECT_EQ(form.RegionStep(), 0);
  EXPECT_TRUE(form.RegionSummaries().isEmpty());
  EXPECT_EQ(form.RunStatistics().SentCount, 0);
}

// Tab in a text box moves on to the next control of the tab order.
TEST(Window, TabInTheTextBoxesMovesOn) {
  TPingForm form;
  form.show();
  QApplication::setActiveWindow(&form);
  for (auto [box, next] : {std::pair<QWidget*, QWidget*>{form.Info, form.Memo1}, {form.Memo1, form.edtHost}}) {
    box->setFocus();
    ASSERT_TRUE(WaitFor([&] { return box->hasFocus(); }, 1000));
    QTest::keyClick(box, Qt::Key_Tab);
    EXPECT_TRUE(next->hasFocus()) << box->objectName().toStdString();
  }
  EXPECT_EQ(form.Info->toPlainText(), "");
  EXPECT_EQ(form.Memo1->toPlainText(), "");
}

// The reply box under a run's stream of entries, which it shows by frames:
// its text (run logs are its text) is exactly what its rule for an entry
// makes, through adds, clears and replaced texts, however many entries come
// at once; each entry is in its text at once, behind the caret, and
// scrolled into view within 50 ms; and what the box shows on screen is what
// it holds, however many frames scrolled it.
struct BoxStep {
  const char* what;
  std::function<void(QPlainTextEdit*)> act;
  QString text;  // the whole text afterwards
};

TEST(Window, InfoKeepsItsTextAndShowsEachEntryWithinFiftyMilliseconds) {
  TPingForm form;
  form.show();
  QPlainTextEdit* box = form.Info;
  QString many;
  for (int i = 0; i < 2500; ++i) many += QStringLiteral("第 %1 行\r\n").arg(i);
  const std::vector<BoxStep> steps = {
      {"2500 adds, read at once",
       [](QPlainTextEdit* b) {
         for (int i = 0; i < 2500; ++i) BoxAdd(b, QStringLiteral("第 %1 行").arg(i));
       },
       many},
      {"cleared, then an entry with a line break inside",
       [](QPlainTextEdit* b) {
         BoxClear(b);
         BoxAdd(b, QStringLiteral("a"));
         BoxAdd(b, QStringLiteral("b\r\nc"));
       },
       QStringLiteral("a\r\nb\r\nc\r\n")},
      {"set text without a final break, then an empty entry",
       [](QPlainTextEdit* b) {
         BoxSetText(b, QStringLiteral("x"));
         for (const char* entry : {"y", "", "z"}) BoxAdd(b, QString::fromUtf8(entry));
       },
       QStringLiteral("x\r\ny\r\nz\r\n")},
      {"a CR ending one entry and an LF starting the next stay two breaks",
       [](QPlainTextEdit* b) {
         BoxSetText(b, QStringLiteral("x"));
         for (const char* entry : {"p\r", "\nq", "r\n", "s"}) BoxAdd(b, QString::fromUtf8(entry));
       },
       QStringLiteral("x\r\np\r\n\r\nq\r\nr\r\n\r\ns\r\n")},
      {"set text right after an add",
       [](QPlainTextEdit* b) {
         BoxAdd(b, QStringLiteral("u"));
         BoxSetText(b, QStringLiteral("m\r\nn\r\n"));
         BoxAdd(b, QStringLiteral("t"));
       },
       QStringLiteral("m\r\nn\r\nt\r\n")},
      {"clear right after an add",
       [](QPlainTextEdit* b) {
         BoxAdd(b, QStringLiteral("w"));
         BoxClear(b);
         BoxAdd(b, QStringLiteral("k"));
       },
       QStringLiteral("k\r\n")},
  };
  for (const BoxStep& step : steps) {
    step.act(box);
    EXPECT_EQ(BoxText(box), step.text) << step.what;
  }

  const QString line = QStringLiteral("2024-05-01 12:00:00 来自 198.18.1.2 的回复：字节=10时间=1毫秒TTL=64");
  // The line's row lies wholly inside the box's view.
  const auto inView = [&] {
    const QTextBlock last = box->document()->lastBlock().previous();
    return last.text() == line && box->viewport()->rect().contains(box->cursorRect(QTextCursor(last)));
  };
  BoxSetText(box, many);  // shown from its top
  // A run's box stands at its bottom: each new line must be scrolled to.
  WaitFor([] { return false; }, 2 * BoxFrameMs);  // the new text's scroll range
  box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
  ASSERT_GT(box->verticalScrollBar()->value(), 0);
  for (int i = 0; i < 3; ++i) {
    BoxAdd(box, line);
    EXPECT_TRUE(BoxText(box).endsWith(line + QStringLiteral("\r\n"))) << i;
    ASSERT_TRUE(WaitFor([&] { return inView() && box->textCursor().atEnd(); }, 50)) << i;
  }

  // A stream at a run's pace, a line each 10 ms with a statistics entry
  // among them, then the screen: the box scrolled and repainted only what
  // changed, frame after frame, and must show what a fresh rendering shows.
  int added = 0;
  QTimer stream;
  QObject::connect(&stream, &QTimer::timeout, [&] {
    BoxAdd(box, added == 30 ? QStringLiteral("统计\r\n  已发送 = 30") : line);
    if (++added == 60) stream.stop();
  });
  stream.start(10);
  ASSERT_TRUE(WaitFor([&] { return added == 60; }, 5000));
  const auto shown = [&] {
    const QPoint at = box->mapTo(&form, QPoint(0, 0));
    return form.screen()->grabWindow(form.winId(), at.x(), at.y(), box->width(), box->height()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  ASSERT_FALSE(shown().isNull());
  EXPECT_TRUE(WaitFor([&] { return shown() == box->grab().toImage().convertToFormat(QImage::Format_RGB32); }, 2000));
}

// The reply box follows new lines only while its view is at the bottom and
// nothing is selected: a user who scrolls up to read, or selects lines to
// copy, keeps his view and his selection while the run goes on.
TEST(Window, InfoFollowsNewLinesOnlyWhileItsViewIsAtTheBottom) {
  TPingForm form;
  form.show();
  QPlainTextEdit* box = form.Info;
  QScrollBar* bar = box->verticalScrollBar();
  int added = 0;
  const auto add = [&](int ACount) {
    for (int i = 0; i < ACount; ++i) BoxAdd(box, QStringLiteral("第 %1 行").arg(added++));
    WaitFor([] { return false; }, 2 * BoxFrameMs);
  };
  const auto topLine = [&] { return box->cursorForPosition(QPoint(2, 2)).block().text(); };
  add(300);
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());

  bar->setValue(100);  // the user scrolls up to read
  const QString reading = topLine();
  add(50);
  EXPECT_EQ(bar->value(), 100);
  EXPECT_EQ(topLine(), reading);

  // Back at the bottom, the box follows again.
  bar->setValue(bar->maximum());
  add(50);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(topLine(), box->cursorForPosition(QPoint(2, 2)).block().text());
  EXPECT_TRUE(box->textCursor().atEnd());

  // Lines selected at the bottom stay selected, and in view.
  QTextCursor selection = box->cursorForPosition(QPoint(2, box->viewport()->height() / 2));
  selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  box->setTextCursor(selection);
  const QString selected = box->textCursor().selectedText();
  const int at = bar->value();
  add(50);
  EXPECT_EQ(box->textCursor().selectedText(), selected);
  EXPECT_EQ(bar->value(), at);

  // Emptied at a 2000th ping, the box follows again from its top.
  box->setTextCursor(QTextCursor(box->document()));
  BoxClear(box);
  add(300);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(BoxText(box).endsWith(QStringLiteral("第 %1 行\r\n").arg(added - 1)));
}

// The reply box's bar repaints only when what it shows changes, and what is
// on the screen is then what the bar's state looks like: also after a paint
// of part of the bar came between a change and the handle's following it.
TEST(Window, InfoBarOnTheScreenFollowsItsRange) {
  TPingForm form;
  form.show();
  QPlainTextEdit* box = form.Info;
  QScrollBar* bar = box->verticalScrollBar();
  const auto onScreen = [&] {
    const QPoint at = bar->mapTo(&form, QPoint(0, 0));
    return form.screen()->grabWindow(form.winId(), at.x(), at.y(), bar->width(), bar->height()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const auto asDrawn = [&] { return bar->grab().toImage().convertToFormat(QImage::Format_RGB32); };
  int added = 0;
  const auto add = [&](int ACount) {
    for (int i = 0; i < ACount; ++i) BoxAdd(box, QStringLiteral("第 %1 行").arg(added++));
    BoxFlush(box);
  };
  add(15);  // a handle as long as most of the bar
  ASSERT_GT(bar->maximum(), 0);
  ASSERT_TRUE(WaitFor([&] { return onScreen() == asDrawn(); }, 2000));
  const QImage longHandle = onScreen();

  // Inside the handle's frame: the bar waits. Its top is painted meanwhile
  // by itself (as when something passes over it), with the handle's new
  // look; the rest of the bar must follow.
  add(40);
  bar->repaint(0, 0, bar->width(), 4);
  ASSERT_TRUE(WaitFor([&] { return onScreen() != longHandle && onScreen() == asDrawn(); }, 2 * BoxHandleFrameMs + 500))
      << "the handle did not follow the range";
}

// The host field holds one line of plain text: what is pasted with a line
// break keeps what stands before the first break, and control and format
// characters, typed or pasted, stay out.
TEST(Window, HostFieldKeepsOneLineOfPlainText) {
  TPingForm form;
  enum THow { Pasted, Typed };
  const struct {
    const char* name;
    THow how;
    const char* before;  // the field's text, '|' at the caret
    QString put;
    const char* after;   // '|' at the caret
  } cases[] = {
      {"address and line end", Pasted, "|", QStringLiteral("198.18.1.2\n"), "198.18.1.2|"},
      {"windows line end", Pasted, "|", QStringLiteral("198.18.1.2\r\n"), "198.18.1.2|"},
      {"two lines", Pasted, "|", QStringLiteral("198.18.1.2\n198.18.2.2"), "198.18.1.2|"},
      {"into the middle", Pasted, "ab|cd", QStringLiteral("x\ny"), "abx|cd"},
      {"one line", Pasted, "ab|", QStringLiteral("cd"), "abcd|"},
      {"escape sequence", Pasted, "|", QStringLiteral("\x1B[2J198.18.1.2\x1B]0;x\x07"), "[2J198.18.1.2]0;x|"},
      {"right-to-left override", Pasted, "198.18.|", QStringLiteral("\u202E2.1"), "198.18.2.1|"},
      {"zero-width and tab", Pasted, "quenvar|.com", QStringLiteral("\u200B\t\u2060\u00AD"), "quenvar|.com"},
      {"format character beyond the plane", Pasted, "|", QStringLiteral("h") + QString::fromUcs4(U"\U000E0001") + QStringLiteral("x"), "hx|"},
      {"delete and C1 controls", Pasted, "|", QStringLiteral("a\x7F\u0085\u009Bb"), "ab|"},
      {"typed override", Typed, "ab|cd", QStringLiteral("\u202E"), "ab|cd"},
      {"typed zero-width joiner", Typed, "ab|", QStringLiteral("\u200D"), "ab|"},
      {"typed letter", Typed, "ab|", QStringLiteral("c"), "abc|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString before = QString::fromUtf8(c.before);
    form.edtHost->setText(QString(before).remove(QLatin1Char('|')));
    form.edtHost->setCursorPosition(static_cast<int>(before.indexOf(QLatin1Char('|'))));
    if (c.how == Pasted) {
      QApplication::clipboard()->setText(c.put);
      form.edtHost->paste();
    } else {
      // A key whose text is the character, as a keyboard layout or an input
      // method gives it.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, c.put);
      QApplication::sendEvent(form.edtHost, &press);
    }
    const QString after = QString::fromUtf8(c.after);
    EXPECT_EQ(form.edtHost->text(), QString(after).remove(QLatin1Char('|')));
    EXPECT_EQ(form.edtHost->cursorPosition(), after.indexOf(QLatin1Char('|')));
  }
}

// A window whose run log files go to a folder of the test's own.
class WindowRun : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    FForm.Run().LogFolder = FDir.path() + QLatin1Char('/');
    FForm.show();
  }
  QStringList Files() const { return LogFiles(FDir.path()); }
  QString FilePath(const QString& AName) const { return FDir.filePath(AName); }
  QStringList InfoLines() const { return BoxText(FForm.Info).split(QStringLiteral("\r\n")); }

  QTemporaryDir FDir;
  TPingForm FForm;
};

// Enter in the host field starts a run, as 开始 does; the spaces a paste
// brought along are taken off the host first.
TEST_F(WindowRun, EnterInTheHostFieldStarts) {
  FForm.edtHost->setText(QStringLiteral("  198.18.0.2 "));
  FForm.Edit1->setText(QStringLiteral("3600000"));  // no ping before the test is done
  FForm.edtHost->setFocus();
  QTest::keyClick(FForm.edtHost, Qt::Key_Return);
  EXPECT_TRUE(FForm.Timer1->Enabled());
  EXPECT_EQ(FForm.edtHost->text(), QStringLiteral("198.18.0.2"));
  EXPECT_EQ(FForm.HostLabel(), QStringLiteral("198.18.0.2"));
  FForm.Run().Close();
}

TEST_F(WindowRun, StopBeforeAnyRunWritesOneEmptyLineAndTwiceWritesTwoFiles) {
  FForm.Button2->click();
  ASSERT_EQ(Files().size(), 1);
  const QByteArray first = ReadAll(FilePath(Files()[0]));
  EXPECT_EQ(first, QByteArray("\xEF\xBB\xBF\r\n"));
  FForm.Button2->click();
  ASSERT_EQ(Files().size(), 2);
  QStringList texts = {LogText(FilePath(Files()[0])), LogText(FilePath(Files()[1]))};
  texts.sort();
  EXPECT_EQ(texts, QStringList({"\r\n", "\r\n\r\n"}));
  EXPECT_FALSE(FForm.Timer1->Enabled());
}

// The log folder sits inside the test's own folder, so that the folder above
// it, where "../" would lead, is the test's too: nobody else's files lie there.
TEST_F(WindowRun, HostTextThatNamesFoldersStillWritesIntoTheLogFolder) {
  const QString logs = FDir.filePath(QStringLiteral("logs"));
  ASSERT_TRUE(QDir().mkdir(logs));
  FForm.Run().LogFolder = logs + QLatin1Char('/');
  FForm.edtHost->setText(QStringLiteral("../x/y:z\\w"));
  FForm.Button2->click();
  const QStringList files = LogFiles(logs);
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0].startsWith(QStringLiteral("ping .._x_y_z_w日志"))) << files[0].toStdString();
  EXPECT_EQ(QDir(FDir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("logs")});
}

TEST_F(WindowRun, UnwritableFolderShowsTheErrorBoxAndKeepsInfo) {
  FForm.Run().LogFolder = FDir.filePath(QStringLiteral("missing")) + QLatin1Char('/');
  FForm.Info->setPlainText(QStringLiteral("typed by the user"));
  QString shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->accept();
    }
  });
  poll.start(10);
  FForm.Button2->click();  // returns once the box is answered
  poll.stop();
  const QRegularExpression expected(QStringLiteral("^Cannot create file \"") +
                                    QRegularExpression::escape(FForm.Run().LogFolder) +
                                    QStringLiteral("ping www\\.quenvar\\.com日志\\d{8} \\d+[.,]?\\d*\\.txt\"\\. No such file or directory$"));
  EXPECT_TRUE(expected.match(shown).hasMatch()) << shown.toStdString();
  // No line break at its end: the empty statistics entry goes after a CR LF.
  EXPECT_EQ(BoxText(FForm.Info), "typed by the user\r\n");
  EXPECT_TRUE(FForm.isVisible());
}

// The date-time texts that a line written between AFrom and ATo can begin with.
QStringList DateTimesBetween(const QDateTime& AFrom, const QDateTime& ATo) {
  QStringList texts;
  for (QDateTime t = AFrom.addMSecs(-AFrom.time().msec()); t <= ATo; t = t.addSecs(1)) texts << DateTimeText(t);
  return texts;
}

void ExpectReplyLine(const QString& ALine, const QStringList& ADateTimes, const std::string& AFrom, int ATtl = 64) {
  const QString tail = QStringLiteral("来自 ") + QString::fromStdString(AFrom) + QStringLiteral(" 的回复：字节=10时间=");
  bool found = false;
  for (const QString& dt : ADateTimes) {
    if (!ALine.startsWith(dt + tail)) continue;
    found = true;
    const QString rest = ALine.mid(dt.size() + tail.size());
    const QRegularExpression form(QStringLiteral("^[1-9]\\d*毫秒TTL=") + QString::number(ATtl) + QStringLiteral("$"));
    EXPECT_TRUE(form.match(rest).hasMatch()) << ALine.toStdString();
  }
  EXPECT_TRUE(found) << ALine.toStdString();
}

TEST_F(WindowRun, StartRepliesStop) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"wait:2", "reply"});
  FForm.edtHost->setText(QString::fromStdString(peer.Address()));
  const QDateTime from = QDateTime::currentDateTime();
  FForm.Button1->click();
  EXPECT_TRUE(FForm.Timer1->Enabled());
  EXPECT_EQ(FForm.HostLabel(), QString::fromStdString(peer.Address()));
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount >= 5; }));
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.Button2));
  const QDateTime to = QDateTime::currentDateTime();
  EXPECT_FALSE(FForm.Timer1->Enabled());

  const QStringList lines = InfoLines();
  ASSERT_GE(lines.size(), 7);
  EXPECT_EQ(lines[0], "正在 Ping ：");
  const int replies = FForm.RunStatistics().SentCount;
  ASSERT_EQ(lines.size(), 1 + replies + 5 + 1);  // first line, replies, Stop's block of the run, end of text
  const QStringList dateTimes = DateTimesBetween(from, to);
  for (int i = 1; i <= replies; ++i) ExpectReplyLine(lines[i], dateTimes, peer.Address());
  EXPECT_EQ(lines[replies + 1], QString::fromStdString(peer.Address()) + QStringLiteral("的Ping统计信息： "));
  EXPECT_EQ(lines[replies + 2], QStringLiteral("  数据包：已发送 = %1，已接收 = %1，丢失 = 0 （0% 丢失）").arg(replies));
  EXPECT_EQ(BoxText(FForm.Memo1) + QStringLiteral("\r\n"), QStringList(lines.mid(replies + 1, 5)).join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
  EXPECT_EQ(FForm.RunStatistics().LostCount, 0);
  // The record's Msg holds the last reply line.
  EXPECT_EQ(QString::fromStdString(FForm.ICMP->ReplyStatus().Msg()), lines[replies]);

  ASSERT_EQ(Files().size(), 1);
  EXPECT_TRUE(Files()[0].startsWith(QStringLiteral("ping ") + QString::fromStdString(peer.Address()) + "日志"));
  EXPECT_EQ(LogText(FilePath(Files()[0])), BoxText(FForm.Info));
}

TEST_F(WindowRun, TimeOutsAndFailedPings) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{});
  FForm.ICMP->SetReceiveTimeout(150);
  FForm.edtHost->setText(QString::fromStdString(silent.Address()));
  FForm.Button1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount >= 2 && InfoLines().size() >= 3; }));
  FForm.Timer1->SetEnabled(false);
  ASSERT_TRUE(Settle(FForm));
  const QStringList lines = InfoLines();
  // A time-out reads as what it is, never as a reply from 0.0.0.0.
  // (After the moment's text, whose form is the locale's.)
  const QRegularExpression timeOut(QStringLiteral("^.*\\d:\\d\\d请求超时。$"));
  EXPECT_TRUE(timeOut.match(lines[1]).hasMatch()) << lines[1].toStdString();
  EXPECT_EQ(FForm.RunStatistics().LostCount, FForm.RunStatistics().SentCount);
  EXPECT_EQ(FForm.RunStatistics().TotalRoundTrip, 0);
  EXPECT_EQ(FForm.RunStatistics().MaxRoundTrip, 0);

  // A host that cannot be resolved: every ping fails and counts as lost, one
  // a second, not a hundred; the box says why once, and nothing more.
  FForm.edtHost->setText(QString());
  FForm.Button1->click();
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount >= 3; }, 10000));
  const qint64 took = clock.elapsed();
  FForm.Timer1->SetEnabled(false);
  ASSERT_TRUE(Settle(FForm));
  EXPECT_GE(took, 1900) << "failing pings came faster than one a second";
  EXPECT_LE(FForm.RunStatistics().SentCount, took / 1000 + 2);
  const QStringList failed = InfoLines();
  ASSERT_EQ(failed.size(), 3) << BoxText(FForm.Info).toStdString();
  EXPECT_EQ(failed[0], "正在 Ping ：");
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^.*\\d:\\d\\dPing 失败：无法解析主机名“”（.+）$"))
                  .match(failed[1])
                  .hasMatch())
      << failed[1].toStdString();
  EXPECT_FALSE(failed[1].contains(QStringLiteral("Socket Error"))) << failed[1].toStdString();
  EXPECT_EQ(FForm.RunStatistics().LostCount, FForm.RunStatistics().SentCount);
  EXPECT_TRUE(Files().isEmpty());
}

// Pings that fail among replies count as lost, never as received: the
// block of the 50th ping tells the 5 failures apart from the 45 replies.
TEST_F(WindowRun, FailedPingsCountAsLostInTheBlock) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"reply"}, false);
  FForm.edtHost->setText(QString::fromStdString(peer.Address()));
  FForm.Edit1->setText(QStringLiteral("3600000"));  // the test ticks by hand
  FForm.Button1->click();
  for (int ping = 1; ping <= 50; ++ping) {
    // An empty host fails to resolve, without any query.
    FForm.ICMP->SetHost(ping % 10 == 5 ? std::string() : peer.Address());
    FForm.Timer1Timer();
    ASSERT_TRUE(Settle(FForm));
  }
  const QStringList lines = InfoLines();
  // The first line, the reason of the failures once, 45 replies, the block.
  ASSERT_EQ(lines.size(), 1 + 1 + 45 + 5 + 1);
  EXPECT_TRUE(lines[5].contains(QStringLiteral("Ping 失败：无法解析主机名“”"))) << lines[5].toStdString();
  EXPECT_EQ(lines[48], QStringLiteral("  数据包：已发送 = 50，已接收 = 45，丢失 = 5 （10% 丢失）"));
  EXPECT_EQ(FForm.RunStatistics().LostCount, 5);
}

TEST_F(WindowRun, EveryFiftiethPingShowsTheBlockAndEvery2000thWritesTheLog) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"reply"}, false);
  const QString host = QString::fromStdString(peer.Address());
  FForm.edtHost->setText(host);
  FForm.Button1->click();
  FForm.edtHost->setText(QStringLiteral("renamed"));  // the block and the log keep the host of the Start
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount > 2000 && InfoLines().size() >= 2; }, 60000));
  FForm.Timer1->SetEnabled(false);

  ASSERT_EQ(Files().size(), 1);
  // Named after the host pinged, not after a host text edited since.
  EXPECT_TRUE(Files()[0].startsWith(QStringLiteral("ping ") + host + QStringLiteral("日志"))) << Files()[0].toStdString();
  const QStringList file = LogText(FilePath(Files()[0])).split(QStringLiteral("\r\n"));
  // First line, 2000 replies, 40 blocks of five lines, and the empty end after the last CR LF.
  ASSERT_EQ(file.size(), 1 + 2000 + 40 * 5 + 1);
  EXPECT_EQ(file[0], "正在 Ping ：");
  const QStringList firstBlock = file.mid(51, 5);
  EXPECT_EQ(firstBlock[0], host + QStringLiteral("的Ping统计信息： "));
  EXPECT_EQ(firstBlock[1], QStringLiteral("  数据包：已发送 = 50，已接收 = 50，丢失 = 0 （0% 丢失）"));
  EXPECT_EQ(firstBlock[2], QStringLiteral("往返行程的估计时间（以毫秒为单位）："));
  EXPECT_TRUE(firstBlock[3].startsWith(QStringLiteral("  最短 = 1毫秒，最长 = ")));
  EXPECT_TRUE(firstBlock[4].startsWith(QStringLiteral("  100毫秒以上 ")));
  EXPECT_EQ(file[file.size() - 5], QStringLiteral("  数据包：已发送 = 2000，已接收 = 2000，丢失 = 0 （0% 丢失）"));
  EXPECT_EQ(file.last(), "");
  ExpectReplyLine(file[file.size() - 7], {DateTimeText(QDateTime::currentDateTime()),
                                          DateTimeText(QDateTime::currentDateTime().addSecs(-1))},
                  peer.Address());

  // Info began anew after the file: the 2001st reply line comes first.
  const QStringList lines = InfoLines();
  EXPECT_NE(lines[0], "正在 Ping ：");
  EXPECT_TRUE(lines[0].contains(QStringLiteral(" 的回复：字节=10时间="))) << lines[0].toStdString();
  EXPECT_EQ(BoxText(FForm.Memo1).count(QStringLiteral("\r\n")), 4);
}

// A click during a ping's wait gives the ping a short grace and then
// abandons it: no line, not even counted as sent, and nothing of the ping
// after that; then the click takes effect. The wait would last 5 s.
struct ClickDuringWait {
  const char* name;
  std::function<QAbstractButton*(TPingForm&)> button;
  // What Info and the run logs read once the click has acted.
  std::function<void(TPingForm&, const QStringList& AInfo, const QStringList& AFiles)> check;
};

void PrintTo(const ClickDuringWait& ACase, std::ostream* AOut) { *AOut << ACase.name; }

class WindowClick : public WindowRun, public ::testing::WithParamInterface<ClickDuringWait> {};

TEST_P(WindowClick, TakesEffectAtOnceAndTheCutPingLeavesNoTrace) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{});
  FForm.edtHost->setText(QString::fromStdString(silent.Address()));
  for (QString& target : FForm.Run().RegionTargets) target = QString::fromStdString(silent.Address());
  FForm.Button1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.Busy(); }));
  WaitFor([] { return false; }, 200);  // well into the wait

  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(ClickAndSettle(FForm, GetParam().button(FForm), 10000));
  const qint64 took = clock.elapsed();
  // The ping's wait had about 5 s to go; a loaded machine may take a second
  // or two for the click alone.
  EXPECT_LT(took, 3500) << "the click waited for the ping";
  RecordProperty("click_ms", static_cast<int>(took));

  const QStringList files = Files();
  for (const QString& file : files) {
    EXPECT_FALSE(LogText(FilePath(file)).contains(QStringLiteral("请求超时"))) << file.toStdString();
    EXPECT_FALSE(LogText(FilePath(file)).contains(QStringLiteral("0.0.0.0"))) << file.toStdString();
  }
  EXPECT_FALSE(BoxText(FForm.Info).contains(QStringLiteral("请求超时")));
  GetParam().check(FForm, InfoLines(), files);
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, WindowClick,
    ::testing::Values(
        ClickDuringWait{"stop", [](TPingForm& F) { return F.Button2; },
                        [](TPingForm& F, const QStringList& AInfo, const QStringList& AFiles) {
                          // The first line and Stop's empty entry: no ping ended.
                          EXPECT_EQ(AInfo, QStringList({"正在 Ping ：", "", ""}));
                          EXPECT_FALSE(F.Timer1->Enabled());
                          EXPECT_EQ(F.RunStatistics().SentCount, 0);
                          EXPECT_EQ(F.RunStatistics().LostCount, 0);
                          EXPECT_EQ(AFiles.size(), 1);
                        }},
        ClickDuringWait{"start", [](TPingForm& F) { return F.Button1; },
                        [](TPingForm& F, const QStringList& AInfo, const QStringList& AFiles) {
                          EXPECT_EQ(AInfo.first(), "正在 Ping ：");
                          EXPECT_EQ(F.RunStatistics().LostCount, 0);  // a new run
                          EXPECT_TRUE(F.Timer1->Enabled());
                          EXPECT_EQ(AFiles.size(), 1) << "the first run ends as a Stop ends it";
                        }},
        ClickDuringWait{"survey", [](TPingForm& F) { return F.btn1; },
                        [](TPingForm& F, const QStringList& AInfo, const QStringList& AFiles) {
                          EXPECT_EQ(AInfo.first(), "正在 Ping 成都：");
                          EXPECT_EQ(F.RegionStep(), 1);
                          EXPECT_EQ(AFiles.size(), 1) << "the run ends as a Stop ends it";
                        }}),
    [](const auto& AInfo) { return std::string(AInfo.param.name); });

TEST_F(WindowRun, StopDuringAWaitWritesNothingOfTheCutPing) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{});
  FForm.edtHost->setText(QString::fromStdString(silent.Address()));
  FForm.Button1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.Busy(); }));
  WaitFor([] { return false; }, 100);
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.Button2));
  ASSERT_EQ(Files().size(), 1);
  const QString file = LogText(FilePath(Files()[0]));
  EXPECT_EQ(file, QStringLiteral("正在 Ping ：\r\n\r\n"));
  // Nothing of that ping, nor of any other, comes after the log.
  WaitFor([] { return false; }, 300);
  EXPECT_EQ(BoxText(FForm.Info), file);
  EXPECT_FALSE(FForm.Busy());
}

// Start during a run ends it as Stop does, then starts afresh: the first
// run's lines are in its own file, the second's in the next, each line once.
TEST_F(WindowRun, StartDuringARunKeepsTheFirstRunInItsLog) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"reply"}, false);
  FForm.edtHost->setText(QString::fromStdString(peer.Address()));
  FForm.Button1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount > 60; }, 20000));
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.Button1));
  ASSERT_EQ(Files().size(), 1);
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount > 20; }, 20000));
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.Button2));
  ASSERT_EQ(Files().size(), 2);
  for (const QString& name : Files()) {
    SCOPED_TRACE(name.toStdString());
    const QStringList lines = LogText(FilePath(name)).split(QStringLiteral("\r\n"));
    EXPECT_EQ(lines.first(), "正在 Ping ：");
    const int replies = static_cast<int>(lines.filter(QStringLiteral(" 的回复：字节=10时间=")).size());
    // The run's last block counts exactly the replies in its file.
    const QRegularExpression sent(QStringLiteral("已发送 = (\\d+)，已接收 = (\\d+)，丢失 = 0 "));
    QRegularExpressionMatch last;
    for (const QString& line : lines)
      if (const auto m = sent.match(line); m.hasMatch()) last = m;
    ASSERT_TRUE(last.hasMatch());
    EXPECT_EQ(last.captured(1).toInt(), replies);
    EXPECT_GT(replies, 20);
  }
}

TEST_F(WindowRun, StartTakenDuringThe50thPingLeavesNoStrayLogFile) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost fast({"reply"});
  testnet::PeerHost slow({"wait:300", "reply"});
  FForm.edtHost->setText(QString::fromStdString(fast.Address()));
  FForm.Edit1->setText(QStringLiteral("3600000"));
  FForm.Button1->click();
  for (int i = 0; i < 49; ++i) {
    FForm.Timer1Timer();
    ASSERT_TRUE(Settle(FForm));
  }
  ASSERT_EQ(FForm.RunStatistics().SentCount, 49);
  // The 50th ping waits; a click on Start comes meanwhile, cuts it after
  // its grace and ends the run as Stop does: one file, of the 49 pings, and
  // no stray file of the new run's first line.
  FForm.ICMP->SetHost(slow.Address());
  FForm.Timer1Timer();
  WaitFor([] { return false; }, 100);
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.Button1));
  ASSERT_EQ(Files().size(), 1);
  const QStringList file = LogText(FilePath(Files()[0])).split(QStringLiteral("\r\n"));
  ASSERT_EQ(file.size(), 1 + 49 + 5 + 1);
  EXPECT_EQ(file[51], QStringLiteral("  数据包：已发送 = 49，已接收 = 49，丢失 = 0 （0% 丢失）"));
  EXPECT_EQ(BoxText(FForm.Info), "正在 Ping ：\r\n");
  EXPECT_EQ(FForm.Memo1->toPlainText(), "");
  EXPECT_EQ(FForm.RunStatistics().SentCount, 0);
}

// Closing while a ping waits for a silent host ends at once: the wait is
// not waited for, and nothing is written.
TEST(Window, ClosingDuringAWaitEndsAtOnce) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{});
  QTemporaryDir dir;
  auto form = std::make_unique<TPingForm>();
  form->Run().LogFolder = dir.path() + QLatin1Char('/');
  form->show();
  form->edtHost->setText(QString::fromStdString(silent.Address()));
  form->Button1->click();
  ASSERT_TRUE(WaitFor([&] { return form->Busy(); }));
  WaitFor([] { return false; }, 100);
  QElapsedTimer clock;
  clock.start();
  form->close();
  form.reset();
  // The wait had 5 s to go; a loaded machine may take a second or two to close.
  EXPECT_LT(clock.elapsed(), 3500) << "closing waited for the ping";
  RecordProperty("close_ms", static_cast<int>(clock.elapsed()));
  EXPECT_TRUE(LogFiles(dir.path()).isEmpty());
}

// Sets whether this thread (and the threads it starts after) may use
// CAP_NET_RAW; the capability stays permitted, so it can be raised again.
bool SetNetRawEffective(bool AOn) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  if (AOn)
    data[CAP_TO_INDEX(CAP_NET_RAW)].effective |= CAP_TO_MASK(CAP_NET_RAW);
  else
    data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
  return syscall(SYS_capset, &header, data) == 0;
}

QList<QMessageBox*> Notices(const TPingForm& AForm) {
  return AForm.findChildren<QMessageBox*>(QStringLiteral("Notice"));
}

// A failure the user can act on is told once per run in a box that leaves
// the run going; a new Start tells it again.
TEST(WindowNotice, UnresolvableNameIsToldOnceAndTheRunGoesOn) {
  REQUIRE_TEST_NETWORK();
  QTemporaryDir dir;
  TPingForm form;
  form.Run().LogFolder = dir.path() + QLatin1Char('/');
  form.show();
  form.edtHost->setText(QString());  // fails to resolve, without any query
  form.Button1->click();
  ASSERT_TRUE(WaitFor([&] { return form.RunStatistics().SentCount >= 3; }, 10000));
  ASSERT_EQ(Notices(form).size(), 1);
  EXPECT_TRUE(Notices(form)[0]->isVisible());
  EXPECT_EQ(Notices(form)[0]->windowTitle(), "Quenvar-本地网络侦测");
  EXPECT_TRUE(Notices(form)[0]->text().startsWith(QStringLiteral("无法解析主机名“”"))) << Notices(form)[0]->text().toStdString();
  EXPECT_FALSE(Notices(form)[0]->text().contains(QStringLiteral("Socket Error"))) << Notices(form)[0]->text().toStdString();
  EXPECT_TRUE(Notices(form)[0]->text().contains(QStringLiteral("请检查输入的主机名是否正确")));
  // The notice blocks no click on the window and hides none of its buttons:
  // Stop, clicked while it is open, writes the run log.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(Notices(form)[0]->windowModality(), Qt::NonModal);
  for (const QWidget* button : {static_cast<QWidget*>(form.Button1), static_cast<QWidget*>(form.Button2),
                                static_cast<QWidget*>(form.btn1)})
    EXPECT_FALSE(Notices(form)[0]->frameGeometry().intersects(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())))
        << button->objectName().toStdString();
  ASSERT_TRUE(ClickAndSettle(form, form.Button2));
  EXPECT_EQ(LogFiles(dir.path()).size(), 1);
  EXPECT_TRUE(Notices(form)[0]->isVisible());
  EXPECT_EQ(form.RunStatistics().LostCount, form.RunStatistics().SentCount);
  Notices(form)[0]->accept();
  ASSERT_TRUE(WaitFor([&] { return Notices(form).isEmpty(); }));
  ASSERT_TRUE(ClickAndSettle(form, form.Button1));  // a new run tells it again
  ASSERT_TRUE(WaitFor([&] { return Notices(form).size() == 1; }));
  form.close();
}

TEST(WindowNotice, NoRightToPingIsToldOnceWithItsRemedy) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"reply"}, false);
  QTemporaryDir dir;
  // The form's ping worker starts without the right; no helper sits beside
  // the test, and the namespace allows no ICMP datagram sockets.
  ASSERT_TRUE(SetNetRawEffective(false));
  auto form = std::make_unique<TPingForm>();
  ASSERT_TRUE(SetNetRawEffective(true));
  form->Run().LogFolder = dir.path() + QLatin1Char('/');
  form->show();
  form->edtHost->setText(QString::fromStdString(peer.Address()));
  form->Button1->click();
  ASSERT_TRUE(WaitFor([&] { return form->RunStatistics().SentCount >= 3; }, 10000));
  ASSERT_EQ(Notices(*form).size(), 1);
  const QString text = Notices(*form)[0]->text();
  EXPECT_TRUE(text.startsWith(QStringLiteral("无法发送 Ping：系统不允许本程序打开 ICMP 套接字。"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("net.ipv4.ping_group_range"))) << text.toStdString();
  // Not an installed program: no file beside it is named for setcap, which
  // could give the right to whatever somebody put there.
  EXPECT_FALSE(text.contains(QStringLiteral("setcap"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("make run"))) << text.toStdString();
  // The reason, once, in the box and so in the run log.
  const QStringList lines = BoxText(form->Info).split(QStringLiteral("\r\n"));
  ASSERT_EQ(lines.size(), 3) << BoxText(form->Info).toStdString();
  EXPECT_EQ(lines[0], "正在 Ping ：");
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral("Ping 失败：系统不允许本程序发送 Ping（没有权限）"))) << lines[1].toStdString();
  form->close();
}

// Under a Chinese locale Qt's own texts are Chinese too: the reply box's
// menu begins with Qt's Chinese "Undo".
TEST(Window, QtsOwnTextsFollowAChineseLocale) {
  ASSERT_TRUE(InstallQtTranslations(QLocale(QLocale::Chinese, QLocale::China)));
  TPingForm form;
  std::unique_ptr<QMenu> menu(form.CreateInfoMenu());
  ASSERT_FALSE(menu->actions().isEmpty());
  EXPECT_TRUE(menu->actions().first()->text().startsWith(QStringLiteral("撤消(&U)"))) << menu->actions().first()->text().toStdString();
  EXPECT_FALSE(InstallQtTranslations(QLocale(QLocale::English, QLocale::UnitedStates)));
}

// The window shows its icon; docks group it under its desktop entry.
TEST(Window, HasItsIcon) {
  TPingForm form;
  EXPECT_FALSE(form.windowIcon().pixmap(48, 48).isNull());
}

// The reply box's menu opens the folder run logs go to.
TEST(Window, InfoMenuOpensTheLogFolder) {
  QTemporaryDir dir;
  TPingForm form;
  form.Run().LogFolder = dir.path() + QLatin1Char('/');
  QUrl opened;
  bool canOpen = true;
  form.OpenUrl = [&](const QUrl& AUrl, const std::function<void(bool)>& ADone) {
    opened = AUrl;
    ADone(canOpen);
  };
  std::unique_ptr<QMenu> menu(form.CreateInfoMenu());
  QAction* open = menu->findChild<QAction*>(QStringLiteral("OpenLogFolder"));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->text(), "打开日志文件夹");
  EXPECT_EQ(menu->actions().last(), open);
  EXPECT_GT(menu->actions().size(), 3);  // the standard entries stay
  open->trigger();
  EXPECT_EQ(opened, QUrl::fromLocalFile(dir.path() + QLatin1Char('/')));
  EXPECT_EQ(form.findChild<QMessageBox*>(QStringLiteral("FolderPath")), nullptr);

  // No file manager: the folder's path, in a box it can be copied from.
  canOpen = false;
  open->trigger();
  const auto* box = form.findChild<QMessageBox*>(QStringLiteral("FolderPath"));
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(box->text().contains(dir.path() + QLatin1Char('/'))) << box->text().toStdString();
  EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(WindowRun, ClosingDuringARunWritesNothing) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"reply"});
  FForm.edtHost->setText(QString::fromStdString(peer.Address()));
  FForm.Button1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount >= 3; }));
  FForm.close();
  const int sent = FForm.RunStatistics().SentCount;
  WaitFor([] { return false; }, 50);
  EXPECT_EQ(FForm.RunStatistics().SentCount, sent);
  EXPECT_FALSE(FForm.Timer1->Enabled());
  EXPECT_TRUE(Files().isEmpty());
}

}  // namespace

/*
 * Runs one path test at a time and shows it live in a table, a chart and a state line. A start
 * builds a new TPathRun and watches its change handle; each signal goes through TestChanged, which
 * redraws at once or arms a timer so that a burst of answers costs one redraw. Refresh then reads
 * a result from the test, hands it to the table and the chart, and on a finished result drops the
 * notifier and joins the test. The ended test stays in FTest, so its report and chart remain
 * available until the next start replaces it.
 */
#include "TracePage.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "LocalClock.h"
#include "PathReport.h"
#include "RunLog.h"
#include "TextBox.h"
#include "TextForms.h"
#include "DisplayText.h"

namespace {

// At most a few times a second: fast enough to follow the answers, slow
// enough that a long test costs the window next to nothing.
constexpr int RefreshMs = 250;

// The order is that of the header labels set in the constructor. ColumnCount must stay last: it
// sizes the table and bounds the loop that blanks the row of a further address.
enum TColumn { ColHop, ColHost, ColLoss, ColSent, ColLast, ColAverage, ColBest, ColWorst, ColDeviation, ColumnCount };

template <typename T>
T* Named(T* AControl, const char* AName) {
  AControl->setObjectName(QString::fromLatin1(AName));
  return AControl;
}

}  // namespace

TTracePage::TTracePage(QWidget* AParent) : QWidget(AParent) {
  setObjectName(QStringLiteral("ts2"));
  lblTraceHost = Named(new QLabel(QStringLiteral("主机："), this), "lblTraceHost");
  edtTraceHost = Named(new QLineEdit(this), "edtTraceHost");
  edtTraceHost->setValidator(new TOneLine(edtTraceHost));
  btnTraceStart = Named(new QPushButton(QStringLiteral("开始"), this), "btnTraceStart");
  btnTraceStop = Named(new QPushButton(QStringLiteral("停止"), this), "btnTraceStop");
  chkTraceNames = Named(new QCheckBox(QStringLiteral("显示主机名"), this), "chkTraceNames");
  tblTraceHops = Named(new QTableWidget(0, ColumnCount, this), "tblTraceHops");
  chtTraceLatency = Named(new TLatencyChart(this), "chtTraceLatency");
  btnTraceCopy = Named(new QPushButton(QStringLiteral("复制报告"), this), "btnTraceCopy");
  btnTraceSave = Named(new QPushButton(QStringLiteral("保存报告"), this), "btnTraceSave");
  lblTraceState = Named(new QLabel(QStringLiteral("输入主机后点击“开始”，逐跳测量到主机的路径。"), this), "lblTraceState");
  lblTraceState->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblTraceState->setWordWrap(true);

  // Has to come before the widths are worked out: widthFor reads the text of the header items,
  // which these labels create.
  tblTraceHops->setHorizontalHeaderLabels({QStringLiteral("跳数"), QStringLiteral("主机"), QStringLiteral("丢包率"),
                                           QStringLiteral("已发送"), QStringLiteral("最近"), QStringLiteral("平均"),
                                           QStringLiteral("最好"), QStringLiteral("最差"), QStringLiteral("标准差")});
  tblTraceHops->verticalHeader()->setVisible(false);
  tblTraceHops->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblTraceHops->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblTraceHops->setSelectionMode(QAbstractItemView::SingleSelection);
  // The numbers get the width their widest values need, fixed so that the
  // columns never jump as a test goes on; the host column takes the rest.
  QHeaderView* header = tblTraceHops->horizontalHeader();
  // The call without a column sets every section, so it must precede the exception made for the
  // host column.
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setSectionResizeMode(ColHost, QHeaderView::Stretch);
  const QFontMetrics cellMetrics(tblTraceHops->font());
  const QFontMetrics headerMetrics(header->font());
  // Takes the wider of the bold sample and the header's text, then adds two average characters and
  // 6 pixels. With a sample of 40 pixels, a header of 28 and an average character of 7, the column
  // gets 40 + 14 + 6 = 60.
  const auto widthFor = [&](int AColumn, const QString& AWidest) {
    QFont bold = tblTraceHops->font();
    bold.setBold(true);  // a loss is shown in bold
    const int text = std::max(QFontMetrics(bold).horizontalAdvance(AWidest),
                              headerMetrics.horizontalAdvance(tblTraceHops->horizontalHeaderItem(AColumn)->text()));
    return text + 2 * cellMetrics.averageCharWidth() + 6;
  };
  header->resizeSection(ColHop, widthFor(ColHop, QStringLiteral("64")));
  header->resizeSection(ColLoss, widthFor(ColLoss, QStringLiteral("100.0%")));
  header->resizeSection(ColSent, widthFor(ColSent, QStringLiteral("100000")));
  for (int c : {ColLast, ColAverage, ColBest, ColWorst, ColDeviation}) header->resizeSection(c, widthFor(c, QStringLiteral("9999.9")));
  header->setMinimumSectionSize(std::min(header->minimumSectionSize(), widthFor(ColHop, QStringLiteral("64"))));
  tblTraceHops->setWordWrap(false);

  auto* top = new QHBoxLayout;
  top->addWidget(lblTraceHost);
  top->addWidget(edtTraceHost, 1);
  top->addWidget(btnTraceStart);
  top->addWidget(btnTraceStop);
  top->addWidget(chkTraceNames);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(lblTraceState, 1);
  bottom->addWidget(btnTraceCopy);
  bottom->addWidget(btnTraceSave);
  auto* page = new QVBoxLayout(this);
  page->addLayout(top);
  page->addWidget(tblTraceHops, 3);
  page->addWidget(chtTraceLatency, 2);
  page->addLayout(bottom);

  // A function rather than a fixed path: it is asked at each save, and a caller may put another in
  // its place.
  ReportFolder = [] { return RunLogFolderFor(ProgramFolder()); };
  QObject::connect(btnTraceStart, &QPushButton::clicked, this, [this] { btnTraceStartClick(); });
  QObject::connect(btnTraceStop, &QPushButton::clicked, this, [this] { btnTraceStopClick(); });
  QObject::connect(btnTraceCopy, &QPushButton::clicked, this, [this] { btnTraceCopyClick(); });
  QObject::connect(btnTraceSave, &QPushButton::clicked, this, [this] { btnTraceSaveClick(); });
  // click() does nothing on a disabled button, so Return is ignored while a test runs.
  QObject::connect(edtTraceHost, &QLineEdit::returnPressed, btnTraceStart, &QPushButton::click);
  QObject::connect(chkTraceNames, &QCheckBox::toggled, this, [this](bool AOn) {
    // The test got its Names setting when it was built, so a box ticked later has to ask for the
    // names. Unticking only hides them, in FillTable.
    if (AOn && FTest) FTest->LookUpNames();
    // The test may have nothing new to tell, so the shown count is spoilt to make Refresh fill the
    // table again.
    FShownChanges = UINT64_MAX;
    Refresh();
  });
  // Walks up from the chosen row to the nearest one with a hop number. If hops 1 and 2 have one
  // address and hop 3 has two, hop 3 fills rows 2 and 3: choosing row 3 finds its hop cell empty
  // and row 2 gives 3. With nothing chosen the hop stays 0 and the chart follows the last one.
  QObject::connect(tblTraceHops, &QTableWidget::itemSelectionChanged, this, [this] {
    const QList<QTableWidgetItem*> chosen = tblTraceHops->selectedItems();
    FChosenHop = 0;
    // A row of a further address belongs to the hop above it.
    for (int row = chosen.isEmpty() ? -1 : chosen.first()->row(); row >= 0; --row) {
      const QTableWidgetItem* hop = tblTraceHops->item(row, ColHop);
      if (hop && !hop->text().isEmpty()) {
        FChosenHop = hop->data(Qt::UserRole).toInt();
        break;
      }
    }
    if (FTest) UpdateChart(FTest->Result());
  });
  FRefresh.setSingleShot(true);
  QObject::connect(&FRefresh, &QTimer::timeout, this, [this] { Refresh(); });
  UpdateButtons();
}

TTracePage::~TTracePage() { Close(); }

// The timer and the notifier go first, so no redraw follows. Stop must precede Join, since a test
// started here has no set number of rounds to wait for. The destructor calls this too, so it may
// run twice on the same test.
void TTracePage::Close() {
  FRefresh.stop();
  FTestChanges.reset();
  if (FTest) {
    FTest->Stop();
    FTest->Join();
  }
}

// An ended test is still held in FTest, so a pointer that is set does not mean a test is running.
bool TTracePage::Running() const { return FTest && !FTest->Finished(); }

// A start refused for an empty host returns before anything is reset, so the previous test and its
// report stay.
void TTracePage::btnTraceStartClick() {
  if (Running()) return;
  const QString host = WithoutSurroundingSpaces(edtTraceHost->text());
  if (host != edtTraceHost->text()) edtTraceHost->setText(host);
  if (host.isEmpty()) {
    lblTraceState->setText(QStringLiteral("请输入主机名或 IP 地址。"));
    return;
  }
  // The notifier watches the old test's handle, so it goes before that test is replaced. The old
  // test may have finished without Refresh having seen it yet, hence the Join here as well.
  FTestChanges.reset();
  if (FTest) FTest->Join();
  // A copy, so the page's Settings stay as the caller left them; Rounds and Names are overridden
  // here whatever they hold there.
  TPathRun::TSettings settings = Settings;
  settings.Rounds = 0;  // until 停止
  settings.Names = chkTraceNames->isChecked();
  FTest = std::make_unique<TPathRun>(settings);
  FStart = LocalNow();
  FChosenHop = 0;
  // The new test has a change count of its own, which might happen to equal the last one shown and
  // leave the table empty.
  FShownChanges = UINT64_MAX;
  FLastReportPath.clear();
  tblTraceHops->setRowCount(0);
  chtTraceLatency->Clear();
  // The notifier's signal comes from the event loop, which brings the test thread's news over to
  // the window's thread, the only one that may touch widgets.
  FTestChanges = std::make_unique<QSocketNotifier>(FTest->ChangeHandle(), QSocketNotifier::Read);
  QObject::connect(FTestChanges.get(), &QSocketNotifier::activated, this, [this] { TestChanged(); });
  // TestChanged counts an invalid clock as a full RefreshMs gone by, so the new test's first
  // change need not wait.
  FRefreshClock.invalidate();
  FTest->Start(host.toStdString());
  lblTraceState->setText(QStringLiteral("正在测试到 %1 的路径……").arg(host));
  UpdateButtons();
}

// Waits for the test to end instead of for its next signal, so that Refresh reads it after the
// end. The spoilt count makes sure the last figures reach the table.
void TTracePage::btnTraceStopClick() {
  if (!FTest) return;
  FTest->Stop();
  FTest->Join();
  FShownChanges = UINT64_MAX;
  Refresh();
}

void TTracePage::TestChanged() {
  if (!FTest) return;
  // The notifier goes on firing while its handle is readable, so the changes are taken even when
  // the redraw is put off.
  FTest->TakeChanges();
  if (FRefresh.isActive()) return;  // a redraw is already due
  // If the last redraw was 90 ms ago, the timer is set to the remaining 160 ms; from 250 ms on,
  // the page is redrawn directly.
  const qint64 since = FRefreshClock.isValid() ? FRefreshClock.elapsed() : RefreshMs;
  if (since >= RefreshMs || FTest->Finished())
    Refresh();
  else
    FRefresh.start(static_cast<int>(RefreshMs - since));
}

// Before any test the report is empty and the clipboard keeps what it holds. During a test the
// next Refresh may write over the notice.
void TTracePage::btnTraceCopyClick() {
  const QString report = ReportText();
  if (report.isEmpty()) return;
  QGuiApplication::clipboard()->setText(report);
  lblTraceState->setText(QStringLiteral("报告已复制，可以粘贴到工单中。"));
}

void TTracePage::btnTraceSaveClick() {
  const QString report = ReportText();
  if (report.isEmpty()) return;
  try {
    const QString folder = ReportFolder();
    // The path is assigned only once the save has returned, so a failure leaves that of the
    // earlier report in place.
    FLastReportPath = SaveTraceReport(edtTraceHost->text(), report, folder);
    lblTraceState->setText(QStringLiteral("报告已保存到：%1").arg(FLastReportPath));
  } catch (const std::exception& e) {
    lblTraceState->setText(QStringLiteral("报告未保存：%1\n请检查日志文件夹是否存在、可写且有剩余空间。").arg(RunLogFailureText(e)));
  }
}

// Reads the test afresh, so a report may be slightly ahead of the table on the screen.
QString TTracePage::ReportText() const {
  if (!FTest) return {};
  return FormatPathReport(FTest->Result(), FStart);
}

// Follows the same rule as UpdateChart, which applies it to the result it is given; change the two
// together.
int TTracePage::ChartHop() const {
  if (FChosenHop > 0) return FChosenHop;
  if (!FTest) return 0;
  const TPathResult result = FTest->Result();
  return result.Hops.empty() ? 0 : result.Hops.back().Number;
}

void TTracePage::Refresh() {
  if (!FTest) return;
  FRefresh.stop();
  FRefreshClock.restart();
  // The count is read before the result. If a change arrives in between, the result is newer than
  // the noted count and the next Refresh just fills the table once more. Read the other way round,
  // older figures would pass for the latest and the change could stay unseen.
  const uint64_t changes = FTest->Changes();
  const TPathResult result = FTest->Result();
  const bool changed = changes != FShownChanges;
  if (changed) {
    FShownChanges = changes;
    FillTable(result);
  }
  // Once a second for the chart: a round brings each hop one probe, and a
  // second is under two pixels of its five minutes.
  if (!FChartClock.isValid() || FChartClock.elapsed() >= 1000 || result.Finished) {
    FChartClock.restart();
    UpdateChart(result);
  }
  const QString notReached = PathNotReachedText(result);
  if (result.Finished) {
    FTestChanges.reset();
    FTest->Join();
    // The hop where the host answered comes first, then the reason it was not reached, and plain
    // silence last.
    QString state = result.HostHop > 0 ? QStringLiteral("已停止：主机在第 %1 跳，共 %2 轮。").arg(result.HostHop).arg(result.Rounds)
                    : !notReached.isEmpty() ? QStringLiteral("已停止：%1，共 %2 轮。").arg(notReached).arg(result.Rounds)
                                            : QStringLiteral("已停止：主机没有回复，共 %1 轮。").arg(result.Rounds);
    // Once finished, an error replaces the summary only if Probing is false; while the test still
    // runs, any error takes the line.
    if (!result.Probing && !result.Error.empty()) state = PathTestProblem(result);
    lblTraceState->setText(state);
  } else if (!result.Error.empty()) {
    lblTraceState->setText(PathTestProblem(result));
  } else if (result.Rounds > 0) {
    // Until a first round is counted no branch applies, and the text set by the start stays.
    lblTraceState->setText(result.HostHop > 0 ? QStringLiteral("正在测试：第 %1 轮，主机在第 %2 跳。").arg(result.Rounds).arg(result.HostHop)
                           : !notReached.isEmpty() ? QStringLiteral("正在测试：第 %1 轮，%2。").arg(result.Rounds).arg(notReached)
                                                   : QStringLiteral("正在测试：第 %1 轮。").arg(result.Rounds));
  }
  UpdateButtons();
}

void TTracePage::FillTable(const TPathResult& AResult) {
  int rows = 0;
  // A hop without an address still takes one row: hops with 1, 0 and 3 addresses need 1 + 1 + 3 =
  // 5. The loop that fills the rows must advance by the same number.
  for (const TPathHop& hop : AResult.Hops) rows += std::max<int>(1, static_cast<int>(hop.Addresses.size()));
  tblTraceHops->setUpdatesEnabled(false);
  tblTraceHops->setRowCount(rows);
  const bool names = chkTraceNames->isChecked();
  // Items are reused from one fill to the next, so text, alignment, weight and colour are all set
  // each time; otherwise a row that now holds another hop could keep the bold of an old loss.
  const auto cell = [this](int ARow, int AColumn, const QString& AText, bool ARight, bool ALoss) {
    QTableWidgetItem* item = tblTraceHops->item(ARow, AColumn);
    if (!item) {
      item = new QTableWidgetItem;
      tblTraceHops->setItem(ARow, AColumn, item);
    }
    item->setText(AText);
    item->setTextAlignment((ARight ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    // Loss stands out by its weight, in the theme's own colours.
    QFont font = tblTraceHops->font();
    font.setBold(ALoss);
    item->setFont(font);
    item->setForeground(tblTraceHops->palette().text());
    return item;
  };
  int row = 0;
  for (const TPathHop& hop : AResult.Hops) {
    const bool loss = hop.Lost > 0;
    // The names are cleared in a copy, so the result keeps them for when the box is ticked again.
    TPathHop shown = hop;
    if (!names) shown.Names.clear();
    const QString host = PathHostText(shown, 0);
    const bool answered = hop.Answered > 0;
    // The selection handler reads the hop's number back from this role.
    cell(row, ColHop, QString::number(hop.Number), true, false)->setData(Qt::UserRole, hop.Number);
    cell(row, ColHost, host, false, false);
    cell(row, ColLoss, OneDecimalText(hop.LossPercent()) + QLatin1Char('%'), true, loss);
    cell(row, ColSent, QString::number(hop.Sent), true, false);
    // Without an answer the last, best and worst times are shown as zero, whatever the fields
    // hold.
    cell(row, ColLast, OneDecimalText(answered ? hop.LastMs : 0), true, false);
    cell(row, ColAverage, OneDecimalText(hop.AverageMs()), true, false);
    cell(row, ColBest, OneDecimalText(answered ? hop.BestMs : 0), true, false);
    cell(row, ColWorst, OneDecimalText(answered ? hop.WorstMs : 0), true, false);
    cell(row, ColDeviation, OneDecimalText(hop.StandardDeviationMs()), true, false);
    ++row;
    for (size_t i = 1; i < hop.Addresses.size(); ++i, ++row) {
      // The empty hop cell is what marks the row as belonging to the hop above. A reused item can
      // still carry an old number in its user role, which is why the selection handler tests the
      // text first.
      for (int c = 0; c < ColumnCount; ++c) cell(row, c, QString(), c != ColHost, false);
      cell(row, ColHost, PathHostText(shown, i), false, false);
    }
  }
  tblTraceHops->setUpdatesEnabled(true);
}

void TTracePage::UpdateChart(const TPathResult& AResult) {
  const int hop = FChosenHop > 0 ? FChosenHop : (AResult.Hops.empty() ? 0 : AResult.Hops.back().Number);
  if (hop == 0 || !FTest) {
    chtTraceLatency->Clear();
    return;
  }
  QString title = QStringLiteral("第 %1 跳").arg(hop);
  if (hop <= static_cast<int>(AResult.Hops.size())) {
    // Relies on the hops being listed from 1 without gaps: hop 3 is at index 2. A chosen hop
    // beyond the list gets a title with its number alone.
    const TPathHop& shown = AResult.Hops[static_cast<size_t>(hop - 1)];
    title += QLatin1Char(' ') + (shown.Addresses.empty() ? QStringLiteral("???") : QString::fromStdString(shown.Addresses[0]));
  }
  chtTraceLatency->SetTitle(title);
  // The samples come from the test itself and not from AResult, so they may be newer than the
  // title.
  chtTraceLatency->SetSamples(FTest->Samples(hop), FTest->SecondsSinceStart());
}

// Copy and save depend on a test being held, not on it running, so they stay enabled after a stop.
// Refresh ends with this call, which is how Start comes back when a test finishes by itself.
void TTracePage::UpdateButtons() {
  const bool running = Running();
  btnTraceStart->setEnabled(!running);
  btnTraceStop->setEnabled(running);
  edtTraceHost->setReadOnly(running);
  btnTraceCopy->setEnabled(FTest != nullptr);
  btnTraceSave->setEnabled(FTest != nullptr);
}

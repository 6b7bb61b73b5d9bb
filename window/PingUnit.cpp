#include "PingUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QProcess>
#include <QDir>
#include <QUrl>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>
#include <QMessageBox>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QTabBar>
#include <QValidator>

#include <cmath>
#include <string>

#include "TextBox.h"
#include "TextForms.h"
#include "DisplayText.h"

namespace {

// Paints come at most this often. Below the reply box's frame spacing at a
// run's full pace (BoxFrameMs, shown at the entry after TimerFloorMs more),
// so that each of its frames is painted as it is shown, not held back and
// shown once more.
constexpr qint64 PaintFrameMs = 30;

QFont Font(const char* AFamily, int APixelSize) {
  QFont font(QString::fromUtf8(AFamily));
  font.setPixelSize(APixelSize);
  return font;
}

template <typename T>
T* Place(T* AControl, const char* AName, int ALeft, int ATop, int AWidth, int AHeight) {
  AControl->setObjectName(QString::fromLatin1(AName));
  AControl->setGeometry(ALeft, ATop, AWidth, AHeight);
  return AControl;
}

// The chart and the state line follow a run at most this often: a run at
// full pace counts a hundred pings a second, and drawing each would cost
// more than the ping.
constexpr int ChartFrameMs = 1000;
// The most round trips the chart keeps: five minutes at the full pace.
constexpr size_t MaxChartSamples = 40000;

// The page's gaps and least sizes. Below the design size the boxes shrink
// to these, so that every control stays in the window.
constexpr int BoxesTop = 88;      // Memo1's top in the stored layout
constexpr int BoxGap = 7;         // between Memo1 and Info
constexpr int BottomStrip = 22;   // under the reply box (or the chart): the chart's check box
constexpr int LeastMemoHeight = 60;
constexpr int LeastInfoHeight = 80;
constexpr int SurveyLeastLeft = 344;  // the survey button clear of 停止 (216 + 120) by 8
constexpr int SurveyRightMargin = 16;
constexpr int HostToSurvey = 55;  // the host field's end to the survey button

// The window's own settings (~/.config/quenvar-netcheck/window.conf).
constexpr const char* ChartChoice = "ping/latencyChart";
QSettings* NewWindowSettings() { return new QSettings(QStringLiteral("quenvar-netcheck"), QStringLiteral("window")); }

// A text box with its label over its text, inside its frame: the box keeps
// the place and size of the stored layout, and its label goes with it.
class TLabelledBox final : public QPlainTextEdit {
public:
  TLabelledBox(const QString& ALabel, const char* ALabelName, QWidget* AParent)
      : QPlainTextEdit(AParent), FLabel(new QLabel(ALabel, this)) {
    FLabel->setObjectName(QString::fromLatin1(ALabelName));
    FLabel->setAutoFillBackground(true);
    FLabel->setBackgroundRole(QPalette::Window);
    FLabel->setForegroundRole(QPalette::WindowText);
    FLabel->setContentsMargins(4, 0, 4, 0);
    FLabel->setFont(Font("微软雅黑", 12));
    FitLabel();
  }

protected:
  void resizeEvent(QResizeEvent* AEvent) override {
    QPlainTextEdit::resizeEvent(AEvent);
    FitLabel();
  }
  void changeEvent(QEvent* AEvent) override {
    QPlainTextEdit::changeEvent(AEvent);
    if (AEvent->type() == QEvent::FontChange || AEvent->type() == QEvent::StyleChange) FitLabel();
  }

private:
  void FitLabel() {
    const int height = FLabel->sizeHint().height();
    setViewportMargins(0, height, 0, 0);
    const QRect inside = contentsRect();
    FLabel->setGeometry(inside.left(), inside.top(), inside.width(), height);
  }
  QLabel* FLabel;
};

}  // namespace

bool InstallQtTranslations(const QLocale& ALocale) {
  if (ALocale.language() != QLocale::Chinese) return false;
  // Kept for the program's life; a second call replaces nothing.
  static QTranslator* translator = nullptr;
  if (translator != nullptr) return true;
  auto* candidate = new QTranslator(QCoreApplication::instance());
  if (!candidate->load(ALocale, QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete candidate;
    return false;
  }
  QCoreApplication::installTranslator(candidate);
  translator = candidate;
  return true;
}

void InstallFontSubstitutes() {
  const QStringList cjk = {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                           QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Droid Sans Fallback")};
  for (const char* family : {"宋体", "微软雅黑", "黑体"}) QFont::insertSubstitutions(QString::fromUtf8(family), cjk);
}

namespace {

// Opens AUrl with the desktop's opener and tells ADone whether it could:
// QDesktopServices::openUrl says yes as soon as the opener starts, also on
// a system where it then finds no file manager.
void OpenWithDesktop(const QUrl& AUrl, std::function<void(bool)> ADone) {
  auto* opener = new QProcess(QCoreApplication::instance());
  QObject::connect(opener, &QProcess::finished, opener, [opener, ADone](int ACode, QProcess::ExitStatus AStatus) {
    ADone(AStatus == QProcess::NormalExit && ACode == 0);
    opener->deleteLater();
  });
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, ADone](QProcess::ProcessError AError) {
    if (AError != QProcess::FailedToStart) return;
    ADone(false);
    opener->deleteLater();
  });
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->start(QStringLiteral("xdg-open"), {AUrl.toString()});
}

}  // namespace

TPingForm::TPingForm(QWidget* AParent) : QWidget(AParent), OpenUrl(&OpenWithDesktop) {
  BuildControls();
  setWindowIcon(QIcon(QStringLiteral(":/quenvar-netcheck-48.png")));
  FormCreate();
}

TPingForm::~TPingForm() {
  FRun->Close();
  FormDestroy();
  FRun.reset();  // before the boxes it shows its texts on
}

void TPingForm::BuildControls() {
  setObjectName(QStringLiteral("PingForm"));
  setWindowTitle(QStringLiteral("Quenvar-本地网络侦测"));
  // Minimise and close, no maximise; the sizing border stays.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFont(Font("宋体", 12));

  pgc1 = new QTabWidget(this);
  pgc1->setObjectName(QStringLiteral("pgc1"));
  pgc1->setDocumentMode(true);  // flat buttons for tabs
  pgc1->setFont(Font("微软雅黑", 14));
  pgc1->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { height: 40px; }"));
  pgc1->setGeometry(0, 0, 745, 575);
  ts1 = new QWidget;
  ts1->setObjectName(QStringLiteral("ts1"));
  pgc1->addTab(ts1, QStringLiteral("  Quenvar-本地网络侦测   "));
  ts2 = new TTracePage;
  pgc1->addTab(ts2, QStringLiteral("  链路测试  "));

  Label1 = Place(new QLabel(QStringLiteral("ping地址："), ts1), "Label1", 8, 14, 73, 20);
  edtHost = Place(new QLineEdit(ProductMainHost, ts1), "edtHost", 80, 9, 313, 28);
  edtHost->setValidator(new TOneLine(edtHost));
  Button1 = Place(new QPushButton(QStringLiteral("开始"), ts1), "Button1", 80, 40, 120, 36);
  Button2 = Place(new QPushButton(QStringLiteral("停止"), ts1), "Button2", 216, 40, 120, 36);
  btn1 = Place(new QPushButton(QStringLiteral("Quenvar各地服务器网络速度测试"), ts1), "btn1", 448, 1, 281, 60);
  Memo1 = Place(new TLabelledBox(QStringLiteral("统计信息"), "lblMemo1", ts1), "Memo1", 8, 88, 721, 161);
  Info = Place(new TLabelledBox(QStringLiteral("回复"), "lblInfo", ts1), "Info", 8, 256, 721, 257);
  Label2 = Place(new QLabel(QStringLiteral("ping频率："), ts1), "Label2", 8, 48, 73, 20);
  Edit1 = Place(new QLineEdit(QStringLiteral("1"), ts1), "Edit1", 80, 41, 73, 28);
  Label3 = Place(new QLabel(QStringLiteral("毫秒"), ts1), "Label3", 160, 45, 28, 20);
  CheckBox1 = Place(new QCheckBox(QStringLiteral("只显示ping大于80毫秒的数据"), ts1), "CheckBox1", 272, -14, 185, 17);
  CheckBox1->setChecked(true);
  for (QWidget* hidden : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(Edit1),
                          static_cast<QWidget*>(Label3), static_cast<QWidget*>(CheckBox1)})
    hidden->setVisible(false);

  // Beside 停止 and under the survey button: what runs.
  lblPingState = Place(new QLabel(ts1), "lblPingState", SurveyLeastLeft, 63, 385, 22);
  chtPingLatency = Place(new TLatencyChart(ts1), "chtPingLatency", 8, 520, 721, ChartBand - BoxGap);
  chtPingLatency->SetEmptyHint(QStringLiteral("开始 Ping 后，这里显示每次 Ping 的往返时间"));
  chtPingLatency->setVisible(false);
  chkPingChart = Place(new QCheckBox(QStringLiteral("显示延迟图"), ts1), "chkPingChart", 8, 514, 200, 20);
  {
    const std::unique_ptr<QSettings> settings(NewWindowSettings());
    chkPingChart->setChecked(settings->value(QString::fromLatin1(ChartChoice), true).toBool());
  }
  QObject::connect(chkPingChart, &QCheckBox::toggled, this, [this](bool AShown) { ChooseChart(AShown); });
  FChartLater.setSingleShot(true);
  QObject::connect(&FChartLater, &QTimer::timeout, this, [this] {
    UpdateState();
    UpdateChart();
  });
  ts1->installEventFilter(this);

  for (QPlainTextEdit* box : {Memo1, Info}) {
    box->setFont(Font("黑体", 16));
    // A run adds thousands of entries; an undo history of them would only grow.
    box->setUndoRedoEnabled(false);
    // Tab moves on to the next control, as in every other field of the window.
    box->setTabChangesFocus(true);
  }
  // The reply box's lines are Han and Latin text, which shows the same
  // without the font's optional shaping rules (scripts that need shaping
  // still get it); shaping each of a hundred lines a second costs more than
  // painting it.
  QFont replyFont = Info->font();
  replyFont.setStyleStrategy(QFont::PreferNoShaping);
  Info->setFont(replyFont);
  Info->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(Info, &QWidget::customContextMenuRequested, this, [this](const QPoint& APos) {
    BoxFlush(Info);  // what the menu copies or selects is all there is
    QMenu* menu = CreateInfoMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(Info->viewport()->mapToGlobal(APos));
  });
  BoxSetScrollBars(Memo1, Qt::ScrollBarAlwaysOn, Qt::ScrollBarAlwaysOff);
  Info->setLineWrapMode(QPlainTextEdit::NoWrap);
  BoxSetScrollBars(Info, Qt::ScrollBarAlwaysOn, Qt::ScrollBarAlwaysOn);

  // Tab order: Button1, Button2, Info, Memo1, edtHost, Edit1, CheckBox1,
  // btn1, as stored; then the chart's check box.
  const QWidget* order[] = {Button1, Button2, Info, Memo1, edtHost, Edit1, CheckBox1, btn1, chkPingChart};
  for (size_t i = 0; i + 1 < std::size(order); ++i)
    QWidget::setTabOrder(const_cast<QWidget*>(order[i]), const_cast<QWidget*>(order[i + 1]));
  pgc1->setFocusPolicy(Qt::TabFocus);

  FPaintLater.setSingleShot(true);
  QObject::connect(&FPaintLater, &QTimer::timeout, this, [this] {
    QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
  });

  FRun = std::make_unique<TPingRun>(static_cast<TRunFace&>(*this));
  ts2->ReportFolder = [this] { return FRun->RunLogFolder(); };
  Timer1 = FRun->PingTimer;
  tmr1 = FRun->RegionTimer;
  ICMP = FRun->Client.get();

  TPingRun& run = *FRun;
  QObject::connect(Button1, &QPushButton::clicked, this, [this, &run] { run.Dispatch([this] { Button1Click(); }); });
  QObject::connect(Button2, &QPushButton::clicked, this, [this, &run] { run.Dispatch([this] { Button2Click(); }); });
  QObject::connect(btn1, &QPushButton::clicked, this, [this, &run] { run.Dispatch([this] { btn1Click(); }); });
  // Enter in the host field is 开始, as in any form with one field to fill.
  QObject::connect(edtHost, &QLineEdit::returnPressed, Button1, &QPushButton::click);
  // Connected after the pages exist, so that adding them is no change of
  // page. It touches no run, so it need not wait for a ping under way.
  QObject::connect(pgc1, &QTabWidget::currentChanged, this, [this] { pgc1Change(); });

  // The design size, and the chart's band under it while the chart is
  // chosen; no larger than the screen has room for. Centred on the screen,
  // as the program's only window.
  const int tabs = 575 - DesignPage.height();
  setMinimumSize(SurveyLeastLeft + btn1->minimumSizeHint().width() + SurveyRightMargin,
                 tabs + BoxesTop + LeastMemoHeight + BoxGap + LeastInfoHeight + BottomStrip);
  QSize size(745, 575 + (chkPingChart->isChecked() ? ChartBand : 0));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    size = size.boundedTo(area.size()).expandedTo(minimumSize());
    resize(size);
    move(area.center() - rect().center());
  } else {
    resize(size);
  }
  UpdateState();
}

// The page at any size. At the design size every control of the stored
// layout is where the layout puts it. Wider, the host field and the boxes
// take the width and the survey button keeps its margin on the right;
// narrower, the host field gives up width first, then the survey button
// down to its text's. Taller, the chart (when chosen) takes a band under the
// reply box, and what is beyond is shared by the boxes and the chart;
// lower than the design size the chart is gone and the boxes share what is
// left, down to their least heights (the window's least size).
void TPingForm::LayOutPage() {
  const int width = ts1->width();
  const int height = ts1->height();
  const int wider = width - DesignPage.width();
  const int taller = height - DesignPage.height();

  int surveyLeft = 448 + wider;
  int surveyWidth = 281;
  if (surveyLeft < SurveyLeastLeft) {
    surveyLeft = SurveyLeastLeft;
    surveyWidth = std::max(btn1->minimumSizeHint().width(), width - SurveyRightMargin - SurveyLeastLeft);
  }
  btn1->setGeometry(surveyLeft, 1, surveyWidth, 60);
  edtHost->setGeometry(80, 9, surveyLeft - HostToSurvey - 80, 28);
  lblPingState->setGeometry(SurveyLeastLeft, 63, surveyLeft + surveyWidth - SurveyLeastLeft, 22);

  int memoHeight = 161;
  int infoHeight = 257;
  int chartHeight = 0;
  if (taller <= 0) {
    const int boxes = std::max(LeastMemoHeight + LeastInfoHeight, memoHeight + infoHeight + taller);
    memoHeight = std::max(LeastMemoHeight, memoHeight * boxes / (161 + 257));
    infoHeight = std::max(LeastInfoHeight, boxes - memoHeight);
  } else {
    int beyond = taller;
    if (chkPingChart->isChecked() && beyond >= BoxGap + ChartMinHeight) {
      const int band = std::min(beyond, ChartBand);
      chartHeight = band - BoxGap;
      beyond -= band;
    }
    // The statistics box first, until it shows a survey's ten lines.
    const int chrome = Memo1->height() - Memo1->viewport()->height();
    const int margins = 2 * static_cast<int>(std::ceil(Memo1->document()->documentMargin()));
    const int tenLines = chrome + margins + 10 * Memo1->fontMetrics().lineSpacing() + 2;
    const int first = std::clamp(tenLines - memoHeight, 0, beyond);
    memoHeight += first;
    beyond -= first;
    const int share = chartHeight > 0 ? beyond / 4 : beyond / 3;
    memoHeight += share;
    chartHeight += chartHeight > 0 ? share : 0;
    infoHeight += beyond - share - (chartHeight > 0 ? share : 0);
  }
  const int boxWidth = std::max(1, width - 24);
  Memo1->setGeometry(8, BoxesTop, boxWidth, memoHeight);
  Info->setGeometry(8, BoxesTop + memoHeight + BoxGap, boxWidth, infoHeight);
  const bool chart = chartHeight > 0;
  chtPingLatency->setGeometry(8, BoxesTop + memoHeight + BoxGap + infoHeight + BoxGap, boxWidth, std::max(chartHeight, 1));
  if (chart == chtPingLatency->isHidden()) {
    chtPingLatency->setVisible(chart);
    UpdateChart();
  }
  chkPingChart->setGeometry(8, height - BottomStrip + 1, std::max(1, width - 16), BottomStrip - 2);
  UpdateState();
}

bool TPingForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched == ts1 && AEvent->type() == QEvent::Resize) LayOutPage();
  return QWidget::eventFilter(AWatched, AEvent);
}

void TPingForm::ChooseChart(bool AShown) {
  const std::unique_ptr<QSettings> settings(NewWindowSettings());
  settings->setValue(QString::fromLatin1(ChartChoice), AShown);
  // Chosen where the window is too low for it: the window grows by the
  // chart's band, as far as the screen has room.
  const int wanting = DesignPage.height() + ChartBand - ts1->height();
  if (AShown && wanting > 0 && isVisible() && !isMaximized() && !isFullScreen()) {
    QSize grown = size() + QSize(0, wanting);
    if (const QScreen* screen = this->screen()) grown = grown.boundedTo(screen->availableGeometry().size());
    resize(grown.expandedTo(size()));
  }
  LayOutPage();
}

void TPingForm::PingCounted(bool ALost, int32_t ARoundTripMs) {
  const double now = FChartClock.isValid() ? static_cast<double>(FChartClock.nsecsElapsed()) / 1e9 : 0.0;
  FChartSamples.push_back({now, static_cast<double>(ARoundTripMs), ALost});
  while (FChartSamples.size() > MaxChartSamples || FChartSamples.front().AtSeconds < now - chtPingLatency->VisibleSeconds())
    FChartSamples.pop_front();
  if (!FChartLater.isActive()) FChartLater.start(ChartFrameMs);
}

void TPingForm::RunBegun(const QString& ATitle) {
  FChartSamples.clear();
  FChartClock.restart();
  chtPingLatency->SetTitle(ATitle);
  UpdateChart();
}

void TPingForm::StateChanged() {
  UpdateState();
  // A run that ended shows its last pings at once, not at the next frame.
  if (FRun && FRun->State().Kind == TPingRun::TState::Idle) UpdateChart();
}

void TPingForm::UpdateState() {
  if (!FRun) return;
  const TPingRun::TState state = FRun->State();
  switch (state.Kind) {
    case TPingRun::TState::Idle: FStateText = QStringLiteral("就绪"); break;
    case TPingRun::TState::Run:
      FStateText = QStringLiteral("正在 Ping %1：已发送 %2，丢失 %3").arg(state.Host).arg(state.Sent).arg(state.Lost);
      break;
    case TPingRun::TState::Survey:
      FStateText = QStringLiteral("网络速度测试：%1（第 %2 个地区，共 %3 个），已发送 %4，丢失 %5")
                       .arg(state.Host)
                       .arg(state.Region)
                       .arg(RegionCount)
                       .arg(state.Sent)
                       .arg(state.Lost);
      break;
  }
  const QString shown = lblPingState->fontMetrics().elidedText(FStateText, Qt::ElideMiddle, lblPingState->width());
  if (shown != lblPingState->text()) lblPingState->setText(shown);
  if (lblPingState->toolTip() != FStateText) lblPingState->setToolTip(FStateText);
}

void TPingForm::UpdateChart() {
  if (!FRun || chtPingLatency->isHidden()) return;
  // A run that ended keeps its picture where it ended.
  double now = FChartClock.isValid() ? static_cast<double>(FChartClock.nsecsElapsed()) / 1e9 : 0.0;
  if (FRun->State().Kind == TPingRun::TState::Idle && !FChartSamples.empty()) now = FChartSamples.back().AtSeconds;
  chtPingLatency->SetSamples(FChartSamples, now);
}

void TPingForm::FormCreate() { FRun->CreateRegionSummaries(); }

void TPingForm::FormDestroy() { FRun->FreeRegionSummaries(); }

void TPingForm::Button1Click() {
  // Spaces around a pasted host are not part of it.
  if (const QString host = WithoutSurroundingSpaces(edtHost->text()); host != edtHost->text()) edtHost->setText(host);
  StartRun();
}

void TPingForm::Button2Click() { StopRun(); }

// A change of page stops nothing: a ping run, a survey and a path test each
// go on until their own 停止. The path test's host is the ping page's the
// first time its page shows.
void TPingForm::pgc1Change() {
  if (pgc1->currentWidget() == ts2 && ts2->edtTraceHost->text().isEmpty())
    ts2->edtTraceHost->setText(WithoutSurroundingSpaces(edtHost->text()));
}

// The design's handlers, each mapped onto the run's own operation here and
// nowhere else. The interval is the hidden field's text, read at each Start
// and survey.
void TPingForm::btn1Click() {
  FRun->SetIntervalMs(PingInterval());
  FRun->StartSurvey();
}

void TPingForm::Timer1Timer() { FRun->PingTick(); }

void TPingForm::tmr1Timer() { FRun->RegionTick(); }

void TPingForm::ICMPReply(TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus) {
  FRun->HandleReply(ASender, AReplyStatus);
}

void TPingForm::StartRun() {
  FRun->SetIntervalMs(PingInterval());
  FRun->StartRun(edtHost->text());
}

void TPingForm::StopRun() { FRun->Stop(); }

void TPingForm::StartRegion(int ARegion) { FRun->StartRegion(ARegion); }

int TPingForm::PingInterval() const {
  constexpr int WhenNoInteger = 500;
  return StrToIntDef(Edit1->text(), WhenNoInteger);
}

void TPingForm::AddEntry(const QString& AEntry) { BoxAdd(Info, AEntry); }

void TPingForm::ClearEntries() { BoxClear(Info); }

QString TPingForm::RunLogText() const { return BoxText(Info); }

void TPingForm::ShowStatistics(const QString& AText) {
  if (AText.isEmpty())
    BoxClear(Memo1);
  else
    BoxSetText(Memo1, AText);
}

QString TPingForm::StatisticsText() const { return BoxText(Memo1); }

QString TPingForm::HostText() const { return edtHost->text(); }

void TPingForm::ShowError(const QString& AMessage) { QMessageBox::critical(this, windowTitle(), AMessage); }

void TPingForm::ShowFailureState(const QString& AMessage) {
  // One notice for the state of the pings, its text replaced as it changes;
  // shown again if the user closed it.
  auto* box = findChild<QMessageBox*>(QStringLiteral("Failing"));
  if (box == nullptr) {
    box = new QMessageBox(QMessageBox::Warning, windowTitle(), AMessage, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("Failing"));
    box->setWindowModality(Qt::NonModal);
    PlaceNotice(box);
  }
  box->setText(AMessage);
  box->show();
}

void TPingForm::PlaceNotice(QWidget* ABox) {
  // To the right of the buttons, over the reply box, where it hides none of them.
  ABox->adjustSize();
  const QPoint topLeft = Info->mapToGlobal(QPoint(Info->width() - ABox->width(), 0));
  const int left = mapToGlobal(QPoint(0, 0)).x();
  ABox->move(topLeft.x() < left ? left : topLeft.x(), topLeft.y());
}

void TPingForm::ShowNotice(const QString& AMessage) {
  // Not modal: the run goes on under the box, and a click on the window
  // (Stop above all) acts while it is open.
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), AMessage, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("Notice"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  PlaceNotice(box);
  box->show();
}

void TPingForm::ShowFolderPath(const QString& AFolder) {
  // Without a file manager the user gets the path, to copy.
  auto* box = new QMessageBox(QMessageBox::Information, windowTitle(),
                              QStringLiteral("无法用文件管理器打开日志文件夹。日志文件夹在：\n\n%1\n\n"
                                             "可以选中上面的路径并复制。")
                                  .arg(AFolder),
                              QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("FolderPath"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box->show();
}

QMenu* TPingForm::CreateInfoMenu() {
  QMenu* menu = Info->createStandardContextMenu();
  menu->addSeparator();
  QAction* open = menu->addAction(QStringLiteral("打开日志文件夹"));
  open->setObjectName(QStringLiteral("OpenLogFolder"));
  QObject::connect(open, &QAction::triggered, this, [this] {
    try {
      const QString folder = FRun->RunLogFolder();
      QDir().mkpath(folder);
      QPointer<TPingForm> self(this);
      OpenUrl(QUrl::fromLocalFile(folder), [self, folder](bool AOpened) {
        if (!AOpened && self) self->ShowFolderPath(folder);
      });
    } catch (const std::exception& e) {
      ShowError(QString::fromUtf8(e.what()));
    }
  });
  return menu;
}

bool TPingForm::event(QEvent* AEvent) {
  // Qt asks the window to paint what changed with one UpdateRequest at a
  // time; one that comes within a frame of the last paint waits for the
  // frame's end, and everything that changed meanwhile is painted then.
  if (AEvent->type() == QEvent::UpdateRequest) {
    if (FSincePaint.isValid() && FSincePaint.elapsed() < PaintFrameMs) {
      if (!FPaintLater.isActive()) FPaintLater.start(static_cast<int>(PaintFrameMs - FSincePaint.elapsed()));
      return true;
    }
    FSincePaint.restart();
    // The frame shows the reply lines added since the box's last frame,
    // rather than one frame later.
    BoxFlush(Info);
  }
  return QWidget::event(AEvent);
}

void TPingForm::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LocaleChange) ReadFormatSettings();
  QWidget::changeEvent(AEvent);
}

void TPingForm::closeEvent(QCloseEvent* AEvent) {
  // Closing ends the program whatever runs: no further ping, nothing
  // written, and a ping under way is not waited for.
  FRun->Close();
  ts2->Close();
  QWidget::closeEvent(AEvent);
}

void TPingForm::resizeEvent(QResizeEvent* AEvent) {
  // The page control fills the client area, whatever size the user gives it.
  pgc1->setGeometry(rect());
  QWidget::resizeEvent(AEvent);
}

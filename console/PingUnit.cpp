#include "PingUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QMessageBox>
#include <QScreen>
#include <QTabBar>

#include <string>

#include "TextBox.h"
#include "TextForms.h"

namespace {

// The payload of every echo request, already in the echo client's text form.
const std::string PingPayload = "0123456789";
constexpr int DefaultPingInterval = 500;  // when Edit1 holds no integer
constexpr qint64 PaintFrameMs = 40;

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

}  // namespace

void InstallFontSubstitutes() {
  const QStringList cjk = {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                           QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Droid Sans Fallback")};
  for (const char* family : {"宋体", "微软雅黑", "黑体"}) QFont::insertSubstitutions(QString::fromUtf8(family), cjk);
}

TPingForm::TPingForm(QWidget* AParent) : QWidget(AParent) {
  for (int i = 0; i < RegionCount; ++i) RegionTargets[static_cast<size_t>(i)] = Regions()[static_cast<size_t>(i)].Target;
  BuildControls();
  FormCreate();
}

TPingForm::~TPingForm() {
  FormDestroy();
  Timer1->SetEnabled(false);
  tmr1->SetEnabled(false);
}

void TPingForm::BuildControls() {
  setObjectName(QStringLiteral("PingForm"));
  setWindowTitle(QStringLiteral("Quenvar-本地网络侦测"));
  // Minimise and close, no maximise; the sizing border stays.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFont(Font("宋体", 12));
  resize(745, 575);

  pgc1 = new QTabWidget(this);
  pgc1->setObjectName(QStringLiteral("pgc1"));
  pgc1->setDocumentMode(true);  // flat buttons for tabs
  pgc1->setFont(Font("微软雅黑", 14));
  pgc1->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { height: 40px; }"));
  pgc1->setGeometry(0, 0, 745, 575);
  ts1 = new QWidget;
  ts1->setObjectName(QStringLiteral("ts1"));
  pgc1->addTab(ts1, QStringLiteral("  Quenvar-本地网络侦测   "));

  Label1 = Place(new QLabel(QStringLiteral("ping地址："), ts1), "Label1", 8, 14, 73, 20);
  edtHost = Place(new QLineEdit(ProductMainHost, ts1), "edtHost", 80, 9, 313, 28);
  Button1 = Place(new QPushButton(QStringLiteral("开始"), ts1), "Button1", 80, 40, 120, 36);
  Button2 = Place(new QPushButton(QStringLiteral("停止"), ts1), "Button2", 216, 40, 120, 36);
  btn1 = Place(new QPushButton(QStringLiteral("Quenvar各地服务器网络速度测试"), ts1), "btn1", 448, 1, 281, 60);
  Memo1 = Place(new QPlainTextEdit(ts1), "Memo1", 8, 88, 721, 161);
  Info = Place(new QPlainTextEdit(ts1), "Info", 8, 256, 721, 257);
  Label2 = Place(new QLabel(QStringLiteral("ping频率："), ts1), "Label2", 8, 48, 73, 20);
  Edit1 = Place(new QLineEdit(QStringLiteral("1"), ts1), "Edit1", 80, 41, 73, 28);
  Label3 = Place(new QLabel(QStringLiteral("毫秒"), ts1), "Label3", 160, 45, 28, 20);
  CheckBox1 = Place(new QCheckBox(QStringLiteral("只显示ping大于80毫秒的数据"), ts1), "CheckBox1", 272, -14, 185, 17);
  CheckBox1->setChecked(true);
  for (QWidget* hidden : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(Edit1),
                          static_cast<QWidget*>(Label3), static_cast<QWidget*>(CheckBox1)})
    hidden->setVisible(false);

  for (QPlainTextEdit* box : {Memo1, Info}) {
    box->setFont(Font("黑体", 16));
    // A run adds thousands of entries; an undo history of them would only grow.
    box->setUndoRedoEnabled(false);
  }
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Info->setLineWrapMode(QPlainTextEdit::NoWrap);
  Info->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Info->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  // Tab order: Button1, Button2, Info, Memo1, edtHost, Edit1, CheckBox1, btn1.
  const QWidget* order[] = {Button1, Button2, Info, Memo1, edtHost, Edit1, CheckBox1, btn1};
  for (size_t i = 0; i + 1 < std::size(order); ++i)
    QWidget::setTabOrder(const_cast<QWidget*>(order[i]), const_cast<QWidget*>(order[i + 1]));
  pgc1->setFocusPolicy(Qt::TabFocus);

  FPaintLater.setSingleShot(true);
  QObject::connect(&FPaintLater, &QTimer::timeout, this, [this] {
    QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
  });

  Timer1 = new TTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->SetInterval(1);
  Timer1->OnTimer = [this] { Timer1Timer(); };
  tmr1 = new TTimer(this);
  tmr1->setObjectName(QStringLiteral("tmr1"));
  tmr1->SetInterval(5000);
  tmr1->OnTimer = [this] {
    // A survey tick that falls due again while one waits for the tick to end is one tick.
    if (FSurveyTickDeferred) return;
    FSurveyTickDeferred = FBusy;
    Dispatch([this] {
      FSurveyTickDeferred = false;
      tmr1Timer();
    });
  };

  ICMP = std::make_unique<TIdIcmpClient>();
  ICMP->SetProtocol(1);
  ICMP->SetProtocolIPv6(58);
  ICMP->SetIPVersion(Id_IPv4);
  ICMP->OnReply = [this](TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus) { ICMPReply(ASender, AReplyStatus); };

  QObject::connect(Button1, &QPushButton::clicked, this, [this] { Dispatch([this] { Button1Click(); }); });
  QObject::connect(Button2, &QPushButton::clicked, this, [this] { Dispatch([this] { Button2Click(); }); });
  QObject::connect(btn1, &QPushButton::clicked, this, [this] { Dispatch([this] { btn1Click(); }); });
  // Connected after the page exists, so that adding it is no change of page.
  QObject::connect(pgc1, &QTabWidget::currentChanged, this, [this] { Dispatch([this] { pgc1Change(); }); });

  // Centred on the screen, as the program's only window.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
}

void TPingForm::FormCreate() { FRegionSummaries = std::make_unique<QStringList>(); }

void TPingForm::FormDestroy() { FRegionSummaries.reset(); }

void TPingForm::Button1Click() { StartRun(); }

void TPingForm::Button2Click() { StopRun(); }

void TPingForm::pgc1Change() { StopRun(); }

int TPingForm::PingInterval() const { return StrToIntDef(Edit1->text(), DefaultPingInterval); }

void TPingForm::StartRun() {
  Memo1->clear();
  ResetRunStatistics(FRunStatistics, RunStartMinRoundTrip);
  Info->clear();
  ICMP->SetHost(edtHost->text().toStdString());
  BoxAdd(Info, QStringLiteral("正在 Ping ："));
  fHostName = edtHost->text();
  Timer1->SetInterval(PingInterval());
  Timer1->SetEnabled(true);
}

void TPingForm::StopRun() {
  Timer1->SetEnabled(false);
  BoxAdd(Info, BoxText(Memo1));
  SaveRunLog(edtHost->text(), BoxText(Info), RunLogFolder(), LogClock);
}

QString TPingForm::RunLogFolder() const {
  // Asked at every write, so that a folder the system cannot tell is an
  // error of that write, not of the program's start.
  return LogFolder.isEmpty() ? ProgramFolder() : LogFolder;
}

void TPingForm::Timer1Timer() {
  // Pings go strictly one after another: a tick that falls due while a ping
  // or its handling runs (at a pumping point) starts nothing.
  if (FBusy) return;
  FBusy = true;
  HandlePendingMessages();
  if (!FClosing) {
    ++FRunStatistics.SentCount;
    try {
      ICMP->Ping(PingPayload, 0);
    } catch (const std::exception&) {
      // Every failure of a single ping is dropped; the run goes on.
    }
  }
  FBusy = false;
  RunDeferred();
}

void TPingForm::ICMPReply(TIdCustomIcmpClient*, TReplyStatus& AReplyStatus) {
  const int32_t shown = AddReply(FRunStatistics, AReplyStatus);
  // The line is built in the record's Msg, as the record's own text.
  AReplyStatus.SetMsg(FormatReplyLine(QDateTime::currentDateTime(), AReplyStatus, shown).toStdString());
  BoxAdd(Info, QString::fromStdString(AReplyStatus.Msg()));
  if (FRunStatistics.SentCount % 50 == 0) {
    const QString block = FormatStatisticsBlock(FRunStatistics, fHostName);
    BoxSetText(Memo1, block);
    BoxAdd(Info, block);
    HandlePendingMessages();
  }
  if (FRunStatistics.SentCount % 2000 == 0) {
    // A failed write leaves Info as it is: its lines go into the next file.
    SaveRunLog(edtHost->text(), BoxText(Info), RunLogFolder(), LogClock);
    Info->clear();
  }
}

void TPingForm::btn1Click() {
  Memo1->clear();
  FRegionStep = 1;
  StartRegion(1);
}

void TPingForm::StartRegion(int ARegion) {
  const TRegion& region = Regions()[static_cast<size_t>(ARegion - 1)];
  tmr1->SetEnabled(true);  // an enabled timer keeps its running period
  ResetRunStatistics(FRunStatistics, RegionStartMinRoundTrip);
  Info->clear();
  ICMP->SetHost(RegionTargets[static_cast<size_t>(ARegion - 1)].toStdString());
  fHostName = region.Label;
  BoxAdd(Info, region.FirstLine);
  Timer1->SetInterval(PingInterval());
  Timer1->SetEnabled(true);
}

void TPingForm::tmr1Timer() {
  ++FRegionStep;
  Timer1->SetEnabled(false);
  BoxAdd(Info, BoxText(Memo1));
  if (FRegionStep >= 2 && FRegionStep <= RegionCount) {
    FRegionSummaries->append(FormatRegionSummary(FRunStatistics, Regions()[static_cast<size_t>(FRegionStep - 2)].Prefix));
    StartRegion(FRegionStep);
  } else if (FRegionStep == RegionCount + 1) {
    FRegionSummaries->append(FormatRegionSummary(FRunStatistics, Regions()[RegionCount - 1].Prefix));
    QString list;
    for (const QString& line : *FRegionSummaries) list += line + QStringLiteral("\r\n");
    BoxSetText(Memo1, list);
    Timer1->SetEnabled(false);
    tmr1->SetEnabled(false);
  }
}

void TPingForm::HandlePendingMessages() { QCoreApplication::processEvents(); }

void TPingForm::Dispatch(std::function<void()> AHandler) {
  if (FClosing) return;
  if (FBusy) {
    // Taken at a pumping point: it runs once the tick is over, in order.
    FDeferred.push_back(std::move(AHandler));
    return;
  }
  RunGuarded(AHandler);
}

void TPingForm::RunGuarded(const std::function<void()>& AHandler) {
  try {
    AHandler();
  } catch (const std::exception& e) {
    ShowError(QString::fromUtf8(e.what()));
  }
}

void TPingForm::RunDeferred() {
  while (!FDeferred.empty() && !FBusy && !FClosing) {
    std::function<void()> handler = std::move(FDeferred.front());
    FDeferred.pop_front();
    RunGuarded(handler);
  }
}

void TPingForm::ShowError(const QString& AMessage) {
  QMessageBox::critical(this, windowTitle(), AMessage);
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
  }
  return QWidget::event(AEvent);
}

void TPingForm::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LocaleChange) ReadFormatSettings();
  QWidget::changeEvent(AEvent);
}

void TPingForm::closeEvent(QCloseEvent* AEvent) {
  // Closing ends the program whatever runs: no further ping, nothing written.
  FClosing = true;
  FDeferred.clear();
  Timer1->SetEnabled(false);
  tmr1->SetEnabled(false);
  QWidget::closeEvent(AEvent);
}

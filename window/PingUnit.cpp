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
#include <QTabBar>
#include <QValidator>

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
  ts2 = new TTracePage;
  pgc1->addTab(ts2, QStringLiteral("  链路测试  "));

  Label1 = Place(new QLabel(QStringLiteral("ping地址："), ts1), "Label1", 8, 14, 73, 20);
  edtHost = Place(new QLineEdit(ProductMainHost, ts1), "edtHost", 80, 9, 313, 28);
  edtHost->setValidator(new TOneLine(edtHost));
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

  // Tab order: Button1, Button2, Info, Memo1, edtHost, Edit1, CheckBox1, btn1.
  const QWidget* order[] = {Button1, Button2, Info, Memo1, edtHost, Edit1, CheckBox1, btn1};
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

  // Centred on the screen, as the program's only window.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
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

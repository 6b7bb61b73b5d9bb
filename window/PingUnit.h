// The main window: host field, Start and Stop, the survey button, the
// statistics box Memo1 and the reply box Info, the ping timer Timer1, the
// survey timer tmr1 and the echo client ICMP.
#pragma once

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QMenu>
#include <QUrl>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <array>
#include <deque>
#include <functional>
#include <memory>

#include "IdIcmpClient.h"
#include "LatencyChart.h"
#include "PingRun.h"
#include "ProductHosts.h"
#include "RunLog.h"
#include "RunStatistics.h"
#include "Timer.h"
#include "TracePage.h"

// The window shows the run's texts in its two boxes and takes the host and
// interval from its fields; the run itself (TPingRun) does the pinging.
// The handlers keep the design's names (Button1Click, tmr1Timer, ICMPReply, ...) and map them onto the run's
// own operations (StartRun, StartSurvey, Stop, PingTick, ...) in one place.
class TPingForm : public QWidget, private TRunFace {
public:
  explicit TPingForm(QWidget* AParent = nullptr);
  ~TPingForm() override;

  // Components of the stored layout. The timers and the echo client belong
  // to the run, which the window owns.
  TTimer* Timer1;
  QTabWidget* pgc1;
  QWidget* ts1;
  // The path test's page (链路测试), with its own controls.
  TTracePage* ts2;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QPushButton* Button1;
  QPushButton* Button2;
  QPlainTextEdit* Info;
  QPlainTextEdit* Memo1;
  QLineEdit* edtHost;
  QLineEdit* Edit1;
  QCheckBox* CheckBox1;
  QPushButton* btn1;
  TTimer* tmr1;
  TIdIcmpClient* ICMP;
  // Beyond the stored layout: what runs (lblPingState), the round trips of
  // the run or survey region under way (chtPingLatency) and the choice to
  // show them (chkPingChart). The two boxes carry labels of their own.
  QLabel* lblPingState;
  TLatencyChart* chtPingLatency;
  QCheckBox* chkPingChart;

  // The page's size at the window's design size (745 × 575 with the tabs):
  // there every control of the stored layout is where the layout puts it.
  static constexpr QSize DesignPage{745, 535};
  // The room below the reply box that the chart takes where the window has
  // it: the window opens this much taller while the chart is chosen.
  static constexpr int ChartBand = 180;
  // Lower than this the chart hides, before the boxes shrink.
  static constexpr int ChartMinHeight = 100;
  // The text of the state line (shortened on screen where it is too long).
  const QString& StateText() const { return FStateText; }
  // Whether the chart shows now: chosen, and room for it.
  bool ChartShown() const { return chtPingLatency->isVisible(); }

  // The run and its program-wide state.
  TPingRun& Run() { return *FRun; }
  const TRunStatistics& RunStatistics() const { return FRun->RunStatistics(); }
  int32_t RegionStep() const { return FRun->RegionStep(); }
  const QStringList& RegionSummaries() const { return FRun->RegionSummaries(); }
  const QString& HostLabel() const { return FRun->HostLabel(); }

  // Event handlers.
  void FormCreate();
  void FormDestroy();
  void Button1Click();
  void Button2Click();
  void pgc1Change();
  void btn1Click();
  void Timer1Timer();
  void tmr1Timer();
  void ICMPReply(TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus);

  void StartRun();
  void StopRun();
  void StartRegion(int ARegion);  // 1 to 10

  // True while a ping is under way or its reply is handled; clicks taken
  // then act as soon as it has ended.
  bool Busy() const { return FRun->Busy(); }

protected:
  bool event(QEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;

private:
  void BuildControls();

  // The ping interval in Edit1's text: 500 where it holds no integer.
  int PingInterval() const;
  // The run's face: the reply box Info takes the run's text, the statistics
  // box Memo1 its statistics.
  void AddEntry(const QString& AEntry) override;
  void ClearEntries() override;
  QString RunLogText() const override;
  void ShowStatistics(const QString& AText) override;
  QString StatisticsText() const override;
  QString HostText() const override;
  void ShowError(const QString& AMessage) override;
  void ShowNotice(const QString& AMessage) override;
  void ShowFailureState(const QString& AMessage) override;
  void PingCounted(bool ALost, int32_t ARoundTripMs) override;
  void RunBegun(const QString& ATitle) override;
  void StateChanged() override;

  // Places the page's controls for its size (see LayOutPage in the source).
  void LayOutPage();
  void UpdateState();
  void UpdateChart();
  void ChooseChart(bool AShown);

public:
  // The reply box's context menu: its standard entries and "打开日志文件夹",
  // which opens the folder run logs go to in the desktop's file manager.
  QMenu* CreateInfoMenu();
  // Places a notice where it hides none of the window's buttons.
  void PlaceNotice(QWidget* ABox);
  // The run log folder's path in a box that lets the user copy it.
  void ShowFolderPath(const QString& AFolder);
  // How a folder is opened in the file manager: ADone is told, perhaps
  // later, whether it was. Tests look instead.
  std::function<void(const QUrl& AUrl, std::function<void(bool AOpened)> ADone)> OpenUrl;

private:

  std::unique_ptr<TPingRun> FRun;
  // The window paints at most once per frame: a run adds a line for every
  // ping, and painting each would cost far more than its ping.
  QElapsedTimer FSincePaint;
  QTimer FPaintLater;
  // The chart's round trips of the run or region under way, the last
  // VisibleSeconds of them, on a clock started with it; drawn and the state
  // line updated at most every ChartFrameMs, whatever the run's pace.
  std::deque<TPathHop::TSample> FChartSamples;
  QElapsedTimer FChartClock;
  QTimer FChartLater;
  QString FStateText;
};

// Maps the design's font names to CJK fonts that the set-up installs.
void InstallFontSubstitutes();

// Under a Chinese locale, Qt's own texts (the text boxes' menus, the message
// boxes' buttons) in Chinese, from Qt's translations; true when loaded.
bool InstallQtTranslations(const QLocale& ALocale = QLocale::system());

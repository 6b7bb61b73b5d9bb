// The main window: host field, Start and Stop, the survey button, the
// statistics box Memo1 and the reply box Info, the ping timer Timer1, the
// survey timer tmr1 and the echo client ICMP.
#pragma once

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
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
#include "ProductHosts.h"
#include "RunLog.h"
#include "RunStatistics.h"
#include "Timer.h"

class TPingForm : public QWidget {
public:
  explicit TPingForm(QWidget* AParent = nullptr);
  ~TPingForm() override;

  // Components of the stored layout, owned by the window.
  TTimer* Timer1;
  QTabWidget* pgc1;
  QWidget* ts1;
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
  std::unique_ptr<TIdIcmpClient> ICMP;

  // Program-wide state of the console: one window per program, so it lives here.
  const TRunStatistics& RunStatistics() const { return FRunStatistics; }
  int32_t RegionStep() const { return FRegionStep; }
  const QStringList& RegionSummaries() const { return *FRegionSummaries; }
  const QString& HostLabel() const { return fHostName; }

  // Where run log files go (empty: the program's folder) and how the moment
  // is read; tests point them elsewhere.
  QString LogFolder;
  TClock LogClock = LocalNow;
  // The hosts the survey pings, in region order; tests put test hosts here.
  std::array<QString, RegionCount> RegionTargets;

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

  // True while a tick or its reply handling runs; events taken at its
  // pumping points wait until it is over.
  bool Busy() const { return FBusy; }

protected:
  bool event(QEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;

private:
  void BuildControls();
  int PingInterval() const;
  QString RunLogFolder() const;
  // Lets the window handle its pending messages (the two pumping points).
  void HandlePendingMessages();
  // Runs an event handler now, or after the tick when one is under way; an
  // error escaping it goes to the standard error box.
  void Dispatch(std::function<void()> AHandler);
  void RunGuarded(const std::function<void()>& AHandler);
  void RunDeferred();
  void ShowError(const QString& AMessage);

  QString fHostName;
  TRunStatistics FRunStatistics;
  int32_t FRegionStep = 0;
  std::unique_ptr<QStringList> FRegionSummaries;
  bool FBusy = false;
  bool FClosing = false;
  bool FSurveyTickDeferred = false;
  std::deque<std::function<void()>> FDeferred;
  // The window paints at most once per frame: a run adds a line every
  // millisecond or so, and painting each would cost far more than its ping.
  QElapsedTimer FSincePaint;
  QTimer FPaintLater;
};

// Maps the design's font names to CJK fonts that the set-up installs.
void InstallFontSubstitutes();

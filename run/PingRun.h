// The run itself, without widgets: the continuous run's tick and reply
// handling, its statistics with the 50 and 2000 cadences, the run log writes,
// and the survey's steps and crossings. The window drives it, and so can a
// command line: both give it a face (TRunFace) to show its texts on.
//
// Pings go out on a worker thread (TPingWorker), so the thread that drives the
// run never blocks on the network. Everything else here runs on that one
// thread: the reply handling, the advance of the sequence number, the clicks
// and the timers. A click that comes while a ping waits gives that ping up to
// GraceMs more for its answer, lets it end (its line comes first), and only
// then takes effect.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "IdIcmpClient.h"
#include "PingWorker.h"
#include "ProductHosts.h"
#include "RunFace.h"
#include "RunLog.h"
#include "RunStatistics.h"
#include "Timer.h"

// What to do when the system lets this program send no ICMP at all: the
// remedies an administrator has, in Chinese; for a run, also that its
// pings count as lost meanwhile.
QString NoRightText(bool AForRun = true);

class TPingRun : public QObject {
public:
  // How long a ping under way may still wait for its answer once a click
  // comes: enough for a healthy host to answer, short enough to feel instant.
  static constexpr uint32_t GraceMs = 100;

  // AExchanges: where pings run. The window keeps its thread free with the
  // worker's own thread; a command line has nothing to keep responsive and
  // runs them inline, without a thread.
  explicit TPingRun(TRunFace& AFace, TPingWorker::TMode AExchanges = TPingWorker::TMode::Thread,
                    QObject* AParent = nullptr);
  ~TPingRun() override;

  // The ping timer, the timer of the survey's regions and the echo client.
  TTimer* PingTimer;
  TTimer* RegionTimer;
  std::unique_ptr<TIdIcmpClient> Client;

  // The pause between pings in milliseconds, taken at each Start and region
  // (below the timers' 10 ms floor it runs at the floor).
  int IntervalMs() const { return FIntervalMs; }
  void SetIntervalMs(int AMs) { FIntervalMs = AMs; }

  // Where run log files go (empty: the program's folder) and how the moment
  // is read; tests and the command line point them elsewhere.
  QString LogFolder;
  TClock LogClock = LocalNow;
  // The hosts the survey pings, in region order; tests put test hosts here.
  std::array<QString, RegionCount> RegionTargets;

  const TRunStatistics& RunStatistics() const { return FRunStatistics; }
  int32_t RegionStep() const { return FRegionStep; }
  const QStringList& RegionSummaries() const { return *FRegionSummaries; }
  // The survey's list as it is shown and saved: every summary line so far,
  // oldest first, each followed by CR LF.
  QString RegionListText() const;
  const QString& HostLabel() const { return fHostName; }
  // Regions of the latest survey whose summary shows no reply.
  int RegionsWithoutReply() const { return FRegionsWithoutReply; }

  // The start and end of the program-wide survey list.
  void CreateRegionSummaries();
  void FreeRegionSummaries();

  // A continuous run of AHost; a survey of the ten regions. Either ends
  // what runs first as Stop ends it (a survey during a survey starts it
  // afresh, its lines kept).
  void StartRun(const QString& AHost);
  void StartSurvey();
  // What runs, for a face that shows it: nothing, a continuous run of Host,
  // or a survey in its Region (1 to 10, its label in Host); the pings of the
  // run or region so far, and the lost among them.
  struct TState {
    enum TKind { Idle, Run, Survey } Kind = Idle;
    QString Host;
    int Region = 0;
    int32_t Sent = 0;
    int32_t Lost = 0;
  };
  TState State() const;
  // Ends the pinging: the run's block, and its text into a run log. During
  // a survey only the current region's pinging ends; the survey goes on.
  void Stop();
  void StartRegion(int ARegion);  // 1 to 10
  // A tick of the ping timer: the next ping, unless one is under way.
  void PingTick();
  // A tick of the region timer: the region ends, and the next begins or
  // the survey lists its regions.
  void RegionTick();
  // One reply record of the echo client: its line, figures and cadences.
  void HandleReply(TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus);

  // Runs a click's handler now, or, while a ping is under way, once it has
  // ended (hurried to end within GraceMs). An error escaping the handler goes
  // to the face's ShowError.
  void Dispatch(std::function<void()> AHandler);
  // True while a ping is under way or its reply handling runs.
  bool Busy() const { return FWorker->Busy() || FHandling; }
  // Clicks taken during a ping that wait for it to end.
  size_t PendingClicks() const { return FDeferred.size(); }
  // Ends everything at once: no further ping, no click, nothing written. A
  // ping under way is abandoned, not waited for.
  void Close();
  bool Closed() const { return FClosing; }

  // The folder run logs go to now: LogFolder when set, else the program's
  // folder, or the user's documents folder for an installed program.
  QString RunLogFolder() const;

  // The path of the last run log written (by Stop or the 2000 cadence).
  const QString& LastRunLogPath() const { return FLastRunLogPath; }
  // Run logs of the 2000 cadence that could not be written since the
  // program began.
  int RunLogFailures() const { return FRunLogFailures; }
  // Called when a survey has listed its regions (its last tick).
  std::function<void()> OnSurveyEnded;

  // Any thread, also a signal handler: a stop is on its way through the
  // event loop. The ping under way gets the grace, and no further ping
  // starts until the next Start or survey.
  void AskToStop();

  // How often at most the face is told that pings fail or answer again.
  uint32_t FailureToldEveryMs = 10000;

  // Called after each ping has been handled (its reply line added, or its
  // failure counted): a command line watches its count here. AMessage is the
  // failure's message, empty for a reply record.
  std::function<void(bool AFailed, const std::string& AMessage)> OnPingHandled;

private:
  // The grace rule: a ping under way when something must take effect AInMs
  // from now (a click: now) may wait for its answer GraceMs longer.
  static uint64_t GraceDeadline(uint32_t AInMs) { return Ticks64() + AInMs + GraceMs; }
  void ExchangeEnded();
  // The block of all pings so far, put into the statistics box and returned.
  QString ShowStatisticsBlock();
  // After each ping, replied or failed: the block at every 50th, the run
  // log at every 2000th.
  void FollowCadence();
  void HandleExchange(TPingWorker::TOutcome AOutcome, const std::string& AError, TSocketFailure AFailure);
  // The failures that are told once per run (a survey is one run).
  enum TNotice : unsigned { NoRight = 1, NoName = 2, NoLog = 4 };
  void Notice(TNotice AKind, const QString& AMessage);
  void RunGuarded(const std::function<void()>& AHandler);
  // Pings that fail in a row, with no reply line (a send error, an ICMP
  // error about our request): after FailingAfter of them the face is told
  // that pings fail and why, and at the next reply line that they answer
  // again. A failure with a notice of its own (no right, no name,
  // AToldByItsNotice) counts as failing already told.
  static constexpr int FailingAfter = 3;
  // A time-out (ATimedOut) is a host that does not answer.
  void WatchFailures(bool AFailed, const QString& AReason, bool ATimedOut = false, bool AToldByItsNotice = false);
  // Puts "<moment>Ping 失败：<reason>" into the reply box, once per run (and
  // survey region) and reason, so that a run log read later says why.
  void TellFailureOnce(const QString& AReason);
  // A new run or region: no failures counted or told yet.
  void ForgetFailures();
  void EndWhatRuns();
  QString RunLogHost() const;
  void SummariseRegion(int ARegion);
  void RunDeferred();

  TRunFace& FFace;
  QString fHostName;
  TRunStatistics FRunStatistics;
  int32_t FRegionStep = 0;
  bool FContinuousRun = false;  // started by StartRun, not by a survey
  int32_t FBlockSentCount = 0;  // SentCount at the last block shown
  std::unique_ptr<QStringList> FRegionSummaries;
  bool FHandling = false;
  bool FClosing = false;
  bool FSurveyTickDeferred = false;
  unsigned FToldNotices = 0;
  int FRunLogFailures = 0;
  int FFailedInARow = 0;
  bool FFailing = false;
  bool FToldFailing = false;    // what the face was told last
  uint64_t FFailureToldAt = 0;  // Ticks64 of that, 0 before any
  QString FFailureReason;
  bool FFailureTimedOut = false;
  QStringList FToldFailureEntries;
  TRegionFailure FRegionFailure;
  int FRegionsWithoutReply = 0;
  int FIntervalMs = 1;
  int FPingInterval = 1;  // the interval of the run or region under way
  QString FRunHost;       // the host a continuous run started with
  QString FLastRunLogPath;
  std::deque<std::function<void()>> FDeferred;
  std::unique_ptr<TPingWorker> FWorker;
  std::unique_ptr<QSocketNotifier> FExchangeEnded;
};

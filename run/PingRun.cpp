#include "PingRun.h"

#include <QDateTime>

#include <cerrno>
#include <cstring>

#include "HelperRoad.h"
#include "TextForms.h"
#include "FailureTexts.h"

namespace {

// The payload of every echo request, already in the echo client's text form.
const std::string PingPayload = "0123456789";


// How long a run waits before the next ping after one that failed before it
// could be sent (no right, no name, no route): such a failure repeats at
// once, and a run of them at full pace would flood the box and the logs.
constexpr int UnsentRetryMs = 1000;

QString NoNameReason(const QString& AHost, const QString& AWords) {
  QString reason = QStringLiteral("无法解析主机名“%1”").arg(AHost);
  if (!AWords.isEmpty()) reason += QStringLiteral("（%1）").arg(AWords);
  return reason;
}

QString NoNameText(const QString& AHost, const QString& AWords) {
  return NoNameReason(AHost, AWords) +
         QStringLiteral("。\n\n请检查输入的主机名是否正确，以及本机的网络和 DNS 设置。\n"
                        "在此之前，每次 Ping 都会失败并计为丢失。");
}

QString NoLogText(const QString& AFolder, const QString& AReason) {
  return QStringLiteral("无法写入运行日志文件：\n%1\n\n请检查日志文件夹“%2”是否存在、可写且有剩余空间。\n"
                        "运行继续进行，未写入的内容保留在回复框中，并写入下一个日志文件。")
      .arg(AReason, AFolder);
}

// Why a ping failed, for the failure notice: who reported what, or what the
// system said when it was sent.
QString FailureReason(TSocketFailure AFailure, const std::string& AError,
                      const TIdCustomIcmpClient::TTooLongAnswer& AAnswer, bool AIPv6) {
  if (AFailure.OwnCode == Id_WSAEMSGSIZE && !AAnswer.From.empty())
    return QStringLiteral("%1 报告：%2").arg(QString::fromStdString(AAnswer.From), IcmpErrorText(AAnswer.Type, AAnswer.Code, AAnswer.From.find(':') != std::string::npos));
  // The system's own words for an error number; the words of the echo
  // client's message otherwise, without its number.
  const QString system = AFailure.SystemError != 0
                             ? QString::fromLocal8Bit(std::strerror(AFailure.SystemError)).trimmed()
                             : SystemWords(AError);
  return SendErrorText(AFailure.SystemError, system, AIPv6);
}

}  // namespace

QString NoRightText(bool AForRun) {
  QString text = QStringLiteral("无法发送 Ping：系统不允许本程序打开 ICMP 套接字。\n\n"
                                "解决办法（任选其一，需要管理员权限）：\n");
  // Only the installed, root-owned helper is one an administrator should be
  // told to give the right to: any other file beside a copy of the program
  // may be anybody's.
  if (THelperRoad::InstalledHelperInPlace())
    text += QStringLiteral("· 授予本程序的 Ping 帮助程序发送权限：\n  sudo setcap cap_net_raw=ep \"%1\"\n")
                .arg(QString::fromStdString(THelperRoad::HelperPath()));
  else
    text += QStringLiteral("· 在源代码文件夹中运行 make run（它为帮助程序授予发送权限），或安装本程序的软件包。\n");
  text += QStringLiteral("· 允许普通用户发送 Ping：\n  sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"");
  if (AForRun) text += QStringLiteral("\n\n在此之前，每次 Ping 都会失败并计为丢失。");
  return text;
}

TPingRun::TPingRun(TRunFace& AFace, TPingWorker::TMode AExchanges, QObject* AParent)
    : QObject(AParent), FFace(AFace) {
  for (int i = 0; i < RegionCount; ++i) RegionTargets[static_cast<size_t>(i)] = Regions()[static_cast<size_t>(i)].Target;

  PingTimer = new TTimer(this);
  PingTimer->setObjectName(QStringLiteral("PingTimer"));
  PingTimer->SetInterval(1);
  PingTimer->OnTimer = [this] { PingTick(); };
  RegionTimer = new TTimer(this);
  RegionTimer->setObjectName(QStringLiteral("RegionTimer"));
  RegionTimer->SetInterval(5000);
  RegionTimer->OnTimer = [this] {
    // A survey tick that falls due again while one waits for a ping to end is one tick.
    if (FSurveyTickDeferred) return;
    FSurveyTickDeferred = Busy();
    Dispatch([this] {
      FSurveyTickDeferred = false;
      RegionTick();
    });
  };

  Client = std::make_unique<TIdIcmpClient>();
  Client->SetProtocol(1);
  Client->SetProtocolIPv6(58);
  Client->SetIPVersion(Id_IPv4);
  // A host is pinged in the family it has: an IPv6 address text over IPv6,
  // a name over IPv4 where it has an IPv4 address, else over IPv6.
  Client->SetAnyFamily(true);
  Client->OnReply = [this](TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus) { HandleReply(ASender, AReplyStatus); };

  FWorker = std::make_unique<TPingWorker>(*Client, AExchanges);
  if (AExchanges == TPingWorker::TMode::Thread) {
    FExchangeEnded = std::make_unique<QSocketNotifier>(FWorker->DoneHandle(), QSocketNotifier::Read);
    QObject::connect(FExchangeEnded.get(), &QSocketNotifier::activated, this, [this] { ExchangeEnded(); });
  }
}

TPingRun::~TPingRun() {
  Close();
  FExchangeEnded.reset();
  FWorker.reset();  // before the echo client it uses
}

void TPingRun::CreateRegionSummaries() { FRegionSummaries = std::make_unique<QStringList>(); }

void TPingRun::FreeRegionSummaries() { FRegionSummaries.reset(); }

QString TPingRun::RegionListText() const {
  QString list;
  for (const QString& line : *FRegionSummaries) list += line + QStringLiteral("\r\n");
  return list;
}

QString TPingRun::RunLogFolder() const {
  // Asked at every write, so that a folder the system cannot tell is an
  // error of that write, not of the program's start.
  return LogFolder.isEmpty() ? RunLogFolderFor(ProgramFolder()) : LogFolder;
}

void TPingRun::Notice(TNotice AKind, const QString& AMessage) {
  if (FToldNotices & AKind) return;
  FToldNotices |= AKind;
  FFace.ShowNotice(AMessage);
}

void TPingRun::EndWhatRuns() {
  if (RegionTimer->Enabled()) {
    // A survey under way ends with the regions it finished, listed as its
    // last tick lists them, and goes into a run log as a Stop's text does.
    PingTimer->SetEnabled(false);
    RegionTimer->SetEnabled(false);
    FFace.ShowStatistics(RegionListText());
    if (OnSurveyEnded) OnSurveyEnded();
    Stop();
  } else if (PingTimer->Enabled()) {
    Stop();
  }
}

void TPingRun::ForgetFailures() {
  FFailedInARow = 0;
  FFailing = false;
  FToldFailing = false;
  FFailureToldAt = 0;
  FToldFailureEntries.clear();
  FRegionFailure = {};
}

void TPingRun::StartRun(const QString& AHost) {
  // What runs now ends first, its text in a run log; a log that cannot be
  // written raises here, and the box keeps the text it could not save.
  EndWhatRuns();
  FToldNotices = 0;
  ForgetFailures();
  FWorker->Resume();
  FFace.ShowStatistics(QString());
  ResetRunStatistics(FRunStatistics, RunStartMinRoundTrip);
  FBlockSentCount = 0;
  FFace.ClearEntries();
  const QString& host = AHost;
  FRunHost = AHost;
  Client->SetHost(host.toStdString());
  TIdStack::ForgetHost(Client->Host());  // a name fixed since the last Start is looked up afresh
  FFace.AddEntry(QStringLiteral("正在 Ping ："));
  fHostName = host;
  FContinuousRun = true;
  FPingInterval = FIntervalMs;
  PingTimer->SetInterval(FPingInterval);
  PingTimer->SetEnabled(true);
  FFace.RunBegun(host);
  FFace.StateChanged();
}

TPingRun::TState TPingRun::State() const {
  TState state;
  if (RegionTimer->Enabled()) {
    state.Kind = TState::Survey;
    state.Region = FRegionStep;
    state.Host = fHostName;
  } else if (PingTimer->Enabled() && FContinuousRun) {
    state.Kind = TState::Run;
    state.Host = FRunHost;
  } else {
    return state;
  }
  state.Sent = FRunStatistics.SentCount;
  state.Lost = FRunStatistics.LostCount;
  return state;
}

void TPingRun::Stop() {
  PingTimer->SetEnabled(false);
  FFace.StateChanged();
  // What a run's Stop leaves is the whole run's summary: pings since the
  // last block get a block of all pings so far. After a survey the
  // statistics box keeps its region list.
  if (FContinuousRun && FRunStatistics.SentCount > FBlockSentCount) ShowStatisticsBlock();
  FFace.AddEntry(FFace.StatisticsText());
  FLastRunLogPath = SaveRunLog(RunLogHost(), [this] { return FFace.RunLogText(); }, RunLogFolder(), LogClock);
}

QString TPingRun::RunLogHost() const {
  // A continuous run's logs bear the host it pings, whatever the host text
  // has become since; a survey's the host text, as the user has it now.
  return FContinuousRun ? FRunHost : FFace.HostText();
}

void TPingRun::PingTick() {
  // Pings go strictly one after another: a tick that falls due while a ping
  // waits or its reply is handled starts nothing; nor does one behind a stop.
  if (Busy() || FClosing || FWorker->HurriedFromNowOn()) return;
  uint64_t deadline = TWaitLimit::None;
  if (RegionTimer->Enabled()) {
    // A survey region whose period is over takes no further ping: its tick
    // waits in the event loop and comes first. One that ends during this
    // ping cuts it as a click would, also where nothing can click meanwhile.
    const int left = RegionTimer->RemainingTime();
    if (left == 0) return;
    if (left > 0) deadline = GraceDeadline(static_cast<uint32_t>(left));
  }
  ++FRunStatistics.SentCount;
  FWorker->Start(PingPayload, deadline);
  // An inline exchange has ended on its return.
  if (FWorker->Mode() == TPingWorker::TMode::Inline) ExchangeEnded();
}

void TPingRun::AskToStop() { FWorker->HurryFromNowOn(GraceMs); }

void TPingRun::ExchangeEnded() {
  std::string error;
  TSocketFailure failure;
  const TPingWorker::TOutcome outcome = FWorker->Collect(error, failure);
  HandleExchange(outcome, error, failure);
}

void TPingRun::HandleExchange(TPingWorker::TOutcome AOutcome, const std::string& AError, TSocketFailure AFailure) {
  if (AOutcome == TPingWorker::TOutcome::None || FClosing) return;
  if (AOutcome == TPingWorker::TOutcome::Cut) {
    // A ping cut short by a click, its region's end or a stop is no outcome:
    // no line, and not even counted as sent. Its late answer finds the next
    // sequence number and is passed over.
    --FRunStatistics.SentCount;
    Client->AbandonExchange();
    RunDeferred();
    return;
  }
  FHandling = true;
  try {
    if (AOutcome == TPingWorker::TOutcome::Record) {
      // The request went out: the run keeps its own pace again.
      if (PingTimer->Interval() != FPingInterval) PingTimer->SetInterval(FPingInterval);
      Client->CompleteExchange();
    } else {
      // A ping that failed got no answer: it is lost, not received, and it
      // keeps the cadence of blocks and files as a reply would.
      AddFailedPing(FRunStatistics);
      FFace.PingCounted(true, 0);
      const QString host = QString::fromStdString(Client->Host());
      QString reason;
      // Whether the request never left: the same failure then comes again
      // at once, so the next ping waits a second.
      bool unsent = true;
      // No right and no name have notices of their own, told at their first
      // failure: they count as failing already told, so that the user still
      // hears when the host answers again.
      if (AFailure.SystemError == EPERM || AFailure.SystemError == EACCES) {
        Notice(NoRight, NoRightText());
        reason = QStringLiteral("系统不允许本程序发送 Ping（没有权限）");
        WatchFailures(true, reason, false, true);
      } else if (AFailure.OwnCode == Id_WSAHOST_NOT_FOUND && !Client->AnyFamily()) {
        // Told to use one family (-4, -6): an address of the other, or a
        // name without an address of this one.
        const bool ipv6 = Client->IPVersion() == Id_IPv6;
        Notice(NoName, WrongFamilyText(host, ipv6, SystemWords(AError)));
        reason = WrongFamilyReason(host, ipv6, SystemWords(AError));
        WatchFailures(true, reason, false, true);
      } else if (AFailure.OwnCode == Id_WSAHOST_NOT_FOUND && LinkLocalWithoutZone(host)) {
        reason = LinkLocalReason(host);
        Notice(NoName, reason + QStringLiteral("。\n\n在此之前，每次 Ping 都会失败并计为丢失。"));
        WatchFailures(true, reason, false, true);
      } else if (AFailure.OwnCode == Id_WSAHOST_NOT_FOUND) {
        Notice(NoName, NoNameText(host, SystemWords(AError)));
        reason = NoNameReason(host, SystemWords(AError));
        WatchFailures(true, reason, false, true);
      } else {
        unsent = !(AFailure.OwnCode == Id_WSAEMSGSIZE && !Client->TooLongAnswer().From.empty());
        reason = FailureReason(AFailure, AError, Client->TooLongAnswer(), Client->IPVersion() == Id_IPv6);
        WatchFailures(true, reason);
      }
      FRegionFailure.NoName = AFailure.OwnCode == Id_WSAHOST_NOT_FOUND;
      FRegionFailure.Reason = reason;
      TellFailureOnce(reason);
      if (unsent && FPingInterval < UnsentRetryMs) PingTimer->SetInterval(UnsentRetryMs);
      FollowCadence();
    }
  } catch (const std::exception& e) {
    // A run log of the 2000 cadence that could not be written: the run
    // goes on, and the face keeps its lines for the next file.
    QString folder;
    try {
      folder = RunLogFolder();
    } catch (const std::exception&) {
    }
    ++FRunLogFailures;
    Notice(NoLog, NoLogText(folder, RunLogFailureText(e)));
  }
  FHandling = false;
  if (OnPingHandled) OnPingHandled(AOutcome == TPingWorker::TOutcome::Failed, AError);
  RunDeferred();
}

void TPingRun::TellFailureOnce(const QString& AReason) {
  if (FToldFailureEntries.contains(AReason)) return;
  FToldFailureEntries.append(AReason);
  std::string moment;
  AppendMomentText(moment, CurrentLocalMoment());
  FFace.AddEntry(QString::fromStdString(moment) + QStringLiteral("Ping 失败：") + AReason);
}

void TPingRun::WatchFailures(bool AFailed, const QString& AReason, bool ATimedOut, bool AToldByItsNotice) {
  if (AFailed) {
    FFailureReason = AReason;
    FFailureTimedOut = ATimedOut;
    if (++FFailedInARow >= FailingAfter) FFailing = true;
    if (AToldByItsNotice) {
      FFailing = FToldFailing = true;
      return;
    }
  } else {
    FFailedInARow = 0;
    FFailing = false;
  }
  // The state is told when it differs from what was told last, and no
  // sooner than FailureToldEveryMs after that: a link that comes and goes
  // is not a flood of notices. A change held back is told by a later ping.
  if (FFailing == FToldFailing) return;
  const uint64_t now = Ticks64();
  if (FFailureToldAt != 0 && now - FFailureToldAt < FailureToldEveryMs) return;
  FFailureToldAt = now;
  FToldFailing = FFailing;
  const QString host = fHostName.isEmpty() ? QString::fromStdString(Client->Host()) : fHostName;
  QString text;
  if (!FFailing)
    text = QStringLiteral("Ping %1 已恢复：又收到了回复。").arg(host);
  else if (FFailureTimedOut)
    text = QStringLiteral("主机 %1 没有回复：连续 %2 次 Ping 请求超时。\n"
                          "请检查主机名或地址是否正确、主机是否在线、其防火墙是否允许 Ping，"
                          "以及本机的网络连接；恢复后会另行告知。")
               .arg(host)
               .arg(FFailedInARow);
  else
    text = QStringLiteral("Ping %1 连续失败：%2。\n请检查本机的网络连接（网线、Wi-Fi、VPN）和路由器；恢复后会另行告知。")
               .arg(host, FFailureReason);
  FFace.ShowFailureState(text);
}

void TPingRun::HandleReply(TIdCustomIcmpClient*, TReplyStatus& AReplyStatus) {
  // A time-out is a failure of the host to answer; only a reply line tells
  // that it answers again.
  const bool lost = IsLostReply(AReplyStatus);
  WatchFailures(lost, QString(), lost);
  const int32_t shown = AddReply(FRunStatistics, AReplyStatus);
  // The record keeps the line as its own text (Msg); the box gets the same text.
  AReplyStatus.SetMsg(FormatReplyLine(CurrentLocalMoment(), AReplyStatus, shown));
  FFace.AddReplyLine(AReplyStatus.Msg());
  FFace.PingCounted(lost, shown);
  FollowCadence();
}

QString TPingRun::ShowStatisticsBlock() {
  QString block = FormatStatisticsBlock(FRunStatistics, fHostName);
  FFace.ShowStatistics(block);
  FBlockSentCount = FRunStatistics.SentCount;
  return block;
}

void TPingRun::FollowCadence() {
  if (FRunStatistics.SentCount % 50 == 0) FFace.AddEntry(ShowStatisticsBlock());
  if (FRunStatistics.SentCount % 2000 == 0) {
    // A failed write leaves the text as it is: its lines go into the next file.
    FLastRunLogPath = SaveRunLog(RunLogHost(), [this] { return FFace.RunLogText(); }, RunLogFolder(), LogClock);
    FFace.ClearEntries();
  }
}

void TPingRun::StartSurvey() {
  // A continuous run ends first as Stop ends it; a survey under way starts
  // afresh, the lines it listed kept in RegionSummaries.
  if (!RegionTimer->Enabled() && PingTimer->Enabled()) Stop();
  FToldNotices = 0;  // a survey is one run: told once for all its regions
  FRegionsWithoutReply = 0;
  FWorker->Resume();
  FFace.ShowStatistics(QString());
  FContinuousRun = false;
  FRegionStep = 1;
  StartRegion(1);
}

void TPingRun::StartRegion(int ARegion) {
  const TRegion& region = Regions()[static_cast<size_t>(ARegion - 1)];
  RegionTimer->SetEnabled(true);  // an enabled timer keeps its running period
  ResetRunStatistics(FRunStatistics, RegionStartMinRoundTrip);
  // Each region pings a host of its own: its failures are its own.
  ForgetFailures();
  FBlockSentCount = 0;
  FFace.ClearEntries();
  Client->SetHost(RegionTargets[static_cast<size_t>(ARegion - 1)].toStdString());
  TIdStack::ForgetHost(Client->Host());  // each region's name is looked up afresh
  fHostName = region.Label;
  FFace.AddEntry(region.FirstLine);
  FPingInterval = FIntervalMs;
  PingTimer->SetInterval(FPingInterval);
  PingTimer->SetEnabled(true);
  FFace.RunBegun(region.Label);
  FFace.StateChanged();
}

void TPingRun::RegionTick() {
  ++FRegionStep;
  PingTimer->SetEnabled(false);
  FFace.AddEntry(FFace.StatisticsText());
  if (FRegionStep >= 2 && FRegionStep <= RegionCount) {
    SummariseRegion(FRegionStep - 1);
    StartRegion(FRegionStep);
  } else if (FRegionStep == RegionCount + 1) {
    SummariseRegion(RegionCount);
    FFace.ShowStatistics(RegionListText());
    PingTimer->SetEnabled(false);
    RegionTimer->SetEnabled(false);
    FFace.StateChanged();
    if (OnSurveyEnded) OnSurveyEnded();
  }
}

void TPingRun::SummariseRegion(int ARegion) {
  FRegionSummaries->append(
      FormatRegionSummary(FRunStatistics, Regions()[static_cast<size_t>(ARegion - 1)].Label, FRegionFailure));
  if (FRunStatistics.ReplyCount == 0) ++FRegionsWithoutReply;
}

void TPingRun::Dispatch(std::function<void()> AHandler) {
  if (FClosing) return;
  if (Busy()) {
    // The ping under way ends first (its line before whatever this adds),
    // within GraceMs; then the handlers run in the order they came.
    FDeferred.push_back(std::move(AHandler));
    if (FWorker->Busy()) FWorker->HurryUntil(GraceDeadline(0));
    return;
  }
  RunGuarded(AHandler);
}

void TPingRun::RunGuarded(const std::function<void()>& AHandler) {
  try {
    AHandler();
  } catch (const std::exception& e) {
    FFace.ShowError(QString::fromUtf8(e.what()));
  }
}

void TPingRun::RunDeferred() {
  while (!FDeferred.empty() && !Busy() && !FClosing) {
    std::function<void()> handler = std::move(FDeferred.front());
    FDeferred.pop_front();
    RunGuarded(handler);
  }
}

void TPingRun::Close() {
  FClosing = true;
  FDeferred.clear();
  PingTimer->SetEnabled(false);
  RegionTimer->SetEnabled(false);
  // Also a stop asked from a signal handler ends its wait now.
  if (FWorker) FWorker->HurryFromNowOn(0);
}

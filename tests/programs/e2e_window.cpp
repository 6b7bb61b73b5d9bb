// The real window for end-to-end runs on the test network: identical to the
// program but for the survey's targets, which name test hosts instead of
// the product's servers, and the folder its run log files go to.
//   quenvar-netcheck-e2e --targets A1,...,A10 --log-folder DIR [--region-ms N] [--report FILE]
//   quenvar-netcheck-e2e --log-folder DIR --ping HOST --count N [--screenshot FILE] [--theme dark] [--chart shown|hidden]
// --report writes one line "region STEP MS" each time a survey region starts
// (MS counted from the program's start), so a script can measure region lengths.
// --ping clicks Start with HOST in the host field, clicks Stop after N pings,
// prints pings per second, CPU per ping and peak memory, and ends: the
// window's own benchmark, at its shipped 1 ms interval.
//   quenvar-netcheck-e2e --log-folder DIR --trace HOST --rounds N [--screenshot FILE]
// --screenshot FILE with --ping saves a picture of the window at its last
// ping; --theme dark gives it a dark theme; --chart shown|hidden chooses the
// latency chart (shown, as a new user has it, by default); --timeout-ms N
// shortens the wait for a reply, so that a lossy path's picture is quick.
// --trace runs the path test on its page for N rounds (a round a second),
// prints the probes sent and the CPU per probe, saves a picture of the window
// when asked, and ends.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

#include "PingUnit.h"
#include "TestDesktop.h"
#include "TextForms.h"

namespace {

// A dark theme as desktops give it: Qt's Fusion style in dark colours.
void UseDarkTheme() {
  QApplication::setStyle(QStringLiteral("Fusion"));
  QApplication::setPalette(DarkPalette());
}

}  // namespace

int main(int argc, char** argv) {
  // A benchmark neither reads nor changes the user's settings.
  const TOwnSettingsFolder settings;
  QApplication app(argc, argv);
  InstallFontSubstitutes();
  ReadFormatSettings();
  // --theme dark, before the window takes its colours.
  const QStringList early = QApplication::arguments();
  if (const qsizetype at = early.indexOf(QStringLiteral("--theme")); at >= 0 && early.value(at + 1) == QLatin1String("dark"))
    UseDarkTheme();
  TPingForm form;

  // The product's hosts are never pinged from here: without --targets the
  // survey's targets are empty texts, which fail without any look-up.
  for (QString& target : form.Run().RegionTargets) target.clear();

  QStringList args = QApplication::arguments().mid(1);
  QString reportPath;
  QString benchHost;
  int benchCount = 0;
  QString traceHost;
  int traceRounds = 0;
  QString screenshotPath;
  for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
    const QString& key = args[i];
    const QString& value = args[i + 1];
    if (key == QLatin1String("--targets")) {
      const QStringList targets = value.split(QLatin1Char(','));
      if (targets.size() != RegionCount) {
        std::fprintf(stderr, "--targets needs %d hosts\n", RegionCount);
        return 2;
      }
      for (int r = 0; r < RegionCount; ++r) form.Run().RegionTargets[static_cast<size_t>(r)] = targets[r];
    } else if (key == QLatin1String("--log-folder")) {
      form.Run().LogFolder = value.endsWith(QLatin1Char('/')) ? value : value + QLatin1Char('/');
    } else if (key == QLatin1String("--region-ms")) {
      form.tmr1->SetInterval(value.toInt());
    } else if (key == QLatin1String("--ping")) {
      benchHost = value;
    } else if (key == QLatin1String("--count")) {
      benchCount = value.toInt();
    } else if (key == QLatin1String("--trace")) {
      traceHost = value;
    } else if (key == QLatin1String("--rounds")) {
      traceRounds = value.toInt();
    } else if (key == QLatin1String("--screenshot")) {
      screenshotPath = value;
    } else if (key == QLatin1String("--timeout-ms")) {
      form.ICMP->SetReceiveTimeout(value.toInt());
    } else if (key == QLatin1String("--theme")) {
      // taken above
    } else if (key == QLatin1String("--chart")) {
      form.chkPingChart->setChecked(value == QLatin1String("shown"));
    } else if (key == QLatin1String("--report")) {
      reportPath = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", qPrintable(key));
      return 2;
    }
  }
  QFile report(reportPath);
  if (!reportPath.isEmpty() && !report.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered)) return 2;
  QElapsedTimer clock;
  clock.start();
  int lastStep = form.RegionStep();
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (form.RegionStep() == lastStep || !report.isOpen()) return;
    lastStep = form.RegionStep();
    report.write(QStringLiteral("region %1 %2\n").arg(lastStep).arg(clock.elapsed()).toUtf8());
  });
  watch.setTimerType(Qt::PreciseTimer);
  if (report.isOpen()) watch.start(1);  // only a survey report needs it; idle it would cost the benchmark

  if (!qEnvironmentVariableIsSet("E2E_HIDDEN")) form.show();
  QTimer bench;
  double cpuStart = 0;
  QElapsedTimer benchClock;
  const auto cpuSeconds = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  if (!benchHost.isEmpty()) {
    form.edtHost->setText(benchHost);
    QTimer::singleShot(0, [&] {
      cpuStart = cpuSeconds();
      benchClock.start();
      form.Button1->click();
    });
    // Told by the run when it has handled each ping, rather than polled,
    // which would wake the window more often than its pings do and count
    // that against it. Stop is clicked from the message loop itself (a
    // click taken while a ping is under way waits for its end), and the
    // program ends once the click has taken effect.
    bench.setSingleShot(true);
    bool stopped = false;
    form.Run().OnPingHandled = [&](bool, const std::string&) {
      if (stopped || form.RunStatistics().SentCount < benchCount || bench.isActive()) return;
      stopped = true;
      const double wall = static_cast<double>(benchClock.nsecsElapsed()) / 1e9;
      const double cpu = cpuSeconds() - cpuStart;
      const int sent = form.RunStatistics().SentCount;
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      std::printf("pings %d lost %d wall_s %.3f pings_per_s %.0f cpu_us_per_ping %.1f peak_rss_kib %ld chart %d\n", sent,
                  form.RunStatistics().LostCount, wall, sent / wall, cpu * 1e6 / sent, u.ru_maxrss, form.ChartShown() ? 1 : 0);
      std::fflush(stdout);
      if (!screenshotPath.isEmpty()) {
        QApplication::processEvents();
        form.grab().save(screenshotPath);
      }
      QTimer::singleShot(0, [&] { form.Button2->click(); });
      bench.start(1);
    };
    QObject::connect(&bench, &QTimer::timeout, [&] {
      if (form.Busy() || form.Timer1->Enabled()) {
        bench.start(1);
        return;
      }
      QApplication::quit();
    });
  }
  QTimer traceWatch;
  if (!traceHost.isEmpty()) {
    QTimer::singleShot(0, [&] {
      form.pgc1->setCurrentWidget(form.ts2);
      form.ts2->edtTraceHost->setText(traceHost);
      cpuStart = cpuSeconds();
      benchClock.start();
      form.ts2->btnTraceStart->click();
      traceWatch.start(100);
    });
    QObject::connect(&traceWatch, &QTimer::timeout, [&] {
      if (benchClock.elapsed() < static_cast<qint64>(traceRounds) * 1000 + 300) return;
      traceWatch.stop();
      const double cpu = cpuSeconds() - cpuStart;
      form.ts2->btnTraceStopClick();
      int probes = 0;
      for (const QString& line : form.ts2->ReportText().split(QStringLiteral("\r\n"))) {
        const QStringList cells = line.simplified().split(QLatin1Char(' '));
        // A hop's line: "N." host loss sent last average best worst deviation
        if (cells.size() >= 9 && cells[0].endsWith(QLatin1Char('.'))) probes += cells[cells.size() - 6].toInt();
      }
      if (!screenshotPath.isEmpty()) {
        form.ts2->btnTraceSaveClick();  // shows where the report went, as the user sees it
        QApplication::processEvents();
        form.grab().save(screenshotPath);
      }
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      std::printf("probes %d cpu_us_per_probe %.1f peak_rss_kib %ld\n", probes, probes ? cpu * 1e6 / probes : 0.0,
                  u.ru_maxrss);
      std::printf("%s", form.ts2->ReportText().replace(QStringLiteral("\r\n"), QStringLiteral("\n")).toUtf8().constData());
      std::fflush(stdout);
      QApplication::quit();
    });
  }
  return app.exec();
}

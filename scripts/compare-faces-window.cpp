// The window, offscreen, driven through one scene for scripts/compare-faces.sh,
// which builds this file against each build's own window library (with the
// flags of that build's quenvar-netcheck-e2e) and runs it inside its test
// network. It clicks as the window suite does and writes what the window
// shows into files of the folder given with --out, in UTF-8:
//   controls.txt  the window's own texts (title, labels, buttons, fields, tabs,
//                 the reply box's menu, the path page's headings)
//   memo1.txt     the statistics box, as BoxText gives it (CR LF breaks)
//   info.txt      the reply box, likewise: what a run log holds
//   boxes.txt     every message box as it was shown, then those still open
//   state.txt     counts and paths the run reports (pings handled, last log)
//   trace-*.txt   the path page: its report, table and state line
// The run logs go to --log-folder, untouched.
//
//   --scene run     --host H --pings N [--timeout-ms T] [--edit-after K --edit-to H2]
//                   Start with H in the host field, Stop from the N-th handled
//                   ping on (a click taken there acts at once: exactly N pings);
//                   with --edit-after the host field reads H2 from the K-th on.
//   --scene survey  --targets A1,...,A10 --region-ms R [--timeout-ms T]
//                   [--stop-region S --stop-after K]
//                   The survey button, and, with --stop-region, Stop from the
//                   K-th handled ping of region S; the survey then runs to its end.
//   --scene trace   --host H --rounds N [--round-ms R] [--timeout-ms T] [--names]
//                   The path page's Start, and its Stop once N rounds have begun
//                   and every hop shown has had its N probes (the next round is
//                   then most of a round away), then its Save.
//   --scene controls
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "PingUnit.h"
#include "QuenvarBuild.h"
#include "TextBox.h"
#include "TextForms.h"

namespace {

QString GOut;

void WriteText(const QString& AName, const QString& AText, bool AAppend = false) {
  QFile file(GOut + QLatin1Char('/') + AName);
  if (!file.open(AAppend ? QIODevice::Append : QIODevice::WriteOnly)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
    std::exit(3);
  }
  file.write(AText.toUtf8());
}

QString IconName(QMessageBox::Icon AIcon) {
  switch (AIcon) {
    case QMessageBox::Information: return QStringLiteral("information");
    case QMessageBox::Warning: return QStringLiteral("warning");
    case QMessageBox::Critical: return QStringLiteral("critical");
    case QMessageBox::Question: return QStringLiteral("question");
    default: return QStringLiteral("none");
  }
}

QString BoxDescription(const QMessageBox* ABox) {
  return QStringLiteral("[%1] %2%3\ntitle: %4\n%5\n\n")
      .arg(ABox->objectName(), IconName(ABox->icon()),
           ABox->windowModality() == Qt::NonModal ? QString() : QStringLiteral(" modal"), ABox->windowTitle(),
           ABox->text());
}

// Every message box is written down as it shows; a modal one (an error box
// that waits for its OK) is then closed, as a user would, so the run goes on.
class TBoxWatch : public QObject {
protected:
  bool eventFilter(QObject* AObject, QEvent* AEvent) override {
    if (AEvent->type() == QEvent::Show) {
      if (auto* box = qobject_cast<QMessageBox*>(AObject)) {
        WriteText(QStringLiteral("boxes.txt"), QStringLiteral("shown ") + BoxDescription(box), true);
        if (box->windowModality() != Qt::NonModal)
          QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
      }
    }
    return false;
  }
};

QString ControlsText(TPingForm& AForm) {
  QString out = QStringLiteral("window title: %1\n").arg(AForm.windowTitle());
  for (QWidget* w : AForm.findChildren<QWidget*>()) {
    const QString head = QStringLiteral("%1 %2: ").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      if (b->text().isEmpty()) continue;
      out += head + b->text() + QLatin1Char('\n');
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      out += head + l->text() + QLatin1Char('\n');
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      out += head + e->text() + QStringLiteral(" | placeholder: ") + e->placeholderText() + QLatin1Char('\n');
    } else if (auto* t = qobject_cast<QTabWidget*>(w)) {
      for (int i = 0; i < t->count(); ++i) out += head + QStringLiteral("tab %1: %2\n").arg(i).arg(t->tabText(i));
    } else if (auto* t = qobject_cast<QTableWidget*>(w)) {
      for (int c = 0; c < t->columnCount(); ++c)
        if (const QTableWidgetItem* item = t->horizontalHeaderItem(c))
          out += head + QStringLiteral("column %1: %2\n").arg(c).arg(item->text());
    }
  }
  QMenu* menu = AForm.CreateInfoMenu();
  for (const QAction* action : menu->actions())
    if (!action->isSeparator()) out += QStringLiteral("reply box menu: %1\n").arg(action->text());
  delete menu;
  return out;
}

QString TableText(const QTableWidget* ATable) {
  QString out;
  for (int r = 0; r < ATable->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < ATable->columnCount(); ++c) {
      const QTableWidgetItem* item = ATable->item(r, c);
      cells << (item ? item->text() : QString());
    }
    out += QStringLiteral("row\t") + cells.join(QLatin1Char('\t')) + QLatin1Char('\n');
  }
  return out;
}

// Rounds begun and the probes of each hop shown, read from the report as a
// user reads it: "测试轮数：N", and a hop's line "K.  host  loss  sent  ...".
bool RoundsDone(const QString& AReport, int ARounds) {
  bool begun = false, anyHop = false;
  for (const QString& line : AReport.split(QStringLiteral("\r\n"))) {
    if (line.startsWith(QStringLiteral("测试轮数："))) begun = line.mid(5).toInt() == ARounds;
    const QStringList cells = line.simplified().split(QLatin1Char(' '));
    if (cells.size() >= 9 && cells[0].endsWith(QLatin1Char('.')) && cells[0].chopped(1).toInt() > 0) {
      anyHop = true;
      if (cells[cells.size() - 6].toInt() != ARounds) return false;
    }
  }
  return begun && anyHop;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // As the window program's own start (window/main.cpp).
  QApplication::setApplicationName(QString::fromLatin1(quenvarbuild::ProgramName));
  QApplication::setApplicationVersion(QString::fromLatin1(quenvarbuild::Version) + QStringLiteral(".0"));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.quenvar.netcheck"));
  InstallQtTranslations();
  InstallFontSubstitutes();
  ReadFormatSettings();
  TPingForm form;
  // No product host is ever pinged from here: the survey's targets are the
  // test hosts given, or empty texts, which fail without any look-up.
  for (QString& target : form.Run().RegionTargets) target.clear();

  QString scene, host, editTo, logFolder;
  QStringList targets;
  int pings = 0, timeoutMs = 0, editAfter = 0, regionMs = 0, stopRegion = 0, stopAfter = 0, rounds = 0,
      roundMs = 0;
  bool names = false;
  const QStringList args = QApplication::arguments().mid(1);
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& key = args[i];
    if (key == QLatin1String("--names")) {
      names = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "%s needs a value\n", qPrintable(key));
      return 2;
    }
    const QString value = args[++i];
    if (key == QLatin1String("--out")) GOut = value;
    else if (key == QLatin1String("--scene")) scene = value;
    else if (key == QLatin1String("--log-folder")) logFolder = value;
    else if (key == QLatin1String("--host")) host = value;
    else if (key == QLatin1String("--edit-to")) editTo = value;
    else if (key == QLatin1String("--targets")) targets = value.split(QLatin1Char(','));
    else if (key == QLatin1String("--pings")) pings = value.toInt();
    else if (key == QLatin1String("--timeout-ms")) timeoutMs = value.toInt();
    else if (key == QLatin1String("--edit-after")) editAfter = value.toInt();
    else if (key == QLatin1String("--region-ms")) regionMs = value.toInt();
    else if (key == QLatin1String("--stop-region")) stopRegion = value.toInt();
    else if (key == QLatin1String("--stop-after")) stopAfter = value.toInt();
    else if (key == QLatin1String("--rounds")) rounds = value.toInt();
    else if (key == QLatin1String("--round-ms")) roundMs = value.toInt();
    else {
      std::fprintf(stderr, "unknown option %s\n", qPrintable(key));
      return 2;
    }
  }
  if (GOut.isEmpty() || logFolder.isEmpty() || !QDir(GOut).exists() || !QDir(logFolder).exists()) {
    std::fprintf(stderr, "--out and --log-folder must name folders that exist\n");
    return 2;
  }
  form.Run().LogFolder = logFolder.endsWith(QLatin1Char('/')) ? logFolder : logFolder + QLatin1Char('/');
  if (timeoutMs > 0) form.ICMP->SetReceiveTimeout(timeoutMs);
  // Nothing opens a file manager from here.
  form.OpenUrl = [](const QUrl&, std::function<void(bool)> ADone) { ADone(false); };

  TBoxWatch watch;
  app.installEventFilter(&watch);
  WriteText(QStringLiteral("boxes.txt"), QString());
  form.show();

  int handled = 0;
  QTimer settle;
  settle.setInterval(10);
  // Once no ping is under way and no click waits for one, what the window
  // shows is written down and the program ends.
  const auto finish = [&] {
    WriteText(QStringLiteral("memo1.txt"), BoxText(form.Memo1));
    WriteText(QStringLiteral("info.txt"), BoxText(form.Info));
    QString open;
    for (const QMessageBox* box : form.findChildren<QMessageBox*>())
      if (box->isVisible()) open += QStringLiteral("open ") + BoxDescription(box);
    WriteText(QStringLiteral("boxes.txt"), open, true);
    // (How many pings a whole survey handled is a matter of timing.)
    const QString count = scene == QLatin1String("survey") ? QString() : QStringLiteral("pings handled: %1\n").arg(handled);
    WriteText(QStringLiteral("state.txt"), count + QStringLiteral("sent: %1\nlost: %2\nlast run log: %3\n")
                                               .arg(form.RunStatistics().SentCount)
                                               .arg(form.RunStatistics().LostCount)
                                               .arg(form.Run().LastRunLogPath()));
    QApplication::quit();
  };
  QObject::connect(&settle, &QTimer::timeout, [&] {
    if (form.Busy() || form.Run().PendingClicks() > 0 || form.Timer1->Enabled() || form.tmr1->Enabled()) return;
    settle.stop();
    finish();
  });

  if (scene == QLatin1String("controls")) {
    WriteText(QStringLiteral("controls.txt"), ControlsText(form));
    QTimer::singleShot(0, [&] { settle.start(); });
  } else if (scene == QLatin1String("run")) {
    form.edtHost->setText(host);
    form.Run().OnPingHandled = [&](bool, const std::string&) {
      ++handled;
      if (editAfter > 0 && handled == editAfter) form.edtHost->setText(editTo);
      if (handled == pings) {
        form.Button2->click();
        settle.start();
      }
    };
    QTimer::singleShot(0, [&] { form.Button1->click(); });
  } else if (scene == QLatin1String("survey")) {
    if (targets.size() != RegionCount) {
      std::fprintf(stderr, "--targets needs %d hosts\n", RegionCount);
      return 2;
    }
    for (int r = 0; r < RegionCount; ++r) form.Run().RegionTargets[static_cast<size_t>(r)] = targets[r];
    if (regionMs > 0) form.tmr1->SetInterval(regionMs);
    int inRegion = 0;
    form.Run().OnPingHandled = [&](bool, const std::string&) {
      ++handled;
      if (form.RegionStep() != stopRegion) return;
      if (++inRegion == stopAfter) form.Button2->click();
    };
    form.Run().OnSurveyEnded = [&] { settle.start(); };
    QTimer::singleShot(0, [&] { form.btn1->click(); });
  } else if (scene == QLatin1String("trace")) {
    TTracePage* page = form.ts2;
    form.pgc1->setCurrentWidget(page);
    page->edtTraceHost->setText(host);
    if (roundMs > 0) page->Settings.RoundMs = static_cast<uint32_t>(roundMs);
    if (timeoutMs > 0) page->Settings.ProbeTimeoutMs = static_cast<uint32_t>(timeoutMs);
    page->chkTraceNames->setChecked(names);
    auto* poll = new QTimer(&form);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      if (!RoundsDone(page->ReportText(), rounds)) return;
      poll->stop();
      page->btnTraceStop->click();
      WriteText(QStringLiteral("trace-report.txt"), page->ReportText());
      WriteText(QStringLiteral("trace-table.txt"), TableText(page->tblTraceHops));
      WriteText(QStringLiteral("trace-state.txt"), QStringLiteral("after stop: ") + page->lblTraceState->text() + QLatin1Char('\n'));
      page->btnTraceSave->click();
      WriteText(QStringLiteral("trace-state.txt"), QStringLiteral("after save: ") + page->lblTraceState->text() + QLatin1Char('\n'), true);
      settle.start();
    });
    QTimer::singleShot(0, [&, poll] {
      page->btnTraceStart->click();
      poll->start(10);
    });
  } else {
    std::fprintf(stderr, "unknown scene %s\n", qPrintable(scene));
    return 2;
  }
  return app.exec();
}

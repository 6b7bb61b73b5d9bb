// Prints where the ping page puts its controls, for a test that runs it on
// screens of its choosing (QT_QPA_PLATFORM=offscreen:configfile=...), one
// screen a process:
//   window_page_report [--screenshot=FILE] [WIDTHxHEIGHT ...]
// prints
//   screen W H RATIO       the primary screen's available size (logical) and pixel ratio
//   least W H              the window's least size
//   opened W H             the size it opened at
// and then, at the opened size and at each size asked for,
//   size W H               the window's size, as the window has it
//   page W H               the ping page's
//   NAME X Y W H SHOWN     each control on the page, in the page's coordinates
// With --screenshot, the window at the last size is saved to FILE.
#include <QApplication>
#include <QScreen>
#include <QTextStream>

#include <cstdio>

#include "PingUnit.h"
#include "TestDesktop.h"

namespace {

void Report(TPingForm& AForm, QTextStream& AOut) {
  QApplication::processEvents();
  AOut << "size " << AForm.width() << ' ' << AForm.height() << '\n';
  AOut << "page " << AForm.ts1->width() << ' ' << AForm.ts1->height() << '\n';
  for (QWidget* control : AForm.ts1->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    const QRect r = control->geometry();
    AOut << control->objectName() << ' ' << r.x() << ' ' << r.y() << ' ' << r.width() << ' ' << r.height() << ' '
         << (control->isVisibleTo(AForm.ts1) ? 1 : 0) << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  const TOwnSettingsFolder settings;
  QApplication app(argc, argv);
  InstallFontSubstitutes();
  QTextStream out(stdout);
  TPingForm form;
  form.show();
  const QScreen* screen = QGuiApplication::primaryScreen();
  out << "screen " << screen->availableGeometry().width() << ' ' << screen->availableGeometry().height() << ' '
      << screen->devicePixelRatio() << '\n';
  out << "least " << form.minimumWidth() << ' ' << form.minimumHeight() << '\n';
  out << "opened " << form.width() << ' ' << form.height() << '\n';
  Report(form, out);
  QString screenshot;
  for (int i = 1; i < argc; ++i) {
    if (QString::fromLocal8Bit(argv[i]).startsWith(QStringLiteral("--screenshot="))) {
      screenshot = QString::fromLocal8Bit(argv[i]).section(QLatin1Char('='), 1);
      continue;
    }
    int width = 0;
    int height = 0;
    if (std::sscanf(argv[i], "%dx%d", &width, &height) != 2) {
      std::fprintf(stderr, "window_page_report: not a size: %s\n", argv[i]);
      return 2;
    }
    form.resize(width, height);
    Report(form, out);
  }
  if (!screenshot.isEmpty() && !form.grab().save(screenshot)) return 1;
  return 0;
}

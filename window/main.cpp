// quenvar-netcheck-window: the window of Quenvar 本地网络侦测, one window to
// check the network path to the product's servers. The command
// quenvar-netcheck starts it when it is given no arguments.
#include <sys/prctl.h>

#include <QApplication>

#include "PingUnit.h"
#include "QuenvarBuild.h"
#include "TextForms.h"

int main(int argc, char** argv) {
  // Started from a checked descriptor, the process would go by that number in
  // ps and top: it is the program the user asked for.
  ::prctl(PR_SET_NAME, quenvarbuild::ProgramName, 0, 0, 0);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(quenvarbuild::ProgramName));
  QApplication::setApplicationVersion(QString::fromLatin1(quenvarbuild::Version) + QStringLiteral(".0"));
  // Docks and task bars find the desktop entry by this name and group the
  // window under it.
  QGuiApplication::setDesktopFileName(QStringLiteral("com.quenvar.netcheck"));
  InstallQtTranslations();
  InstallFontSubstitutes();
  ReadFormatSettings();
  TPingForm form;
  form.show();
  return app.exec();
}

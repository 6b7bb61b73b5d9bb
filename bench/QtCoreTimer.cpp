// The least a Qt Core program costs for a run's time: an application object
// and a 10 ms repeating timer that ticks COUNT times and does nothing else.
// The command line's memory and CPU are read against it: it is what linking
// Qt Core and ticking with its timer cost before a single ping.
//   qt_core_timer COUNT
#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  long ticks = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, &app, [&] {
    if (++ticks >= count) QCoreApplication::quit();
  });
  timer.start(10);
  return QCoreApplication::exec();
}

// The main of the suites that run Qt in the test network: the process
// isolates itself before Qt or a ping worker starts any thread, then one
// application object serves the whole test binary. Built per suite:
//   QUENVAR_TEST_WIDGETS      a QApplication, offscreen, with the window's fonts
//   QUENVAR_TEST_OWN_RESOLVER the process also gets a resolver of its own
#include <gtest/gtest.h>

#ifdef QUENVAR_TEST_WIDGETS
#include <QApplication>

#include "PingUnit.h"
#include "TestDesktop.h"
#else
#include <QCoreApplication>
#endif

#include "TestNetworkGuard.h"

int main(int argc, char** argv) {
#ifdef QUENVAR_TEST_OWN_RESOLVER
  testnet::IsolateThisProcess(true);
#else
  testnet::IsolateThisProcess();
#endif
#ifdef QUENVAR_TEST_WIDGETS
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const TOwnSettingsFolder settings;
  QApplication app(argc, argv);
  InstallFontSubstitutes();
#else
  QCoreApplication app(argc, argv);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// One application object for the whole window suite, offscreen. The process
// first isolates itself in a network namespace of its own, before Qt starts
// any thread, so that every ping the window sends stays on this machine.
#include <gtest/gtest.h>

#include <QApplication>

#include "PingUnit.h"
#include "WindowTestSupport.h"

int main(int argc, char** argv) {
  testnet::IsolateThisProcess();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InstallFontSubstitutes();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// What the window's test programs set up the way a desktop would: a dark
// theme, and a settings folder of the run's own.
#pragma once

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QPalette>
#include <QTemporaryDir>

// The colours of a dark desktop theme: light text on dark grounds.
inline QPalette DarkPalette() {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x2d, 0x2d, 0x30));
  dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
  dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
  dark.setColor(QPalette::AlternateBase, QColor(0x2a, 0x2a, 0x2a));
  dark.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
  dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
  dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3d));
  dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
  dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
  dark.setColor(QPalette::HighlightedText, QColor(0x10, 0x10, 0x10));
  dark.setColor(QPalette::Mid, QColor(0x5a, 0x5a, 0x5a));
  dark.setColor(QPalette::Light, QColor(0x50, 0x50, 0x55));
  dark.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
  dark.setColor(QPalette::ToolTipBase, QColor(0x2d, 0x2d, 0x30));
  dark.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe6, 0xe6));
  return dark;
}

// The window's settings (which it writes when the user changes a choice)
// in a folder of this object's own while it lives, never the user's. Made
// before the application object, which reads where settings go.
class TOwnSettingsFolder {
public:
  TOwnSettingsFolder() {
    if (FFolder.isValid()) qputenv("XDG_CONFIG_HOME", QFile::encodeName(FFolder.path()));
  }

private:
  QTemporaryDir FFolder;
};

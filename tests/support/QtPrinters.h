// Readable failure output for Qt's text types.
#pragma once

#include <QByteArray>
#include <QString>

#include <ostream>

inline void PrintTo(const QString& AText, std::ostream* AOut) { *AOut << '"' << AText.toStdString() << '"'; }
inline void PrintTo(const QByteArray& ABytes, std::ostream* AOut) { *AOut << '[' << ABytes.toHex(' ').toStdString() << ']'; }

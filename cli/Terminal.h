// What the command line writes on a terminal, and how it quotes what it was
// given: shared by its commands.
#pragma once

#include <QString>

#include <string_view>

// AText on standard output or error: the locale's character set, LF line
// breaks, no byte-order mark.
void Print(int AFd, const QString& AText);
// The same for a text in UTF-8, written as it stands where the locale's
// character set is UTF-8.
void PrintUtf8(int AFd, std::string_view AText);
// One line on standard error.
void Tell(const QString& AText);
// Bad usage: one line on standard error; returns the exit status 2.
int Usage(const QString& AProblem);
// An argument quoted in a message: a control or format character in it is
// written as its code point, so an escape sequence in what was typed never
// reaches the terminal as one.
QString Shown(const QString& AArg);
// A host is a name or an address that shows in the lines, the run log and
// its file name: a control or format character in it would reach the
// terminal as an escape sequence, or turn the text around on screen. Empty,
// or the problem to tell.
QString HostProblem(const QString& AHost);

// Text on its way out of the program: the locale's character set, in which
// run log files and the command line's output are written, and the writing of
// bytes in full, to a file, a terminal or a pipe.
#pragma once

#include <functional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The character set of LC_CTYPE; a plain C/POSIX (ASCII) locale counts as
// "UTF-8", since an ASCII file would lose every Chinese character.
QByteArray AnsiCodeSet();
// Whether a code set's name means UTF-8, in any of the ways systems write it.
bool IsUtf8CodeSet(const QByteArray& ACodeSet);

// The file's bytes: a UTF-8 code set gives the byte-order mark and UTF-8;
// any other is converted with iconv, each character it cannot hold becoming
// '?'. A code set iconv does not know falls back to UTF-8 with the mark.
QByteArray EncodeRunLog(const QString& AText, const QByteArray& ACodeSet);
// The same bytes, handed to AWrite in pieces, so that a long text is never
// held a second time whole: in UTF-8 a slice at a time.
void EncodeRunLogInPieces(const QString& AText, const QByteArray& ACodeSet,
                          const std::function<void(const QByteArray&)>& AWrite);

// The system's text for an errno value, decoded from ACodeSet.
QString SystemReason(int AErrno, const QByteArray& ACodeSet = AnsiCodeSet());

// Writes all of ABytes to AFd (a file, a terminal or a pipe), going on after
// an interruption: 0, or the errno of the write that failed.
int WriteAll(int AFd, QByteArrayView ABytes);

// A text in ACodeSet as a terminal or a pipe takes it: like a run log's
// bytes, but without the byte-order mark.
QByteArray EncodeText(const QString& AText, const QByteArray& ACodeSet = AnsiCodeSet());


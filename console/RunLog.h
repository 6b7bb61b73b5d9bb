// Run log files: the reply box's text written beside the program, named after
// the host text and the moment, in the system's "ANSI code page".
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>

#include <functional>

#include "IdGlobal.h"
#include "TextForms.h"

// The file could not be made. The message is UTF-8, like every EIdException's.
class EFCreateError : public EIdException {
public:
  explicit EFCreateError(const QString& AMsg) : EIdException(AMsg.toStdString()) {}
};

// The file was made but its content could not be written in full (a full
// disk, an I/O error). Raised so that the caller keeps the text it meant to
// save instead of taking a cut file for a saved one.
class EWriteError : public EIdException {
public:
  explicit EWriteError(const QString& AMsg) : EIdException(AMsg.toStdString()) {}
};

// A reading of the local clock.
using TClock = std::function<QDateTime()>;
QDateTime LocalNow();
// The same moment, read for every reply line. The offset of local time from
// UTC is asked of the system once a minute only (offsets change on whole
// minutes): asking it re-reads the time zone file, at every line.
QDateTime CurrentLocalMoment();

// The folder of the running executable (/proc/self/exe), ending in '/'.
// Raises EIdException when the system cannot tell.
QString ProgramFolder();

// Where run logs go when nothing else is asked for: AProgramFolder while it
// is the user's alone, his own and writable by him but by no group and no
// other user (a build tree, a copy unpacked in his home); for a program
// installed under /usr, or in a folder that is someone else's, that others
// may write or that he cannot write, the folder "Quenvar 本地网络侦测日志" in
// the user's documents folder, which is made here when missing. Ends in '/'.
QString RunLogFolderFor(const QString& AProgramFolder);

// The host text made safe for a file name on every platform: \ / : * ? " < > |
// and the control and format characters (IsControlOrFormat) become '_', so
// the name never names a folder and shows as it is.
QString SafeFileNameText(const QString& AText);

// "ping " + the safe host text + "日志" + the day stamp of ADayMoment + " " +
// the moment number of ANumberMoment + ".txt".
QString RunLogFileName(const QString& AHostText, const QDateTime& ADayMoment, const QDateTime& ANumberMoment,
                       const TFormatSettings& AFormatSettings = FormatSettings());

// The character set of LC_CTYPE; a plain C/POSIX (ASCII) locale counts as
// "UTF-8", since an ASCII file would lose every Chinese character.
QByteArray AnsiCodeSet();

// The file's bytes: a UTF-8 code set gives the byte-order mark and UTF-8;
// any other is converted with iconv, each character it cannot hold becoming
// '?'. A code set iconv does not know falls back to UTF-8 with the mark.
QByteArray EncodeRunLog(const QString& AText, const QByteArray& ACodeSet);

// Writes ABytes to the file APath, replacing a file of that name. The bytes go
// to a hidden temporary file in the same folder first, which takes the final
// name only once all of them are written: a failure leaves neither the file
// nor a part of it. Raises EFCreateError "Cannot create file "<path>".
// <reason>" when the file cannot be made, and EWriteError when the bytes
// cannot be written in full.
void WriteRunLogFile(const QString& APath, const QByteArray& ABytes, const QByteArray& ACodeSet = AnsiCodeSet());

// Writes AInfoText, exactly as the reply box holds it, to the run log file in
// AFolder named after AHostText. The clock is read twice, the day stamp first.
// Returns the file's path.
QString SaveRunLog(const QString& AHostText, const QString& AInfoText, const QString& AFolder = ProgramFolder(),
                   const TClock& AClock = LocalNow, const QByteArray& ACodeSet = AnsiCodeSet(),
                   const TFormatSettings& AFormatSettings = FormatSettings());

// The same, asking AInfoText for the text only once the file has been made:
// a folder that refuses the file costs no building and no encoding of a text
// that cannot be saved anyway. On success AInfoText is called exactly once.
QString SaveRunLog(const QString& AHostText, const std::function<QString()>& AInfoText,
                   const QString& AFolder = ProgramFolder(), const TClock& AClock = LocalNow,
                   const QByteArray& ACodeSet = AnsiCodeSet(), const TFormatSettings& AFormatSettings = FormatSettings());

// Writes all of ABytes to AFd (a file, a terminal or a pipe), going on after
// an interruption: 0, or the errno of the write that failed.
int WriteAll(int AFd, const QByteArray& ABytes);

// A text in ACodeSet as a terminal or a pipe takes it: like a run log's
// bytes, but without the byte-order mark.
QByteArray EncodeText(const QString& AText, const QByteArray& ACodeSet = AnsiCodeSet());

// What adding AEntry to a text box puts at its end, the box ending in
// ABoxText (its whole text or only its tail): the entry and CR LF when the box
// is empty or ends with a line break, else CR LF and the entry.
QString EntryAppendix(QStringView ABoxText, const QString& AEntry);

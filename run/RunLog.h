// Run log files: the reply box's text written beside the program, named after
// the host text and the moment, in the system's "ANSI code page".
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>

#include <functional>

#include "IdGlobal.h"
#include "LocalClock.h"
#include "TextForms.h"
#include "TextOutput.h"

// A run log file that could not be saved: its path and the system's error
// number beside the message, for a face that words it in its own way. The
// message is UTF-8, like every EIdException's.
class ERunLogError : public EIdException {
public:
  ERunLogError(const QString& AMsg, const QString& APath, int AErrno)
      : EIdException(AMsg.toStdString()), Path(APath), Errno(AErrno) {}
  QString Path;
  int Errno;
};

// The file could not be made.
class EFCreateError : public ERunLogError {
public:
  using ERunLogError::ERunLogError;
};

// The file was made but its content could not be written in full (a full
// disk, an I/O error). Raised so that the caller keeps the text it meant to
// save instead of taking a cut file for a saved one.
class EWriteError : public ERunLogError {
public:
  using ERunLogError::ERunLogError;
};

// What went wrong with a run log file, said in Chinese: what could not be
// done to which file, and the system's reason. Any other error: its message.
QString RunLogFailureText(const std::exception& AError);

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

// The longest file name, in bytes, that the usual file systems take.
inline constexpr qsizetype RunLogNameMaxBytes = 255;

// "ping " + the safe host text + "日志" + the day stamp of ADayMoment + " " +
// the moment number of ANumberMoment + ".txt", the host text cut so that the
// name takes at most RunLogNameMaxBytes in the file system's encoding.
QString RunLogFileName(const QString& AHostText, const QDateTime& ADayMoment, const QDateTime& ANumberMoment,
                       const TFormatSettings& AFormatSettings = FormatSettings());
// The same for a file of another kind: AKind ("trace") in the place of "ping".
QString LogFileName(const QString& AKind, const QString& AHostText, const QDateTime& ADayMoment,
                    const QDateTime& ANumberMoment, const TFormatSettings& AFormatSettings = FormatSettings());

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

// Writes a path test's report to AFolder as "trace <host>日志<day> <moment>.txt",
// by the run logs' rules for names and encoding. Returns the file's path;
// raises as WriteRunLogFile does.
QString SaveTraceReport(const QString& AHostText, const QString& AReport, const QString& AFolder,
                        const TClock& AClock = LocalNow, const QByteArray& ACodeSet = AnsiCodeSet(),
                        const TFormatSettings& AFormatSettings = FormatSettings());

// The same, asking AInfoText for the text only once the file has been made:
// a folder that refuses the file costs no building and no encoding of a text
// that cannot be saved anyway. On success AInfoText is called exactly once.
QString SaveRunLog(const QString& AHostText, const std::function<QString()>& AInfoText,
                   const QString& AFolder = ProgramFolder(), const TClock& AClock = LocalNow,
                   const QByteArray& ACodeSet = AnsiCodeSet(), const TFormatSettings& AFormatSettings = FormatSettings());


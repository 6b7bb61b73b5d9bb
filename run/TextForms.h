// Text forms of numbers and moments that every console text and run log file
// name uses, over the user's regional settings held as a plain value.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <array>
#include <cstdint>
#include <string>

#include "LocalClock.h"

// The regional settings the text forms read. The window fills it from the
// system locale at start and again on every locale change; tests build any
// locale by hand. The defaults are those of a 24-hour English locale.
struct TFormatSettings {
  // The short date pattern in Qt's pattern letters (d, dd, ddd, dddd, M, MM,
  // MMM, MMMM, yy, yyyy; text in single quotes is taken as it stands). The
  // date separator is part of the pattern, as the locale gives it.
  QString ShortDateFormat = QStringLiteral("yyyy/M/d");
  QString TimeSeparator = QStringLiteral(":");
  QString DecimalSeparator = QStringLiteral(".");
  // Long time form: hours with or without a leading zero, on a 12- or
  // 24-hour clock; on a 12-hour clock the morning or afternoon text stands
  // before or after the time.
  bool HourLeadingZero = true;
  bool TwelveHourClock = false;
  bool AmPmBeforeTime = false;
  QString TimeAMString = QStringLiteral("AM");
  QString TimePMString = QStringLiteral("PM");
  // Names for the ddd/dddd/MMM/MMMM pattern letters; January and Monday first.
  std::array<QString, 12> ShortMonthNames{
      QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"), QStringLiteral("Apr"),
      QStringLiteral("May"), QStringLiteral("Jun"), QStringLiteral("Jul"), QStringLiteral("Aug"),
      QStringLiteral("Sep"), QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
  std::array<QString, 12> LongMonthNames{
      QStringLiteral("January"), QStringLiteral("February"), QStringLiteral("March"),
      QStringLiteral("April"),   QStringLiteral("May"),      QStringLiteral("June"),
      QStringLiteral("July"),    QStringLiteral("August"),   QStringLiteral("September"),
      QStringLiteral("October"), QStringLiteral("November"), QStringLiteral("December")};
  std::array<QString, 7> ShortDayNames{QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"),
                                       QStringLiteral("Thu"), QStringLiteral("Fri"), QStringLiteral("Sat"),
                                       QStringLiteral("Sun")};
  std::array<QString, 7> LongDayNames{QStringLiteral("Monday"),   QStringLiteral("Tuesday"),
                                      QStringLiteral("Wednesday"), QStringLiteral("Thursday"),
                                      QStringLiteral("Friday"),   QStringLiteral("Saturday"),
                                      QStringLiteral("Sunday")};
};

// The settings of a locale: its short date pattern, decimal point, AM/PM
// texts, and the hour style, separator and AM/PM place of its time pattern.
TFormatSettings FormatSettingsFromLocale(const QLocale& ALocale);

// The program's current regional settings, read from QLocale::system() on
// first use. ReadFormatSettings reads them again; the window calls it when
// the system announces a locale change.
const TFormatSettings& FormatSettings();
void ReadFormatSettings();

// Integer text: decimal digits, "-" for a negative value, no grouping.
QString IntegerText(int64_t AValue);

// General number text: rounded to 15 significant digits, trailing zeros and
// a bare separator dropped; scientific ("1.5E-6", "1E20") below 0.00001 or
// with more than 15 digits before the separator.
QString GeneralNumberText(double AValue, const TFormatSettings& AFormatSettings = FormatSettings());

// Date-time text: the short date, then a blank and the long time, the time
// left out at exactly midnight. Uses the moment's own date and time fields.
QString DateTimeText(const QDateTime& AMoment, const TFormatSettings& AFormatSettings = FormatSettings());
// The same text in UTF-8, appended to VOut: the start of every reply line.
void AppendMomentText(std::string& VOut, const TLocalMoment& AMoment,
                      const TFormatSettings& AFormatSettings = FormatSettings());

// "YYYYMMDD" of the moment's date.
QString DayStamp(const QDateTime& AMoment);

// Days since 30 December 1899, the time of day as the fraction (millisecond
// resolution), as OLE Automation dates count; before that day the fraction
// counts away from zero, as they do.
double MomentNumber(const QDateTime& AMoment);

// Text to integer with a default: optional blanks and sign, then decimal
// digits within 32 bits; anything else gives ADefault.
int32_t StrToIntDef(const QString& AText, int32_t ADefault);

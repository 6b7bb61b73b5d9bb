#include "TextForms.h"

#include <atomic>
#include <cerrno>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

QString TwoDigits(int AValue) { return QStringLiteral("%1").arg(AValue, 2, 10, QLatin1Char('0')); }

// The literal text of a pattern from AFrom up to the first unquoted
// occurrence of AStop (or the end), with quotes resolved; AEnd gets the
// position of AStop.
QString LiteralUntil(const QString& APattern, qsizetype AFrom, QChar AStop, qsizetype& AEnd) {
  QString out;
  qsizetype i = AFrom;
  const qsizetype n = APattern.size();
  bool quoted = false;
  while (i < n) {
    const QChar c = APattern[i];
    if (c == QLatin1Char('\'')) {
      if (i + 1 < n && APattern[i + 1] == QLatin1Char('\'')) {
        out += c;
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    if (!quoted && c == AStop) break;
    out += c;
    ++i;
  }
  AEnd = i;
  return out;
}

// Finds the first unquoted occurrence of any letter of ALetters.
qsizetype FindUnquoted(const QString& APattern, QStringView ALetters) {
  bool quoted = false;
  for (qsizetype i = 0; i < APattern.size(); ++i) {
    const QChar c = APattern[i];
    if (c == QLatin1Char('\'')) {
      quoted = !quoted;  // a doubled quote flips twice and changes nothing
      continue;
    }
    if (!quoted && ALetters.contains(c)) return i;
  }
  return -1;
}

}  // namespace

TFormatSettings FormatSettingsFromLocale(const QLocale& ALocale) {
  TFormatSettings s;
  s.ShortDateFormat = ALocale.dateFormat(QLocale::ShortFormat);
  s.DecimalSeparator = ALocale.decimalPoint();
  s.TimeAMString = ALocale.amText();
  s.TimePMString = ALocale.pmText();
  for (int i = 0; i < 12; ++i) {
    s.ShortMonthNames[static_cast<size_t>(i)] = ALocale.monthName(i + 1, QLocale::ShortFormat);
    s.LongMonthNames[static_cast<size_t>(i)] = ALocale.monthName(i + 1, QLocale::LongFormat);
  }
  for (int i = 0; i < 7; ++i) {
    s.ShortDayNames[static_cast<size_t>(i)] = ALocale.dayName(i + 1, QLocale::ShortFormat);
    s.LongDayNames[static_cast<size_t>(i)] = ALocale.dayName(i + 1, QLocale::LongFormat);
  }

  // The hour style, separator and AM/PM place come from the short time
  // pattern: the long one of several locales spells the time out in words
  // ("H時mm分ss秒") and carries a time zone, while the long time form we
  // write is always hours, minutes and seconds with one separator.
  const QString t = ALocale.timeFormat(QLocale::ShortFormat);
  const qsizetype hourAt = FindUnquoted(t, u"hH");
  // 'B' is CLDR's day period, which Qt 6.4 does not render; it still means a
  // 12-hour clock with the morning/afternoon text in its place.
  const qsizetype ampmAt = FindUnquoted(t, u"aAB");
  if (hourAt >= 0) {
    qsizetype hourEnd = hourAt;
    while (hourEnd < t.size() && t[hourEnd] == t[hourAt]) ++hourEnd;
    s.HourLeadingZero = hourEnd - hourAt >= 2;
    s.TwelveHourClock = t[hourAt] == QLatin1Char('h') && ampmAt >= 0;
    s.AmPmBeforeTime = s.TwelveHourClock && ampmAt < hourAt;
    qsizetype minuteAt = 0;
    const QString sep = LiteralUntil(t, hourEnd, QLatin1Char('m'), minuteAt);
    if (minuteAt < t.size() && !sep.isEmpty()) s.TimeSeparator = sep;
  }
  return s;
}

namespace {
TFormatSettings& CurrentFormatSettings() {
  static TFormatSettings settings = FormatSettingsFromLocale(QLocale::system());
  return settings;
}
// Counts the readings of the settings, so that a text kept from the
// settings before is not taken for theirs.
std::atomic<uint64_t> GSettingsReadings{0};
}  // namespace

const TFormatSettings& FormatSettings() { return CurrentFormatSettings(); }

void ReadFormatSettings() {
  CurrentFormatSettings() = FormatSettingsFromLocale(QLocale::system());
  GSettingsReadings.fetch_add(1, std::memory_order_relaxed);
}

QString IntegerText(int64_t AValue) { return QString::number(AValue); }

QString GeneralNumberText(double AValue, const TFormatSettings& AFormatSettings) {
  if (std::isnan(AValue)) return QStringLiteral("NAN");
  if (std::isinf(AValue)) return AValue < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
  if (AValue == 0) return QStringLiteral("0");

  // Qt's own conversion rounds correctly and ignores the C locale, which Qt
  // sets from the environment: "d.dddddddddddddde±XX" with 15 significant
  // digits. (The standard library's to_chars would do as well, but its code
  // and tables, about 300 KB, would be paged in for this one number in a run
  // log's file name.)
  const std::string text = QString::number(AValue, 'e', 14).toStdString();
  const std::string_view sci(text);
  const bool negative = sci.front() == '-';
  const size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c >= '0' && c <= '9') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  QString out;
  if (negative) out += QLatin1Char('-');
  const QString sep = AFormatSettings.DecimalSeparator;
  // The switch looks at the rounded value: 999999999999999.9 rounds to 1E15,
  // which has 16 digits before the separator.
  if (exponent >= 15 || exponent < -5) {
    out += QLatin1Char(digits[0]);
    if (digits.size() > 1) out += sep + QString::fromLatin1(digits.substr(1));
    out += QLatin1Char('E') + QString::number(exponent);
  } else if (exponent >= 0) {
    const size_t intDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += QString::fromLatin1(digits) + QString(static_cast<qsizetype>(intDigits - digits.size()), QLatin1Char('0'));
    } else {
      out += QString::fromLatin1(digits.substr(0, intDigits)) + sep + QString::fromLatin1(digits.substr(intDigits));
    }
  } else {
    out += QLatin1Char('0') + sep + QString(-exponent - 1, QLatin1Char('0')) + QString::fromLatin1(digits);
  }
  return out;
}

namespace {

QString ShortDateText(const QDate& ADate, const TFormatSettings& AFs) {
  const QString& p = AFs.ShortDateFormat;
  QString out;
  qsizetype i = 0;
  const qsizetype n = p.size();
  while (i < n) {
    const QChar c = p[i];
    if (c == QLatin1Char('\'')) {
      // '' is one quote, outside quoted text as inside it; 'text' is text.
      if (i + 1 < n && p[i + 1] == QLatin1Char('\'')) {
        out += c;
        i += 2;
        continue;
      }
      qsizetype j = i + 1;
      while (j < n) {
        if (p[j] == QLatin1Char('\'')) {
          if (j + 1 < n && p[j + 1] == QLatin1Char('\'')) {
            out += p[j];
            j += 2;
            continue;
          }
          break;
        }
        out += p[j++];
      }
      i = j + 1;
      continue;
    }
    if (c == QLatin1Char('d') || c == QLatin1Char('M') || c == QLatin1Char('y')) {
      qsizetype run = 1;
      while (i + run < n && p[i + run] == c && run < 4) ++run;
      i += run;
      if (c == QLatin1Char('d')) {
        const size_t dow = static_cast<size_t>(ADate.dayOfWeek() - 1);
        out += run == 1   ? QString::number(ADate.day())
               : run == 2 ? TwoDigits(ADate.day())
               : run == 3 ? AFs.ShortDayNames[dow]
                          : AFs.LongDayNames[dow];
      } else if (c == QLatin1Char('M')) {
        const size_t m = static_cast<size_t>(ADate.month() - 1);
        out += run == 1   ? QString::number(ADate.month())
               : run == 2 ? TwoDigits(ADate.month())
               : run == 3 ? AFs.ShortMonthNames[m]
                          : AFs.LongMonthNames[m];
      } else if (run == 2 || run == 3) {
        out += TwoDigits(std::abs(ADate.year()) % 100);
      } else if (run == 4) {
        out += QStringLiteral("%1").arg(ADate.year(), 4, 10, QLatin1Char('0'));
      } else {
        out += QString::number(ADate.year());
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

QString LongTimeText(const QTime& ATime, const TFormatSettings& AFs) {
  int hour = ATime.hour();
  if (AFs.TwelveHourClock) {
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  QString out = AFs.HourLeadingZero ? TwoDigits(hour) : QString::number(hour);
  out += AFs.TimeSeparator + TwoDigits(ATime.minute()) + AFs.TimeSeparator + TwoDigits(ATime.second());
  if (AFs.TwelveHourClock) {
    const QString& marker = ATime.hour() < 12 ? AFs.TimeAMString : AFs.TimePMString;
    // A locale without the text gets no stray blank either.
    if (!marker.isEmpty()) out = AFs.AmPmBeforeTime ? marker + QLatin1Char(' ') + out : out + QLatin1Char(' ') + marker;
  }
  return out;
}

}  // namespace

QString DateTimeText(const QDateTime& AMoment, const TFormatSettings& AFormatSettings) {
  const QDate date = AMoment.date();
  const QTime t = AMoment.time();
  QString out = ShortDateText(date, AFormatSettings);
  if (t.msecsSinceStartOfDay() != 0) out += QLatin1Char(' ') + LongTimeText(t, AFormatSettings);
  return out;
}

void AppendMomentText(std::string& VOut, const TLocalMoment& AMoment, const TFormatSettings& AFormatSettings) {
  constexpr int64_t MSecsPerDay = 86400000;
  // Every reply line begins with its moment, a hundred of them a second in
  // a run at full pace: the text of the last second is kept (for the
  // program's own settings only, whose changes are counted), as making it
  // costs more than the rest of the line. The text follows the local clock's
  // fields, so one local second has one text.
  struct TKeptText {
    int64_t Second = std::numeric_limits<int64_t>::min();
    uint64_t Readings = 0;
    std::string Text;
  };
  thread_local TKeptText kept;
  const int64_t local = AMoment.LocalMSecs();
  // Exact midnight has no time part, unlike the rest of its second.
  const bool midnight = local % MSecsPerDay == 0;
  const int64_t second = local / 1000 - (local % 1000 < 0 ? 1 : 0);
  const bool keep = &AFormatSettings == &CurrentFormatSettings() && !midnight;
  const uint64_t readings = GSettingsReadings.load(std::memory_order_relaxed);
  if (keep && kept.Second == second && kept.Readings == readings) {
    VOut += kept.Text;
    return;
  }
  std::string text = DateTimeText(AMoment.ToDateTime(), AFormatSettings).toStdString();
  VOut += text;
  if (keep) kept = {second, readings, std::move(text)};
}

QString DayStamp(const QDateTime& AMoment) {
  const QDate d = AMoment.date();
  return QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0')) + TwoDigits(d.month()) + TwoDigits(d.day());
}

double MomentNumber(const QDateTime& AMoment) {
  static const QDate kEpoch(1899, 12, 30);
  const auto days = static_cast<double>(kEpoch.daysTo(AMoment.date()));
  const double fraction = AMoment.time().msecsSinceStartOfDay() / 86400000.0;
  return days >= 0 ? days + fraction : days - fraction;
}

int32_t StrToIntDef(const QString& AText, int32_t ADefault) {
  qsizetype i = 0;
  const qsizetype n = AText.size();
  while (i < n && AText[i] == QLatin1Char(' ')) ++i;
  bool negative = false;
  if (i < n && (AText[i] == QLatin1Char('-') || AText[i] == QLatin1Char('+'))) negative = AText[i++] == QLatin1Char('-');
  if (i == n) return ADefault;
  int64_t value = 0;
  for (; i < n; ++i) {
    const char16_t c = AText[i].unicode();
    if (c < u'0' || c > u'9') return ADefault;
    value = value * 10 + (c - u'0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return ADefault;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return ADefault;
  return static_cast<int32_t>(value);
}

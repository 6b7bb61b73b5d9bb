/*
 * Pins the text that numbers, moments, typed integers, terminal columns and pasted hosts turn
 * into, mostly through tables of cases that one loop runs. Moments are built in UTC and formatted
 * under explicit TFormatSettings values, so the expected strings are literals. The
 * AppendMomentText test works differently: it walks a sequence whose order matters and compares
 * two routes to the same text, one of which may reuse its previous result. The locale test joins
 * both halves, reading settings from a QLocale and then formatting a sample moment with them. The
 * checks are EXPECT macros, so one failing row does not hide the rows after it.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "TextForms.h"
#include "DisplayText.h"

#include <string>
#include <vector>

namespace {

// The time defaults to midnight, which matters to callers: a moment at exactly 00:00:00.000 is
// written as a date alone, so At(2024, 1, 5) also picks the form without a time.
QDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  // UTC keeps the cases free of the test machine's time zone; the text forms
  // only read the moment's own date and time fields.
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// Everything but the decimal separator stays at the defaults of TFormatSettings.
TFormatSettings WithSeparator(const QString& ASeparator) {
  TFormatSettings s;
  s.DecimalSeparator = ASeparator;
  return s;
}

TEST(GeneralNumberText, RoundsTo15DigitsAndSwitchesToScientific) {
  struct Case {
    double value;
    const char* separator;
    const char* expected;
  };
  const Case cases[] = {
      {0, ".", "0"},
      {2, ".", "2"},
      {100, ".", "100"},
      {-2.5, ".", "-2.5"},
      {0.1 + 0.2, ".", "0.3"},  // 0.30000000000000004 rounds away at 15 digits
      {1.0 / 3 * 100, ".", "33.3333333333333"},
      {2.0 / 3 * 100, ".", "66.6666666666667"},
      {45296 + 32587250.0 / 86400000, ".", "45296.3771672454"},
      {1.0 / 3 * 100, ",", "33,3333333333333"},
      {0.000123, ".", "0.000123"},
      {0.00001, ".", "0.00001"},
      {0.0000015, ".", "1.5E-6"},
      {0.0000015, ",", "1,5E-6"},
      {999999999999999.0, ".", "999999999999999"},
      {1e15, ".", "1E15"},
      {999999999999999.9, ".", "1E15"},  // rounds up to 16 digits before the separator
      {1e20, ".", "1E20"},
      {123456789012345678.0, ".", "1.23456789012346E17"},
      {-1.25e-7, ".", "-1.25E-7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GeneralNumberText(c.value, WithSeparator(QString::fromLatin1(c.separator))), QString::fromUtf8(c.expected))
        << "value " << c.value;
  }
}

TEST(DateTimeText, ShortDateAndLongTimeOfTheRegionalSettings) {
  TFormatSettings zh24;  // yyyy/M/d, HH:mm:ss
  TFormatSettings us12;
  us12.ShortDateFormat = QStringLiteral("M/d/yy");
  us12.HourLeadingZero = false;
  us12.TwelveHourClock = true;
  // Copied after us12 is complete, so the twelve-hour clock and the hour without a leading zero
  // carry over; only the date order and the AM/PM texts and their place differ.
  TFormatSettings hk12 = us12;
  hk12.ShortDateFormat = QStringLiteral("d/M/yyyy");
  hk12.AmPmBeforeTime = true;
  hk12.TimeAMString = QStringLiteral("上午");
  hk12.TimePMString = QStringLiteral("下午");
  TFormatSettings dotted;
  dotted.ShortDateFormat = QStringLiteral("d.M.yyyy");
  dotted.TimeSeparator = QStringLiteral(".");
  dotted.HourLeadingZero = false;
  TFormatSettings named;
  named.ShortDateFormat = QStringLiteral("dddd, MMMM d, yyyy");
  TFormatSettings c;
  c.ShortDateFormat = QStringLiteral("d MMM yyyy");
  TFormatSettings quoted;
  // Text between single quotes is copied as it is, and the dot after the closing quote is an
  // ordinary character again: 5 January 2024 gives "5.01.24 г.".
  quoted.ShortDateFormat = QStringLiteral("d.MM.yy 'г'.");
  TFormatSettings quote;
  // A doubled quote stands for one apostrophe. In the last group the letters yy are quoted as
  // well, so they come out as "yy" and not as "24".
  quote.ShortDateFormat = QStringLiteral("dd''MM'''yy'");
  TFormatSettings noAm = us12;
  // With an empty AM text the separating space must go too: the row expects "1/5/24 9:03:07" with
  // nothing after it.
  noAm.TimeAMString.clear();

  struct Case {
    // A reference, so the settings objects above must outlive the table; a temporary in a row
    // would not be a good pattern to add for that reason.
    const TFormatSettings& settings;
    QDateTime moment;
    QString expected;
  };
  const Case cases[] = {
      {zh24, At(2024, 1, 5, 9, 3, 7, 250), QStringLiteral("2024/1/5 09:03:07")},
      {zh24, At(2024, 1, 5), QStringLiteral("2024/1/5")},  // midnight: no time
      {zh24, At(2024, 1, 5, 0, 0, 0, 1), QStringLiteral("2024/1/5 00:00:00")},
      {zh24, At(2024, 12, 31, 23, 59, 59, 999), QStringLiteral("2024/12/31 23:59:59")},
      {us12, At(2024, 1, 5, 13, 5, 9), QStringLiteral("1/5/24 1:05:09 PM")},
      {us12, At(2024, 1, 5, 0, 30), QStringLiteral("1/5/24 12:30:00 AM")},
      {us12, At(2024, 1, 5, 11, 59, 59), QStringLiteral("1/5/24 11:59:59 AM")},
      {us12, At(2024, 1, 5, 12), QStringLiteral("1/5/24 12:00:00 PM")},
      {us12, At(2005, 1, 5), QStringLiteral("1/5/05")},
      {hk12, At(2024, 1, 5, 9, 3, 7), QStringLiteral("5/1/2024 上午 9:03:07")},
      {hk12, At(2024, 1, 5, 23, 59, 59), QStringLiteral("5/1/2024 下午 11:59:59")},
      {noAm, At(2024, 1, 5, 9, 3, 7), QStringLiteral("1/5/24 9:03:07")},
      {dotted, At(2024, 1, 5, 9, 3, 7), QStringLiteral("5.1.2024 9.03.07")},
      {named, At(2024, 1, 5, 9, 3, 7), QStringLiteral("Friday, January 5, 2024 09:03:07")},
      {c, At(2024, 1, 5, 9, 3, 7), QStringLiteral("5 Jan 2024 09:03:07")},
      {quoted, At(2024, 1, 5, 9, 3, 7), QStringLiteral("5.01.24 г. 09:03:07")},
      {quote, At(2024, 1, 5), QStringLiteral("05'01'yy")},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(DateTimeText(k.moment, k.settings), k.expected) << k.settings.ShortDateFormat.toStdString();
  }
}

// The program's own settings keep the text of the last local second: a run
// of moments that share or just miss each other's second, day, offset or
// midnight reads as a copy of the settings (never kept) makes it afresh.
TEST(AppendMomentText, KeptTextOfTheProgramsSettingsFollowsEachMoment) {
  // This has to be a separate object. With a reference to the program's own settings, the expected
  // side could be answered from the same kept text and the comparison would prove nothing.
  const TFormatSettings copy = FormatSettings();
  // The order is the test, since each moment follows the one whose text may still be kept.
  // Midnight and 00:00:00.001 share a second yet differ in text, the first having no time. The
  // moments before 1970 have negative milliseconds: -500 and -1 belong to 23:59:59, and a division
  // that rounds towards zero would put them in the same second as 1970-01-01 00:00:00.
  const QDateTime utc[] = {
      At(2024, 1, 5, 9, 3, 7, 250), At(2024, 1, 5, 9, 3, 7, 999), At(2024, 1, 5, 9, 3, 8),
      At(2024, 1, 6, 9, 3, 8),      At(2024, 1, 6),               At(2024, 1, 6, 0, 0, 0, 1),
      At(2024, 1, 6),               At(2024, 1, 6, 0, 0, 0, 999), At(2025, 1, 6, 0, 0, 0, 999),
      At(1969, 12, 31, 23, 59, 59, 500), At(1969, 12, 31, 23, 59, 59, 999), At(1970, 1, 1),
  };
  std::vector<TLocalMoment> moments;
  for (const QDateTime& moment : utc) moments.push_back(TLocalMoment::Of(moment));
  // One instant on two clocks, then the next second on the first again.
  const int64_t instant = At(2024, 3, 31, 1, 59, 59, 500).toMSecsSinceEpoch();
  // The pairs are milliseconds since the epoch and an offset in seconds. They read as 01:59:59,
  // 02:59:59, 02:00:00 and, at minus five and a half hours, 20:30:00 on the day before.
  moments.insert(moments.end(), {{instant, 0}, {instant, 3600}, {instant + 500, 0}, {instant + 500, -(5 * 3600 + 1800)}});
  for (const TLocalMoment& moment : moments) {
    // The leading "<" shows that the text is appended and what the string already held is kept.
    std::string text = "<";
    AppendMomentText(text, moment);
    EXPECT_EQ(QString::fromStdString(text), QLatin1Char('<') + DateTimeText(moment.ToDateTime(), copy))
        << moment.ToDateTime().toString(Qt::ISODateWithMs).toStdString();
  }
}

// Day 0 is 1899-12-30, so noon on 1900-01-01 is 2.5. Before day 0 the time of day still counts
// away from zero: 06:00 on 1899-12-29 is day -1 with a quarter, written -1.25 and not -0.75. The
// day stamp pads the year to four digits, as in 09991231.
TEST(DayStampAndMomentNumber, CountFromTheCalendar) {
  struct Case {
    QDateTime moment;
    const char* dayStamp;
    const char* number;
  };
  const Case cases[] = {
      {At(2024, 1, 5, 9, 3, 7, 250), "20240105", "45296.3771672454"},
      {At(2024, 1, 6, 0, 0, 1), "20240106", "45297.0000115741"},
      {At(1899, 12, 30), "18991230", "0"},
      {At(1900, 1, 1, 12), "19000101", "2.5"},
      {At(1899, 12, 29, 6), "18991229", "-1.25"},
      {At(999, 12, 31), "09991231", "-328717"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayStamp(c.moment), QString::fromLatin1(c.dayStamp));
    // Comparing the 15-digit text and not the double itself keeps rounding noise in the last bits
    // from failing a row.
    EXPECT_EQ(GeneralNumberText(MomentNumber(c.moment), TFormatSettings{}), QString::fromLatin1(c.number))
        << c.dayStamp;
  }
}

// The expected formats follow the locale data built into Qt, so a Qt release with changed data can
// fail a row without any change to the code under test.
TEST(FormatSettingsFromLocale, ReadsHourStyleSeparatorsAndAmPmPlace) {
  struct Case {
    const char* locale;
    const char* shortDate;
    const char* timeSeparator;
    const char* decimal;
    bool leadingZero, twelveHour, amPmBefore;
    const char* am;
    // At 13 hours a leading zero makes no difference on a 24-hour clock, so for those locales only
    // the HourLeadingZero check covers it. In the twelve-hour rows the sample is also what checks
    // the PM text.
    const char* sample;  // 2024-01-05 13:05:09
  };
  const Case cases[] = {
      {"zh_CN", "yyyy/M/d", ":", ".", true, false, false, "上午", "2024/1/5 13:05:09"},
      {"en_US", "M/d/yy", ":", ".", false, true, false, "AM", "1/5/24 1:05:09 PM"},
      {"zh_HK", "d/M/yyyy", ":", ".", false, true, true, "上午", "5/1/2024 下午 1:05:09"},
      {"zh_TW", "yyyy/M/d", ":", ".", false, true, true, "上午", "2024/1/5 下午 1:05:09"},
      {"ko_KR", "yy. M. d.", ":", ".", false, true, true, "오전", "24. 1. 5. 오후 1:05:09"},
      {"de_DE", "dd.MM.yy", ":", ",", true, false, false, "AM", "05.01.24 13:05:09"},
      {"C", "d MMM yyyy", ":", ".", true, false, false, "AM", "5 Jan 2024 13:05:09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const TFormatSettings s = FormatSettingsFromLocale(QLocale(QString::fromLatin1(c.locale)));
    EXPECT_EQ(s.ShortDateFormat, QString::fromUtf8(c.shortDate));
    EXPECT_EQ(s.TimeSeparator, QString::fromUtf8(c.timeSeparator));
    EXPECT_EQ(s.DecimalSeparator, QString::fromUtf8(c.decimal));
    EXPECT_EQ(s.HourLeadingZero, c.leadingZero);
    EXPECT_EQ(s.TwelveHourClock, c.twelveHour);
    EXPECT_EQ(s.AmPmBeforeTime, c.amPmBefore);
    EXPECT_EQ(s.TimeAMString, QString::fromUtf8(c.am));
    EXPECT_EQ(DateTimeText(At(2024, 1, 5, 13, 5, 9), s), QString::fromUtf8(c.sample));
  }
}

// The default of 500 is no row's own value, so a refusal cannot pass for a parsed number. Leading
// spaces are accepted but trailing ones are not, and 2147483648, one above the largest int32_t,
// gives the default and does not wrap.
TEST(StrToIntDef, TakesDecimalIntegersElseTheDefault) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  const Case cases[] = {
      {"1", 1},      {"  25", 25},    {"-3", -3},         {"+7", 7},         {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},     {"2147483648", 500}, {"99999999999999999999", 500},
      {"", 500},     {" ", 500},      {"-", 500},          {"1.5", 500},      {"12 ", 500},
      {"abc", 500},  {"１", 500},  // a full-width digit is no digit here
  };
  for (const Case& c : cases) EXPECT_EQ(StrToIntDef(QString::fromUtf8(c.text), 500), c.expected) << c.text;
}

// Columns on a terminal: Han, full-width forms and characters beyond the
// Basic Multilingual Plane's wide blocks take two; Latin, digits and
// half-width punctuation one.
TEST(DisplayWidth, CountsWideCharactersTwice) {
  // Widths add up per character: "-n 次数" is three narrow ones and two wide ones, 3 + 2 * 2 = 7.
  const struct {
    QString text;
    qsizetype width;
  } cases[] = {
      {QString(), 0},
      {QStringLiteral("ping"), 4},
      {QStringLiteral("主机"), 4},
      {QStringLiteral("-n 次数"), 7},
      {QStringLiteral("（约 50 秒），"), 14},
      {QStringLiteral("𠀀"), 2},  // beyond the plane, one character of two UTF-16 units
      {QStringLiteral("é"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text.toStdString();
}

// Spaces a paste brought along are no part of a host; other characters are
// left for the host's own checks.
TEST(WithoutSurroundingSpaces, TakesOffSpacesAndIdeographicSpacesOnly) {
  EXPECT_EQ(WithoutSurroundingSpaces(QStringLiteral("  198.18.1.2 ")), QStringLiteral("198.18.1.2"));
  EXPECT_EQ(WithoutSurroundingSpaces(QStringLiteral("\u3000quenvar.com\u3000")), QStringLiteral("quenvar.com"));
  EXPECT_EQ(WithoutSurroundingSpaces(QStringLiteral("a b")), QStringLiteral("a b"));
  // A carriage return stays, which QString::trimmed() would have removed.
  EXPECT_EQ(WithoutSurroundingSpaces(QStringLiteral("h\r")), QStringLiteral("h\r"));
  // QString compares a null and an empty string as equal, so this accepts either.
  EXPECT_EQ(WithoutSurroundingSpaces(QStringLiteral("   ")), QString());
}

}  // namespace

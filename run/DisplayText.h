// Host texts as a terminal or a window shows them: the characters that
// show nothing of themselves, the columns a text takes, and the spaces a
// pasted host brings along.
#pragma once

#include <QString>
#include <QStringView>

// The characters that show nothing of themselves yet act on whatever shows
// the text: control characters (Unicode category Cc: ESC and the terminal
// sequences it opens, line breaks, BEL) and format characters (Cf: direction
// overrides such as U+202E that turn a name around on screen, zero-width
// characters that make two names look alike). A host text holds none of them.
bool IsControlOrFormat(char32_t ACodePoint);

// Where the first such character at or after AFrom begins in AText, or -1.
// VLength gets its length in UTF-16 units (2 outside the Basic Multilingual
// Plane, where a pair of surrogates is one character), VCodePoint the
// character itself.
qsizetype FindControlOrFormat(QStringView AText, qsizetype AFrom = 0, qsizetype* VLength = nullptr,
                              char32_t* VCodePoint = nullptr);

// The columns AText takes on a terminal: two for each wide character
// (Han, kana, Hangul, full-width forms), one for any other.
qsizetype DisplayWidth(QStringView AText);

// AText without the spaces around it (the space and the ideographic space
// U+3000, which a pasted host often brings along). Other characters stay,
// for the host's own checks to see.
QString WithoutSurroundingSpaces(const QString& AText);

// The words of a command after its name: its options, read by a table of
// its own, and its operands. Every command (ping, survey, trace, and those
// to come) reads them by one rule and words bad usage alike:
//   - an option that takes a value takes the next word, whatever it is;
//   - "--" ends the options: every word after it is an operand, even one
//     that starts with '-';
//   - another word that starts with '-' and is not in the table is an
//     unknown option ("未知选项 -x");
//   - an operand the command has no place for is one too many ("多余的参数 x").
// The first problem found is the one told, as a script's author expects.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// A row of a command's table.
struct TCommandOption {
  QString Name;  // "-n", "--save"
  bool TakesValue = false;
  // Said after the name when the value is missing or does not fit:
  // "需要一个正整数" gives "-n 需要一个正整数".
  QString Needs;
  // Takes the value (a switch: an empty text); false when it does not fit.
  std::function<bool(const QString& AValue)> Take;
};
using TCommandOptions = std::vector<TCommandOption>;

// A whole number from 1 to AMost, as an argument gives it.
bool PositiveNumber(const QString& AText, long AMost, long& VValue);

// The usual rows: a switch that sets VOn; a text that must not be empty; a
// whole number from 1 to AMost.
TCommandOption SwitchOption(const QString& AName, bool& VOn);
TCommandOption TextOption(const QString& AName, const QString& ANeeds, QString& VText);
template <class T>
TCommandOption NumberOption(const QString& AName, long AMost, const QString& ANeeds, T& VNumber) {
  return {AName, true, ANeeds, [AMost, &VNumber](const QString& AValue) {
            long number = 0;
            if (!PositiveNumber(AValue, AMost, number)) return false;
            VNumber = static_cast<T>(number);
            return true;
          }};
}

// Takes an operand; false when the command has no place for it. Empty: the
// command takes none.
using TTakeOperand = std::function<bool(const QString& AOperand)>;
// The one host of a command that pings or probes one, into VHost: spaces
// around a pasted host are not part of it.
TTakeOperand OneHost(QString& VHost);

// Reads AWords by AOptions, operands to ATakeOperand. Empty when every word
// was taken, or the problem to tell as bad usage (Usage).
QString ParseCommandWords(const QStringList& AWords, const TCommandOptions& AOptions,
                          const TTakeOperand& ATakeOperand);

// The host a command was given: missing ("ping 需要一个主机"), or with
// characters that must not reach a terminal (HostProblem). Empty when it will do.
QString HostArgumentProblem(const QString& ACommand, const QString& AHost);

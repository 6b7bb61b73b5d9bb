/*
 * Walks a command's words once from left to right against the command's table. Rows and operand
 * takers write straight into the caller's variables through captured references, so those
 * variables must outlive them. An empty string returned means success; when a problem is returned,
 * the words before it have already been stored.
 */
#include "CommandOptions.h"

#include <algorithm>

#include "DisplayText.h"
#include "Terminal.h"

// VValue is written only on success, so a default put there beforehand survives a bad text. With
// AMost 1440, "1440" passes, while "0", "-5", "1441" and "10x" are refused.
bool PositiveNumber(const QString& AText, long AMost, long& VValue) {
  bool ok = false;
  const long value = AText.toLong(&ok);
  if (!ok || value <= 0 || value > AMost) return false;
  VValue = value;
  return true;
}

TCommandOption SwitchOption(const QString& AName, bool& VOn) {
  return {AName, false, QString(), [&VOn](const QString&) {
            VOn = true;
            return true;
          }};
}

TCommandOption TextOption(const QString& AName, const QString& ANeeds, QString& VText) {
  return {AName, true, ANeeds, [&VText](const QString& AValue) {
            // The text is stored before it is judged, so an empty value replaces the default even
            // as it is refused.
            VText = AValue;
            return !AValue.isEmpty();
          }};
}

TTakeOperand OneHost(QString& VHost) {
  // The host may be empty once its spaces are off ("ping 需要一个主机"
  // then), and it still was the one.
  return [&VHost, given = false](const QString& AOperand) mutable {
    if (given) return false;
    VHost = WithoutSurroundingSpaces(AOperand);
    given = true;
    return true;
  };
}

QString ParseCommandWords(const QStringList& AWords, const TCommandOptions& AOptions,
                          const TTakeOperand& ATakeOperand) {
  const auto operand = [&](const QString& AWord) {
    return ATakeOperand && ATakeOperand(AWord) ? QString() : QStringLiteral("多余的参数 %1").arg(Shown(AWord));
  };
  bool optionsEnded = false;
  for (qsizetype i = 0; i < AWords.size(); ++i) {
    const QString& word = AWords[i];
    if (optionsEnded) {
      if (QString problem = operand(word); !problem.isEmpty()) return problem;
      continue;
    }
    if (word == QLatin1String("--")) {
      optionsEnded = true;
      continue;
    }
    const auto option = std::find_if(AOptions.begin(), AOptions.end(),
                                     [&](const TCommandOption& AOption) { return AOption.Name == word; });
    if (option != AOptions.end()) {
      QString value;
      if (option->TakesValue) {
        if (i + 1 >= AWords.size()) return option->Name + QLatin1Char(' ') + option->Needs;
        // Moving i on here keeps the value from being read as a word of its own: after an option
        // that takes a value, even "--" is that value and does not end the options.
        value = AWords[++i];
      }
      if (!option->Take(value)) return option->Name + QLatin1Char(' ') + option->Needs;
    } else if (word.startsWith(QLatin1Char('-'))) {
      return QStringLiteral("未知选项 %1").arg(Shown(word));
    } else if (QString problem = operand(word); !problem.isEmpty()) {
      return problem;
    }
  }
  return {};
}

QString HostArgumentProblem(const QString& ACommand, const QString& AHost) {
  if (AHost.isEmpty()) return ACommand + QStringLiteral(" 需要一个主机");
  return HostProblem(AHost);
}

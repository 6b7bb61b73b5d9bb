// The path test's report: the text support asks for, laid out as engineers
// know it from path reports, with Chinese labels. The command line prints it,
// the window copies and saves it; it is the same text everywhere.
//
//   Quenvar-本地网络侦测 链路测试报告
//   目标主机：HOST（ADDRESS）
//   开始时间：2026/12/16 17:20:00
//   测试轮数：10
//   程序版本：1.0.0
//
//   跳数  主机          丢包率  已发送  最近  平均  最好  最差  标准差
//     1.  198.19.1.1      0.0%      10   0.1   0.1   0.1   0.2     0.0
//     2.  ???           100.0%      10   0.0   0.0   0.0   0.0     0.0
//
// Lines end in CR LF, like the run logs. Columns line up by display width,
// so a Chinese name or reason does not shift them. Every address that
// answered at a hop beyond the first stands on a line of its own below it,
// each with the reason of the unreachable it sent, while that holds. Below
// the hops, a line where the path has no end within the hops probed, and
// one where reverse names were still being looked up.
#pragma once

#include <QDateTime>
#include <QString>

#include "PathRun.h"
#include "TextForms.h"

QString FormatPathReport(const TPathResult& AResult, const QDateTime& AStart,
                         const TFormatSettings& AFormatSettings = FormatSettings());
// What kept the path test from probing, or from some probes, in Chinese:
// a name that did not resolve, no right to send (with the remedies), a send
// that failed (no route, ...). Empty when nothing did.
QString PathTestProblem(const TPathResult& AResult);
// A round trip or a loss figure with one decimal: "12.3".
QString OneDecimalText(double AValue);
// The host cell of the hop's address AIndex: its name (where the hop has one
// that this program can show) with the address, and the reason of the
// unreachable that address sent, e.g. "198.19.128.6（通信被管理员禁止）".
QString PathHostText(const TPathHop& AHop, size_t AIndex);
// Why the probes did not reach the host, where the path tells it: the path
// is longer than the hops probed. Empty otherwise.
QString PathNotReachedText(const TPathResult& AResult);

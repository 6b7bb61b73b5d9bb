// The monitor as its tests run it: a process of the test's, its /metrics
// read over HTTP, and one sample picked out of the text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdint>
#include <optional>
#include <string>

namespace monitortest {

// A process of the test's (its output and errors as one), ended when it goes.
class TChild {
public:
  TChild(const QString& AProgram, const QStringList& AArgs) {
    FProcess.setProcessChannelMode(QProcess::MergedChannels);
    FProcess.start(AProgram, AArgs);
    FProcess.waitForStarted();
  }
  ~TChild() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(10000)) {
      FProcess.kill();
      FProcess.waitForFinished();
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // All it has written so far.
  QString Output() {
    FOutput += QString::fromUtf8(FProcess.readAll());
    return FOutput;
  }
  // Waits up to AMs for AText to appear ACount times in its output.
  bool WaitForOutput(const QString& AText, int AMs, int ACount = 1) {
    QElapsedTimer clock;
    clock.start();
    while (Output().count(AText) < ACount) {
      if (clock.elapsed() >= AMs || FProcess.state() == QProcess::NotRunning) return Output().count(AText) >= ACount;
      FProcess.waitForReadyRead(200);
    }
    return true;
  }
  // Its exit status once it ended by itself within AMs; nothing when it did not.
  std::optional<int> Ended(int AMs) {
    if (!FProcess.waitForFinished(AMs) || FProcess.exitStatus() != QProcess::NormalExit) return std::nullopt;
    Output();
    return FProcess.exitCode();
  }
  void Signal(int ASignal) { ::kill(static_cast<pid_t>(FProcess.processId()), ASignal); }

private:
  QProcess FProcess;
  QString FOutput;
};

// GET of a URL on this machine, through curl: the body, or nothing.
inline std::optional<QByteArray> Get(const QString& AUrl) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), {QStringLiteral("-sfg"), QStringLiteral("--max-time"), QStringLiteral("10"), AUrl});
  if (!curl.waitForFinished(15000) || curl.exitCode() != 0) return std::nullopt;
  return curl.readAllStandardOutput();
}

// GET /metrics from 127.0.0.1:APort on a socket of the calling thread, as a
// scraper does (one request a connection): the body when the answer was
// 200, else nothing. Any thread.
inline std::optional<QByteArray> Scrape(uint16_t APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{10, 0};  // a monitor that stops answering fails the scrape, not the test's run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(APort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[16384];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos || answer.compare(0, 12, "HTTP/1.1 200") != 0) return std::nullopt;
  return QByteArray::fromStdString(answer.substr(body + 4));
}

// The value of metric AName's sample whose labels include ALabels
// ("target=\"kept\""), in an exposition's text; nothing when it has none.
inline std::optional<double> Sample(const QByteArray& AText, const QString& AName, const QString& ALabels) {
  const QRegularExpression line(QStringLiteral("^%1\\{[^}]*%2[^}]*\\} (\\S+)$")
                                    .arg(QRegularExpression::escape(AName), QRegularExpression::escape(ALabels)),
                                QRegularExpression::MultilineOption);
  const QRegularExpressionMatch m = line.match(QString::fromUtf8(AText));
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const double value = m.captured(1).toDouble(&ok);
  return ok ? std::optional<double>(value) : std::nullopt;
}

}  // namespace monitortest

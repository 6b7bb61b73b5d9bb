// quenvar-netcheck, the program's one command. With arguments it is the
// command line, on Qt Core alone; without, it starts the window, a program of
// its own, so that a terminal or a script never loads the widget library.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "ProgramFiles.h"
#include "QuenvarBuild.h"

namespace {

bool HasDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;  // the user chose a platform; Qt reports its own errors
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

// Becomes the window program, run from the descriptor that was checked; only
// returns when that cannot be done, with the reason told.
int StartWindow(char** argv) {
  const std::string path = programfiles::CompanionPath(quenvarbuild::WindowName, quenvarbuild::InstalledWindow);
  std::string why;
  std::string remedy;
  const int window = programfiles::OpenSafely(path, why, &remedy);
  if (window >= 0) {
    ::fexecve(window, argv, environ);
    why = "无法启动 " + path + "（错误 " + std::to_string(errno) + "）";
    remedy = programfiles::IsInstalledProgram() ? "请以 root 重新安装软件包：sudo apt install --reinstall quenvar-netcheck"
                                                : "请在源代码文件夹中重新构建（make build）";
    ::close(window);
  }
  // The rule's own words say which file or folder, and what will work.
  TellUser(QStringLiteral("quenvar-netcheck：无法打开窗口：%1。\n%2。命令行无需窗口也能使用：quenvar-netcheck --help\n")
               .arg(QString::fromStdString(why), QString::fromStdString(remedy)));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (WantsCommandLine(argc, argv)) return RunCommandLine(argc, argv);
  if (!HasDisplay()) {
    TellUser(QStringLiteral("quenvar-netcheck：找不到显示器（DISPLAY 和 WAYLAND_DISPLAY 都未设置），无法打开窗口。\n"
                            "没有窗口时请使用命令行：\n"
                            "  quenvar-netcheck ping 主机     持续 Ping 一个主机，按 Ctrl-C 停止\n"
                            "  quenvar-netcheck survey        测试十个地区服务器的网络速度\n"
                            "  quenvar-netcheck --help        全部选项\n"
                            "要打开窗口，请在桌面会话中启动，或通过 ssh -X 登录，或在虚拟显示器下运行（xvfb-run quenvar-netcheck）。\n"));
    return 1;
  }
  return StartWindow(argv);
}

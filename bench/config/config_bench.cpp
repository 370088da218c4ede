// Benchmarks of the configuration program:
//  - StartToFirstShownWindow: a real queldar.exe process on the offscreen
//    platform, from its start until its window has been painted for the
//    first time (the program reports that on standard error when
//    LUMARKIN_BENCH_REPORT_SHOWN is set); the process is then ended. The
//    program runs from a copy beside its library in a temporary Windows
//    directory, where no launcher can be found for it to start.
//  - RefreshLog100k: RefreshLog of a 100,000-line log into the shown view.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <string>

#include "config/dialogs.h"
#include "config/main_form.h"

namespace {

class QuietDialogs : public lumarkin::config::Dialogs {
 public:
  Answer Confirm(QWidget*, const QString&) override { return Answer::No; }
  Answer ConfirmOrCancel(QWidget*, const QString&) override { return Answer::Closed; }
  bool AskPassword(QWidget*, const QString&, QString&) override { return false; }
  bool ChooseSaveFile(lumarkin::config::SaveFileDialog&, QString&) override { return false; }
  void ShowError(QWidget*, const QString&) override { ++errors; }
  void ShowWarning(QWidget*, const QString&) override { ++errors; }
  void Wait(QObject*, int, std::function<void()> done) override { done(); }
  int errors = 0;
};

// Starts queldar.exe with its standard error on a pipe and waits for the
// first line that reports a flush of the window; returns the seconds taken,
// or a negative value when the program ended without showing it.
double TimeToFirstFlush(const std::string& program) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LUMARKIN_BENCH_REPORT_SHOWN", "1", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  std::string seen;
  char chunk[4096];
  double seconds = -1;
  for (;;) {
    ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(got));
    if (seen.find("queldar: window shown") != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(pipeFds[0]);
  return seconds;
}

void StartToFirstShownWindow(benchmark::State& state) {
  QTemporaryDir windows;
  setenv("WINDIR", windows.path().toLocal8Bit().constData(), 1);
  for (const char* file : {"queldar.exe", "varnosk.dll"}) {
    if (!QFile::copy(QString(LUMARKIN_BIN_DIR) + "/" + file, windows.filePath(file))) {
      state.SkipWithError("cannot copy the program");
      return;
    }
  }
  QFile::setPermissions(windows.filePath("queldar.exe"),
                        QFile::permissions(windows.filePath("queldar.exe")) | QFile::ExeUser);
  const std::string program = windows.filePath("queldar.exe").toStdString();
  if (chdir(windows.path().toLocal8Bit().constData()) != 0) {
    state.SkipWithError("cannot enter the Windows directory");
    return;
  }
  for (auto _ : state) {
    double seconds = TimeToFirstFlush(program);
    if (seconds < 0) {
      state.SkipWithError("queldar.exe ended without showing its window");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(StartToFirstShownWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void RefreshLog100k(benchmark::State& state) {
  QTemporaryDir windows;
  setenv("WINDIR", windows.path().toLocal8Bit().constData(), 1);
  QFile log(windows.filePath("FILT.LOG"));
  if (!log.open(QIODevice::WriteOnly)) {
    state.SkipWithError("cannot write the log");
    return;
  }
  for (int i = 0; i < 100000; ++i)
    log.write(QByteArray("Host refused (level 2): host") + QByteArray::number(i) +
              ".casino.example.com in a request from the browser\r\n");
  log.close();

  QuietDialogs dialogs;
  lumarkin::config::TMainForm form(dialogs);
  form.findChild<QStackedWidget*>("Notebook1")->setCurrentIndex(7);
  form.show();
  QApplication::processEvents();
  for (auto _ : state) {
    form.RefreshLog();
    QApplication::processEvents();  // the view lays out and paints the new text
  }
  state.counters["lines"] = static_cast<double>(form.LogLines().size());
  if (dialogs.errors != 0) state.SkipWithError("the view refused a line");
}
BENCHMARK(RefreshLog100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Starting the program: one window per user and Windows directory, and the
// window's place on screens of several sizes and scales. Both run real
// processes: the program itself, and this test binary re-run as a child on a
// screen of its own (--report-placement).
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <cstdio>

#include "config/single_instance.h"
#include "fixture.h"

namespace lumarkin::config::test {

// The child's part: shows the window on the screen its environment sets up
// and prints the screen's free area, the window's frame and client area in
// logical pixels, and the device pixel ratio.
int ReportPlacement() {
  RecordingDialogs dialogs;
  TMainForm form(dialogs);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 2;
  const QRect available = form.screen()->availableGeometry();
  const QRect frame = form.frameGeometry();
  const QRect client = form.geometry();
  std::printf("available %d %d %d %d frame %d %d %d %d client %d %d %d %d ratio %g\n",
              available.x(), available.y(), available.width(), available.height(), frame.x(),
              frame.y(), frame.width(), frame.height(), client.x(), client.y(), client.width(),
              client.height(), form.devicePixelRatioF());
  return 0;
}

namespace {

QProcessEnvironment ProgramEnvironment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  // The program says on standard error when its window is first painted.
  environment.insert("LUMARKIN_BENCH_REPORT_SHOWN", "1");
  return environment;
}

// A run of the program, its standard error collected.
struct Program {
  QProcess process;
  QByteArray errors;

  void Start() {
    process.setProcessEnvironment(ProgramEnvironment());
    process.start(LUMARKIN_QUELDAR_EXE, QStringList());
  }
  bool ShowedAWindow() {
    errors += process.readAllStandardError();
    return errors.contains("queldar: window shown");
  }
  bool Ended() { return process.state() == QProcess::NotRunning; }
};

using SecondStart = FormTest;

// The window of this process stands for the first start's: a real second
// start of the program brings it forward, restored, and ends without a
// window of its own.
TEST_F(SecondStart, BringsTheOpenWindowForwardAndEnds) {
  SingleInstance first;
  ASSERT_TRUE(first.IsFirst());
  int asked = 0;
  ASSERT_TRUE(first.ServeShowRequests([&] {
    ++asked;
    form_->BringToFront();
  }));
  form_->showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return form_->isMinimized(); }));

  Program second;
  second.Start();
  ASSERT_TRUE(WaitUntil([&] { return second.Ended(); }, 20000));
  EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.process.exitCode(), 0);
  EXPECT_FALSE(second.ShowedAWindow());
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(form_->isMinimized());
  EXPECT_TRUE(form_->isVisible());
}

using Starts = WindowsDirectoryTest;

// Two real starts make one window. When the first one dies (kill -9, its
// socket file left behind), the lock goes with it and the next start opens
// a window of its own.
TEST_F(Starts, MakeOneWindowUntilTheFirstEnds) {
  Program first;
  first.Start();
  ASSERT_TRUE(WaitUntil([&] { return first.ShowedAWindow() || first.Ended(); }, 20000));
  ASSERT_FALSE(first.Ended()) << first.errors.toStdString();

  Program second;
  second.Start();
  ASSERT_TRUE(WaitUntil([&] { return second.Ended(); }, 20000));
  EXPECT_EQ(second.process.exitCode(), 0) << second.errors.toStdString();
  EXPECT_FALSE(second.ShowedAWindow());
  EXPECT_FALSE(first.Ended());

  ::kill(static_cast<pid_t>(first.process.processId()), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return first.Ended(); }));
  Program third;
  third.Start();
  EXPECT_TRUE(WaitUntil([&] { return third.ShowedAWindow() || third.Ended(); }, 20000));
  EXPECT_TRUE(third.ShowedAWindow()) << third.errors.toStdString();
  third.process.terminate();
  EXPECT_TRUE(WaitUntil([&] { return third.Ended(); }));
}

using WindowPlacement = WindowsDirectoryTest;

// On a screen of 96 pixels per inch where it fits, the window opens at its
// place and size; scaled twice on 1280x1024, or on a small screen, it lies
// wholly on the screen, at its size. Each case runs in a child with a
// screen of that size (the offscreen platform's configuration file) and
// scale (QT_SCALE_FACTOR).
TEST_F(WindowPlacement, TheWindowLiesOnTheScreen) {
  struct Case {
    const char* name;
    int width;
    int height;
    const char* scale;
    bool atHome;
  } cases[] = {
      {"1920x1080 at 96 dpi", 1920, 1080, "1", true},
      {"1280x1024 scaled twice", 1280, 1024, "2", false},
      {"800x600 at 96 dpi", 800, 600, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString config = WindowsFile(QString("screen-%1.json").arg(c.width));
    QJsonObject screen{{"name", "Screen"},
                       {"x", 0},
                       {"y", 0},
                       {"width", c.width},
                       {"height", c.height},
                       {"logicalDpi", 96},
                       {"logicalBaseDpi", 96},
                       {"dpr", 1}};
    WriteFileBytes(config, QJsonDocument(QJsonObject{{"screens", QJsonArray{screen}}}).toJson());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    environment.insert("QT_SCALE_FACTOR", c.scale);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"--report-placement"});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QString report = QString::fromUtf8(child.readAllStandardOutput());
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression(R"(available (-?\d+) (-?\d+) (\d+) (\d+) frame (-?\d+) (-?\d+) (\d+) )"
                           R"((\d+) client (-?\d+) (-?\d+) (\d+) (\d+) ratio ([\d.]+))")
            .match(report);
    ASSERT_TRUE(m.hasMatch()) << report.toStdString();
    auto rect = [&m](int first) {
      return QRect(m.captured(first).toInt(), m.captured(first + 1).toInt(),
                   m.captured(first + 2).toInt(), m.captured(first + 3).toInt());
    };
    const QRect available = rect(1);
    const QRect frame = rect(5);
    const QRect client = rect(9);
    EXPECT_EQ(available.size(), QSize(c.width, c.height) / m.captured(13).toDouble());
    EXPECT_EQ(m.captured(13), c.scale);
    EXPECT_TRUE(available.contains(frame)) << report.toStdString();
    EXPECT_EQ(client.size(), QSize(539, 379));
    EXPECT_EQ(frame.topLeft() == QPoint(395, 304), c.atHome) << report.toStdString();
  }
}

}  // namespace
}  // namespace lumarkin::config::test

// queldar.exe: the supervisor's configuration program.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <cstdio>
#include <cstdlib>

#include "config/dialogs.h"
#include "config/filter_status.h"
#include "config/main_form.h"
#include "config/queldar_icon.xpm"
#include "config/single_instance.h"
#include "platform/kernel.h"
#include "platform/toolhelp.h"
#include "platform/unfiltered.h"

namespace {

// How long a second start waits for the first one's window to come forward.
constexpr int kShowTimeoutMs = 10'000;

// For the start-up benchmark only: when LUMARKIN_BENCH_REPORT_SHOWN is set,
// the program writes one line to standard error once its window has been
// painted for the first time.
class FirstPaintReporter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      std::fputs("queldar: window shown\n", stderr);
      std::fflush(stderr);
      watched->removeEventFilter(this);
    }
    return false;
  }
};

}  // namespace

LUMARKIN_UNFILTERED_PROGRAM();

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName("queldar");
  app.setWindowIcon(QIcon(QPixmap(queldar_xpm)));

  // A second start brings the open window forward instead of opening
  // another; like every start it starts the launcher first (but for the
  // service's folder, which has the service's).
  lumarkin::config::SingleInstance instance;
  if (!instance.IsFirst()) {
    if (!lumarkin::config::OpensServiceFolder()) WinExec("timbrelo.exe", SW_SHOW);
    if (!instance.AskFirstToShow(kShowTimeoutMs)) {
      std::fputs("queldar: the configuration window is open already but did not come forward\n",
                 stderr);
      return 1;
    }
    if (!instance.IsFirst()) return 0;
  }
  RegisterModule("QUELDAR");

  lumarkin::config::QtDialogs dialogs;
  QPointer<lumarkin::config::TMainForm> form = new lumarkin::config::TMainForm(dialogs);
  if (!form->Ready()) {
    delete form;
    return 1;
  }
  instance.ServeShowRequests([&form] {
    if (!form.isNull()) form->BringToFront();
  });
  if (std::getenv("LUMARKIN_BENCH_REPORT_SHOWN") != nullptr)
    form->installEventFilter(new FirstPaintReporter(form));
  form->show();
  int result = app.exec();
  delete form;  // still there only when the loop ended without closing it
  return result;
}

// queldar.exe: the supervisor's configuration program.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <cstdio>
#include <cstdlib>

#include "config/dialogs.h"
#include "config/main_form.h"
#include "config/queldar_icon.xpm"
#include "platform/toolhelp.h"
#include "platform/unfiltered.h"

namespace {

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
  RegisterModule("QUELDAR");
  QApplication app(argc, argv);
  app.setApplicationName("queldar");
  app.setWindowIcon(QIcon(QPixmap(queldar_xpm)));

  lumarkin::config::QtDialogs dialogs;
  QPointer<lumarkin::config::TMainForm> form = new lumarkin::config::TMainForm(dialogs);
  if (!form->Ready()) {
    delete form;
    return 1;
  }
  if (std::getenv("LUMARKIN_BENCH_REPORT_SHOWN") != nullptr)
    form->installEventFilter(new FirstPaintReporter(form));
  form->show();
  int result = app.exec();
  delete form;  // still there only when the loop ended without closing it
  return result;
}

// queldar.exe: the supervisor's configuration program.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QPointer>

#include "config/dialogs.h"
#include "config/main_form.h"
#include "platform/toolhelp.h"

#include "config/queldar_icon.xpm"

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
  form->show();
  int result = app.exec();
  delete form;  // still there only when the loop ended without closing it
  return result;
}

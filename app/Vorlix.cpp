// The program: Qt's application object, the Qt host of the converter, the
// media libraries and the main window.
#include <QApplication>

#include "app/CMain.h"
#include "app/qt_host.h"
#include "media/avlib.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vorlix");
  TQtHost host;
  SetHost(&host);
  int rc = 1;
  try {
    LoadLibs();
    TFormMain window;
    window.show();
    rc = QApplication::exec();
  } catch (const std::exception&) {
    // The loader has shown its message already.
  }
  UnloadLibs();
  SetHost(nullptr);
  return rc;
}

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
  const int rc = RunApplication();
  UnloadLibs();
  SetHost(nullptr);
  return rc;
}

/*
 * Implements the host on Qt. The thread that owns the application object counts as the main
 * thread, and so does any thread when no application exists. Work from other threads runs on that
 * thread while the caller blocks. An exception thrown there is caught and rethrown in the caller.
 */
#include "app/qt_host.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>

#include <exception>

bool TQtHost::IsMainThread() const {
  QCoreApplication* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

void TQtHost::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  std::exception_ptr error;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&] {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (error) std::rethrow_exception(error);
}

void TQtHost::ProcessMessages() { QCoreApplication::processEvents(); }

void TQtHost::ShowMessage(const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), QString::fromStdString(text),
                  QMessageBox::Ok);
  box.exec();
}

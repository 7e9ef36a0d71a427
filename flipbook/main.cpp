// flipbook: plays the image files named on the command line as a movie.
#include "mainwindow.h"

#include <QApplication>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace {

// Statuses of the program: a run that ends without its window.
constexpr int kFailure = 255;

QtMessageHandler qtHandler = nullptr;

// While the application starts, a fatal message is Qt finding no platform
// it can open a window on (no display to connect to, or a plug-in that
// cannot load): said plainly and ended with the program's failure status
// instead of Qt's abort. Qt's other messages keep their way.
void startupMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
  if (type != QtFatalMsg) {
    qtHandler(type, context, text);
    return;
  }
  std::fprintf(stderr,
               "flipbook: cannot open a window: no display could be used (set DISPLAY or "
               "WAYLAND_DISPLAY, or choose a Qt platform with -platform)\n");
  std::fflush(stderr);
  std::_Exit(kFailure);
}

} // namespace

int main(int argc, char **argv) {
  if (argc <= 1) {
    qWarning("flipbook <image file> <image file> ...\n");
    return kFailure;
  }
  qtHandler = qInstallMessageHandler(startupMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(qtHandler);
  MainWindow window;
  window.show();
  // Qt has taken its own options out of argc/argv by now.
  if (window.LoadFromArguments(argc, argv) == 0)
    return kFailure; // the window is closed; no event loop would ever end
  return app.exec();
}

// flipbook: plays the image files named on the command line as a movie.
#include "mainwindow.h"

#include <QApplication>
#include <QtGlobal>

int main(int argc, char **argv) {
  if (argc <= 1) {
    qWarning("flipbook <image file> <image file> ...\n");
    return 255;
  }
  QApplication app(argc, argv);
  MainWindow window;
  window.show();
  // Qt has taken its own options out of argc/argv by now.
  if (window.LoadFromArguments(argc, argv) == 0)
    return 255; // the window is closed; no event loop would ever end
  return app.exec();
}

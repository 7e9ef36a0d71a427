/*
 * Wires the frame slider, the scale button and the keyboard to the render widget, which owns the
 * current index. A slider move or an arrow key asks the widget for an image; the widget's signal
 * then comes back to set the title and the slider. The connections must exist before
 * LoadFromArguments, because the first image is announced through that signal.
 */
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QAction>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QSettings>
#include <QSignalBlocker>
#include <QStringList>

namespace {
const char *const kGeometryKey = "MainWindow/Geometry";
}

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui_MainWindow) {
  ui->setupUi(this);
  ui->mainToolBar->hide();

  QAction *quit = new QAction(this);
  quit->setShortcut(QKeySequence("Ctrl+Q"));
  connect(quit, SIGNAL(triggered()), this, SLOT(close()));
  addAction(quit);

  // With nothing saved yet the byte array is empty and the window keeps its geometry.
  restoreGeometry(QSettings().value(kGeometryKey).toByteArray());

  connect(ui->widgetRender, SIGNAL(CurrentImageChanged(QImage, int)), this,
          SLOT(OnCurrentImageChanged(QImage, int)));
  connect(ui->sliderFrame, SIGNAL(valueChanged(int)), ui->widgetRender,
          SLOT(SetCurrentImageIndex(int)));
  // The button is shown checked, as the widget starts scaling; let it switch.
  connect(ui->toolButtonQuit_2, SIGNAL(toggled(bool)), ui->widgetRender, SLOT(SetAutoResize(bool)));
}

MainWindow::~MainWindow() {
  QSettings().setValue(kGeometryKey, saveGeometry());
  delete ui;
}

int MainWindow::LoadFromArguments(int argc, char **argv) {
  QStringList names;
  for (int i = 1; i < argc; i++)
    names << QString::fromLocal8Bit(argv[i]);
  const int n = ui->widgetRender->LoadImageList(names);
  if (n == 0) {
    QMessageBox::warning(this, tr("Error Loading"), tr("No image file was loaded successfully."));
    close();
  }
  // For n = 0 the range (0, -1) collapses to the single value 0.
  ui->sliderFrame->setRange(0, n - 1);
  return n;
}

void MainWindow::OnCurrentImageChanged(const QImage &image, int nIndex) {
  setWindowTitle(image.text("FileName") + " - flipbook");
  // Unblocked, setValue would emit valueChanged and make the widget paint the same image again.
  const QSignalBlocker blocker(ui->sliderFrame);
  ui->sliderFrame->setValue(nIndex);
}

void MainWindow::keyPressEvent(QKeyEvent *event) {
  switch (event->key()) {
  case Qt::Key_Escape:
    close();
    break;
  case Qt::Key_Left:
    ui->widgetRender->OnBack();
    break;
  case Qt::Key_Right:
    ui->widgetRender->OnForward();
    break;
  default:
    break;
  }
}

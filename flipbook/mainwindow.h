#ifndef FLIPBOOK_MAINWINDOW_H
#define FLIPBOOK_MAINWINDOW_H

#include <QImage>
#include <QMainWindow>

class QKeyEvent;
class Ui_MainWindow;

// The viewer window: a control bar, the render widget and a frame slider.
// Its geometry is kept under "MainWindow/Geometry" in the application's
// settings store, restored on construction and saved on destruction.
class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  explicit MainWindow(QWidget *parent = nullptr);
  ~MainWindow() override;

  // Loads argv[1] .. argv[argc-1] as images and sets the frame slider's
  // range to them. When none can be read, shows the "Error Loading" box and
  // closes the window. Returns the number of images loaded.
  int LoadFromArguments(int argc, char **argv);

public slots:
  // Puts the image's file name in the title and the index on the frame
  // slider, without the slider calling back into the render widget.
  void OnCurrentImageChanged(const QImage &image, int nIndex);

protected:
  void keyPressEvent(QKeyEvent *event) override;

private:
  Ui_MainWindow *ui;
};

#endif

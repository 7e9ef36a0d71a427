#ifndef FLIPBOOK_RENDERWIDGET_H
#define FLIPBOOK_RENDERWIDGET_H

#include <QImage>
#include <QList>
#include <QStringList>
#include <QTimer>
#include <QWidget>

// Drawing area of the movie viewer: holds the loaded images, shows one of
// them and steps through them on a timer (loop or swing) or by hand.
class RenderWidget : public QWidget {
  Q_OBJECT
public:
  explicit RenderWidget(QWidget *parent = nullptr);
  ~RenderWidget() override;

  // Reads every named file as an image, skipping (with a warning) those Qt
  // cannot read; shows image 0 when any was loaded. Returns the number of
  // images held afterwards (0 when none could be read).
  int LoadImageList(const QStringList &names);

  // Read-only views of the state, for the window and for tests.
  int GetCurrentImageIndex() const { return m_nCurrentImageIndex; }
  int GetImageCount() const { return m_listImages.size(); }
  int GetInterval() const { return m_nInterval; }
  int GetTimerInterval() const { return m_timer.interval(); }
  bool IsPlaying() const { return m_timer.isActive(); }
  bool IsSwing() const { return m_bSwing; }
  bool IsAutoResize() const { return m_bAutoResize; }

signals:
  // Emitted on every change of the shown image.
  void CurrentImageChanged(const QImage &image, int nIndex);
  void ErrorMessage(const QString &msg);

public slots:
  // Plays forward from image 0, wrapping from the last image to the first.
  void OnLoop();
  // Plays from image 0 back and forth between the two end images.
  void OnSwing();
  // Stops playing; the current image stays.
  void OnStop();
  // Shows the previous image (the last one before image 0).
  void OnBack();
  // Shows the next image (image 0 after the last one).
  void OnForward();
  // Sets the play interval from a speed of 0 (slow) to 100 (fast).
  void SetSpeed(int v);
  // Draws the image scaled to the widget and centred, or unscaled at the corner.
  void SetAutoResize(bool bAuto);
  // One play step in the current mode.
  void OnTimer();
  // Shows the image at nIndex at once; an index outside the list is ignored.
  void SetCurrentImageIndex(int nIndex);

protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  QTimer m_timer;
  bool m_bAutoResize = true;
  int m_nCurrentImageIndex = -1;
  QList<QImage> m_listImages;
  QList<QImage> m_listScaledImages; // null entry: not scaled for this size yet
  bool m_bSwing = false;
  int m_nInterval = 40;
  int m_nMouseDownPos = 0;
  bool m_bMouseDown = false;
};

#endif

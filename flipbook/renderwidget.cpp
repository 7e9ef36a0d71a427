/*
 * Holds the loaded images and paints one at a time on black. Timer ticks, back and forward steps,
 * slider moves and mouse drags all go through SetCurrentImageIndex, which stores the index, paints
 * and emits CurrentImageChanged. A second list, parallel to the images, keeps scaled copies that
 * paintEvent fills on first use and resizeEvent discards. Loop and swing share one timer, and
 * m_bSwing tells OnTimer how to step.
 */
#include "renderwidget.h"

#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QtGlobal>

#include <cmath>

namespace {

// Vertical pointer position in whole pixels, halves rounded upward.
int RoundedY(const QMouseEvent *event) {
  // For example 2.5 gives 3 and -2.5 gives -2.
  return static_cast<int>(std::floor(event->localPos().y() + 0.5));
}

} // namespace

RenderWidget::RenderWidget(QWidget *parent) : QWidget(parent) {
  connect(&m_timer, SIGNAL(timeout()), this, SLOT(OnTimer()));
}

RenderWidget::~RenderWidget() = default;

int RenderWidget::LoadImageList(const QStringList &names) {
  for (const QString &name : names) {
    QImage image(name);
    if (image.isNull()) {
      qWarning("%s can not be loaded as image file", name.toLocal8Bit().constData());
      continue;
    }
    const QFileInfo info(name);
    image.setText("FileName", info.fileName());
    image.setText("FullPath", info.absoluteFilePath());
    m_listImages << image;
    // A null placeholder keeps both lists the same length, as paintEvent uses one index for both.
    m_listScaledImages << QImage();
  }
  if (m_listImages.isEmpty())
    return 0;
  SetCurrentImageIndex(0);
  qWarning("Loaded %d image files", m_listImages.size());
  return m_listImages.size();
}

void RenderWidget::SetCurrentImageIndex(int nIndex) {
  // The frame slider keeps a default range until images are loaded, so an
  // index from outside may not name an image.
  if (nIndex < 0 || nIndex >= m_listImages.size())
    return;
  m_nCurrentImageIndex = nIndex;
  // Unlike update(), repaint() draws before it returns, so a drag across several images shows each
  // one.
  repaint();
  emit CurrentImageChanged(m_listImages[nIndex], nIndex);
}

void RenderWidget::OnLoop() {
  m_bSwing = false;
  m_timer.start(m_nInterval);
  SetCurrentImageIndex(0);
}

void RenderWidget::OnSwing() {
  m_bSwing = true;
  SetCurrentImageIndex(0);
  m_timer.start(m_nInterval);
}

void RenderWidget::OnStop() { m_timer.stop(); }

void RenderWidget::OnBack() {
  const int n = m_listImages.size();
  if (n == 0)
    return;
  SetCurrentImageIndex(m_nCurrentImageIndex > 0 ? m_nCurrentImageIndex - 1 : n - 1);
}

void RenderWidget::OnForward() {
  const int n = m_listImages.size();
  if (n == 0)
    return;
  SetCurrentImageIndex(m_nCurrentImageIndex + 1 < n ? m_nCurrentImageIndex + 1 : 0);
}

void RenderWidget::SetSpeed(int v) {
  // The slider gives 0..100; outside that the interval could reach zero and
  // the timer would spin.
  v = qBound(0, v, 100);
  // Milliseconds, from 100 at speed 0 down to 1 at speed 100. Speeds 50 and 51 both give 50 (100 -
  // 50 and 101 - 51).
  m_nInterval = 100 - v >= 50 ? 100 - v : 101 - v;
  m_timer.setInterval(m_nInterval);
}

void RenderWidget::SetAutoResize(bool bAuto) {
  m_bAutoResize = bAuto;
  update();
}

void RenderWidget::OnTimer() {
  // One direction for every viewer in the process, kept across mode changes.
  static bool bBackward = false;
  const int n = m_listImages.size();
  if (n == 0)
    return;
  if (!m_bSwing) {
    OnForward();
    return;
  }
  // Swing needs two images to turn at; with one it stays where it is.
  if (n < 2)
    return;
  int next;
  if (!bBackward) {
    next = m_nCurrentImageIndex + 1;
    // Three images play as 0, 1, 2, 1, 0, 1: at an end the step goes straight to the neighbour, so
    // the end image is not held for two ticks.
    if (next >= n) {
      bBackward = true;
      next = n - 2;
    }
  } else {
    next = m_nCurrentImageIndex - 1;
    // Also covers a swing started at image 0 with bBackward still set: -1 becomes 1.
    if (next < 0) {
      bBackward = false;
      next = 1;
    }
  }
  SetCurrentImageIndex(next);
}

void RenderWidget::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  const int w = width(), h = height();
  painter.fillRect(0, 0, w, h, Qt::black);
  if (m_nCurrentImageIndex < 0 || m_nCurrentImageIndex >= m_listImages.size())
    return;
  if (!m_bAutoResize) {
    painter.drawImage(0, 0, m_listImages[m_nCurrentImageIndex]);
    return;
  }
  // Taken by reference so that the scaled copy stays in the list for later paints. A 200x100 image
  // in a 400x400 widget becomes 400x200, drawn at (0, 100).
  QImage &scaled = m_listScaledImages[m_nCurrentImageIndex];
  if (scaled.isNull())
    scaled = m_listImages[m_nCurrentImageIndex].scaled(w, h, Qt::KeepAspectRatio,
                                                       Qt::SmoothTransformation);
  painter.drawImage((w - scaled.width()) / 2, (h - scaled.height()) / 2, scaled);
}

void RenderWidget::resizeEvent(QResizeEvent *) {
  m_listScaledImages.clear();
  for (int i = 0; i < m_listImages.size(); i++)
    m_listScaledImages << QImage();
}

void RenderWidget::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton)
    return;
  m_bMouseDown = true;
  m_nMouseDownPos = RoundedY(event);
}

void RenderWidget::mouseMoveEvent(QMouseEvent *event) {
  if (!m_bMouseDown)
    return;
  const int y = RoundedY(event);
  const int d = y - m_nMouseDownPos;
  // One image per pixel moved since the last handled position: downward steps forward, upward
  // steps back.
  for (int i = 0; i < d; i++)
    OnForward();
  for (int i = 0; i < -d; i++)
    OnBack();
  if (d != 0)
    m_nMouseDownPos = y;
}

void RenderWidget::mouseReleaseEvent(QMouseEvent *) { m_bMouseDown = false; }

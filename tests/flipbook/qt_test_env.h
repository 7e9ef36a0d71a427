#ifndef FLIPBOOK_TEST_QT_TEST_ENV_H
#define FLIPBOOK_TEST_QT_TEST_ENV_H

// Linking qt_test_env.cpp gives the test program one QApplication on the
// offscreen platform for the whole run.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <ostream>

// Collects Qt's warning channel while it lives, instead of printing it.
class MessageCapture {
public:
  MessageCapture();
  ~MessageCapture();
  MessageCapture(const MessageCapture &) = delete;
  MessageCapture &operator=(const MessageCapture &) = delete;
  // Warnings seen so far, in order.
  QStringList Warnings() const;

private:
  QtMessageHandler m_previous;
};

// Readable failure messages for Qt's texts and sizes.
void PrintTo(const QString &s, std::ostream *os);
void PrintTo(const QStringList &list, std::ostream *os);
void PrintTo(const QSize &size, std::ostream *os);
void PrintTo(const QRect &rect, std::ostream *os);

// Writes a w x h image of one colour as PNG; false when it cannot be written.
bool WriteSolidPng(const QString &path, int w, int h, const QColor &colour);

// Smallest rectangle holding every pixel that is not black.
QRect NonBlackBounds(const QImage &image);

#endif

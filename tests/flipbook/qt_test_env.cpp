/*
 * Registers a googletest environment that creates the one QApplication before the tests run and
 * deletes it afterwards, and supplies the helpers the Qt tests share. Qt's message handler appends
 * warnings to a single file-wide list, which MessageCapture empties when it starts and copies out
 * on request. Because the list is shared, a capture begun inside another would wipe what the outer
 * one had collected.
 */
#include "qt_test_env.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace {

QStringList g_warnings;

void CollectMessage(QtMsgType type, const QMessageLogContext &, const QString &msg) {
  // The offscreen platform's notes are not the viewer's messages.
  if (type == QtWarningMsg && !msg.startsWith("This plugin does not support"))
    g_warnings << msg;
}

class QtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // Must come before the constructor below, which picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    m_app = new QApplication(m_argc, m_argv);
  }
  void TearDown() override {
    delete m_app;
    m_app = nullptr;
  }

private:
  // QApplication keeps using argc and argv, so they are members that outlive it, not locals of
  // SetUp.
  int m_argc = 1;
  char m_name[16] = "flipbook_test";
  char *m_argv[2] = {m_name, nullptr};
  QApplication *m_app = nullptr;
};

::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

MessageCapture::MessageCapture() {
  g_warnings.clear();
  m_previous = qInstallMessageHandler(CollectMessage);
}

MessageCapture::~MessageCapture() { qInstallMessageHandler(m_previous); }

QStringList MessageCapture::Warnings() const { return g_warnings; }

bool WriteSolidPng(const QString &path, int w, int h, const QColor &colour) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image.save(path, "PNG");
}

QRect NonBlackBounds(const QImage &image) {
  // Starts null; uniting with a null rectangle gives the other one, so an all-black image returns
  // null.
  QRect bounds;
  for (int y = 0; y < image.height(); y++)
    for (int x = 0; x < image.width(); x++)
      if ((image.pixel(x, y) & 0xffffff) != 0)
        bounds |= QRect(x, y, 1, 1);
  return bounds;
}

void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

void PrintTo(const QStringList &list, std::ostream *os) {
  *os << '{';
  for (int i = 0; i < list.size(); i++) {
    *os << (i ? ", " : " ");
    PrintTo(list[i], os);
  }
  *os << " }";
}

void PrintTo(const QSize &size, std::ostream *os) { *os << size.width() << 'x' << size.height(); }

void PrintTo(const QRect &rect, std::ostream *os) {
  *os << rect.width() << 'x' << rect.height() << '+' << rect.x() << '+' << rect.y();
}

#include <gtest/gtest.h>

#include "child_process.h"

#include <QColor>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace {

const std::string kFlipbook = KQ_TEST_BIN_DIR "/flipbook";

} // namespace

TEST(flipbook, UsageWithoutImages) {
  const ChildResult r = ChildRun({kFlipbook}, 30000);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "flipbook <image file> <image file> ...\n\n");
  EXPECT_EQ(r.out, "");
}

// Without a display Qt finds no platform to open the window on: a clear
// message and the program's failure status, not Qt's abort. The
// environment is cleared of every display through env(1), with Qt left to
// choose its platform and with X named.
TEST(flipbook, WithoutADisplayEndsWithAMessage) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  const QString frame = dir.filePath("red.png");
  ASSERT_TRUE(image.save(frame, "PNG"));
  for (const char *platform : {"", "xcb"}) {
    SCOPED_TRACE(platform);
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    if (*platform)
      argv.push_back(std::string("QT_QPA_PLATFORM=") + platform);
    argv.insert(argv.end(), {kFlipbook, frame.toStdString()});
    const ChildResult r = ChildRun(argv, 30000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("flipbook: cannot open a window: no display could be used"), std::string::npos)
        << r.err;
  }
}

// The built program in a real X server: the shown frame's pixels, stepping by
// key and by dragging, closing, the stored geometry on the next start, and
// the error box when nothing can be loaded.
TEST(flipbook, PlaysFramesInRealWindow) {
  for (const char *tool : {"xvfb-run", "xdotool", "import"})
    if (ChildFindProgram(tool).empty())
      GTEST_SKIP() << tool << " is not installed";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const struct {
    const char *name;
    QColor colour;
  } frames[] = {{"red.png", Qt::red}, {"green.png", Qt::green}, {"blue.png", Qt::blue}};
  for (const auto &f : frames) {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(f.colour);
    ASSERT_TRUE(image.save(dir.filePath(f.name), "PNG"));
  }
  QFile notes(dir.filePath("notes.txt"));
  ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
  notes.write("not an image\n");
  notes.close();

  ChildResult r;
  // Another X server starting at the same moment can take the display
  // xvfb-run picked; that is worth another try, nothing else is. -noreset:
  // between two flipbook runs no client may be connected, and a resetting
  // server refuses the next one.
  for (int attempt = 0; attempt < 3; attempt++) {
    r = ChildRun({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset", FLIPBOOK_SCREEN_DRIVER,
                  kFlipbook, dir.path().toStdString()},
                 180000);
    if (r.err.find("Xvfb failed to start") == std::string::npos)
      break;
  }
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;

  // The window's geometry went to the settings store of the first start.
  QByteArray stored;
  QDirIterator it(dir.filePath("config"), {"*.conf"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext())
    stored = QSettings(it.next(), QSettings::IniFormat).value("MainWindow/Geometry").toByteArray();
  EXPECT_FALSE(stored.isEmpty());
}

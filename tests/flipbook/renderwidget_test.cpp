/*
 * Drives RenderWidget through its public methods, synthetic mouse events and grabbed pictures, on
 * small PNG files written to a temporary directory that each test gets afresh. The fixture's
 * Record appends every emitted index to m_shown, so tests compare the whole sequence of images
 * shown and not just the last one. Play is mostly stepped by calling OnTimer directly, which keeps
 * the tests independent of real time; one test waits for the real timer. Tests that load images
 * hold a MessageCapture, since loading reports through Qt's warning channel.
 */
#include <gtest/gtest.h>

#include "qt_test_env.h"
#include "renderwidget.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <vector>

namespace {

// Frame(i) indexes this array, so i must stay below 5. None of the colours is black, which lets
// NonBlackBounds find a drawn frame.
const QColor kColours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan};

class RenderWidgetTest : public ::testing::Test {
protected:
  // A fatal failure here makes googletest skip the test body, so no test runs without its
  // directory.
  void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

  // Writes frame i as a 64 x 48 PNG of its own colour and returns its path.
  QString Frame(int i) {
    const QString path = m_dir.filePath(QString("frame%1.png").arg(i));
    // Tests ask for the same frame repeatedly, as the case tables do; only the first request
    // writes the file.
    if (!QFile::exists(path)) {
      EXPECT_TRUE(WriteSolidPng(path, 64, 48, kColours[i]));
    }
    return path;
  }
  QStringList Frames(int n) {
    QStringList names;
    for (int i = 0; i < n; i++)
      names << Frame(i);
    return names;
  }
  QString TextFile(const QString &name, const QByteArray &bytes) {
    const QString path = m_dir.filePath(name);
    // The destructor flushes and closes the file on return, before a caller can use the path.
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  // Records the index of every CurrentImageChanged of w.
  void Record(RenderWidget &w) {
    // The lambda captures the fixture, which must therefore outlive w; widgets local to a test
    // body do not outlast it. Signals emitted before this call are missed, and tests rely on that
    // to leave out their setup steps.
    QObject::connect(&w, &RenderWidget::CurrentImageChanged,
                     [this](const QImage &, int i) { m_shown.push_back(i); });
  }

  QTemporaryDir m_dir;
  std::vector<int> m_shown;
};

// Sends a mouse event at vertical position y (fractions allowed).
void SendMouse(QWidget &w, QEvent::Type type, double y, Qt::MouseButton button) {
  // A mouse event carries the buttons held after it: a press includes its own button and a release
  // here leaves none. A move always claims the left button, so the widget cannot tell from the
  // event alone that no left press came before.
  Qt::MouseButtons held = button;
  if (type == QEvent::MouseButtonRelease)
    held = Qt::NoButton;
  else if (type == QEvent::MouseMove)
    held = Qt::LeftButton;
  QMouseEvent event(type, QPointF(20.0, y), button, held, Qt::NoModifier);
  // Delivery is synchronous, so the widget has handled the event when this returns.
  QApplication::sendEvent(&w, &event);
}

} // namespace

TEST_F(RenderWidgetTest, LoadsImagesAndSkipsOthers) {
  QFile whole(Frame(4));
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  const QByteArray truncatedPng = whole.readAll().left(60); // header, part of the data
  const struct {
    const char *what;
    QStringList names;
    int count;
    QStringList badNames; // warned about, in order
  } cases[] = {
      {"one text file",
       {TextFile("notes.txt", "not an image\n")},
       0,
       {m_dir.filePath("notes.txt")}},
      {"image, text, image",
       {Frame(0), TextFile("b.txt", "x"), Frame(1)},
       2,
       {m_dir.filePath("b.txt")}},
      {"missing file and truncated PNG",
       {m_dir.filePath("absent.png"), TextFile("cut.png", truncatedPng), Frame(2)},
       1,
       {m_dir.filePath("absent.png"), m_dir.filePath("cut.png")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RenderWidget w;
    Record(w);
    // The fixture is shared by all cases of the table, so the previous case's indices must go.
    m_shown.clear();
    MessageCapture capture;
    EXPECT_EQ(w.LoadImageList(c.names), c.count);
    EXPECT_EQ(w.GetImageCount(), c.count);
    // One line per bad file comes first, then the summary, which is left out when nothing loaded.
    // The second case expects the line for b.txt followed by "Loaded 2 image files".
    QStringList expected;
    for (const QString &bad : c.badNames)
      expected << bad + " can not be loaded as image file";
    if (c.count > 0)
      expected << QString("Loaded %1 image files").arg(c.count);
    EXPECT_EQ(capture.Warnings(), expected);
    // A successful load shows image 0 and emits exactly once, however many files were read; a load
    // without images emits nothing and leaves the index at -1.
    EXPECT_EQ(w.GetCurrentImageIndex(), c.count > 0 ? 0 : -1);
    EXPECT_EQ(m_shown, c.count > 0 ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_FALSE(w.IsPlaying());
  }
}

TEST_F(RenderWidgetTest, ImagesKeepOrderAndNames) {
  const QStringList names = {Frame(2), Frame(0), Frame(1)};
  // A name relative to the working directory still gets an absolute FullPath.
  const QString saved = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
  RenderWidget w;
  std::vector<QImage> images;
  QObject::connect(&w, &RenderWidget::CurrentImageChanged,
                   [&](const QImage &image, int) { images.push_back(image); });
  MessageCapture capture;
  ASSERT_EQ(w.LoadImageList({"frame2.png", names[1], names[2]}), 3);
  // Loading already emitted the first image, so two steps bring the other two and images ends with
  // three entries.
  w.OnForward();
  w.OnForward();
  // The working directory belongs to the whole process, so it is put back before the remaining
  // checks.
  QDir::setCurrent(saved);
  ASSERT_EQ(images.size(), 3u);
  // Positions in kColours, matching the order of names: frame 2 was loaded first.
  const int colour[] = {2, 0, 1};
  const char *file[] = {"frame2.png", "frame0.png", "frame1.png"};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(images[i].pixelColor(5, 5), kColours[colour[i]]);
    EXPECT_EQ(images[i].text("FileName"), file[i]);
    EXPECT_EQ(images[i].text("FullPath"), names[i]);
  }
}

TEST_F(RenderWidgetTest, PlayModesStepInOrder) {
  const struct {
    const char *what;
    int count;
    bool swing;
    // Starting play emits image 0 by itself, so a case shows ticks + 1 indices. The exception is
    // the swing of one image, which emits once and then ignores its ticks. A swing shows each end
    // once per turn: four images give 0 1 2 3 2 1 0, not 3 3 or 0 0.
    int ticks;
    std::vector<int> shown; // from the start of play
  } cases[] = {
      {"loop of three", 3, false, 6, {0, 1, 2, 0, 1, 2, 0}},
      {"loop of one", 1, false, 2, {0, 0, 0}},
      {"swing of four", 4, true, 10, {0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 2}},
      {"swing of two", 2, true, 5, {0, 1, 0, 1, 0, 1}},
      {"swing of five, again", 5, true, 9, {0, 1, 2, 3, 4, 3, 2, 1, 0, 1}},
      {"swing of one stays", 1, true, 3, {0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RenderWidget w;
    MessageCapture capture;
    ASSERT_EQ(w.LoadImageList(Frames(c.count)), c.count);
    w.OnForward(); // play restarts from image 0 whatever is shown
    // Connected only after the load and the step, so the first recorded index comes from the start
    // of play.
    Record(w);
    m_shown.clear();
    if (c.swing)
      w.OnSwing();
    else
      w.OnLoop();
    EXPECT_TRUE(w.IsPlaying());
    EXPECT_EQ(w.IsSwing(), c.swing);
    EXPECT_EQ(w.GetTimerInterval(), 40);
    // The event loop does not run here, so the started timer cannot add ticks to those counted.
    for (int t = 0; t < c.ticks; t++)
      w.OnTimer();
    EXPECT_EQ(m_shown, c.shown);
    w.OnStop();
    EXPECT_FALSE(w.IsPlaying());
    EXPECT_EQ(w.GetCurrentImageIndex(), c.shown.back());
  }
}

TEST_F(RenderWidgetTest, SwingTurnsAfterHandSteps) {
  RenderWidget w;
  MessageCapture capture;
  ASSERT_EQ(w.LoadImageList(Frames(4)), 4);
  w.OnSwing();
  w.OnTimer(); // 1, forward
  // The direction is still forward at the last image. The next tick would reach 4, so it turns and
  // shows 2, then 1. OnBack shows 0, where a backward tick would reach -1, so the swing turns
  // again and shows 1, then 2.
  w.SetCurrentImageIndex(3);
  Record(w);
  w.OnTimer(); // past the end: turns back
  w.OnTimer();
  w.OnBack(); // stepping by hand keeps the play state
  EXPECT_TRUE(w.IsPlaying());
  w.OnTimer(); // below 0: turns forward
  w.OnTimer();
  EXPECT_EQ(m_shown, (std::vector<int>{2, 1, 0, 1, 2}));
  // Loop from a backward swing still plays forward.
  m_shown.clear();
  w.OnLoop();
  w.OnTimer();
  w.OnTimer();
  EXPECT_EQ(m_shown, (std::vector<int>{0, 1, 2}));
}

TEST_F(RenderWidgetTest, TimerPlaysAndStops) {
  RenderWidget w;
  MessageCapture capture;
  ASSERT_EQ(w.LoadImageList(Frames(3)), 3);
  QSignalSpy spy(&w, &RenderWidget::CurrentImageChanged);
  // Gives an interval of 1 ms, which keeps the wait short.
  w.SetSpeed(100);
  w.OnLoop();
  // wait runs the event loop and returns false after 5 s without a signal, so a timer that never
  // fires ends in a failed check below instead of a hang.
  while (spy.count() < 5 && spy.wait(5000)) {
  }
  ASSERT_GE(spy.count(), 5);
  // Argument 1 of the signal is the index. More than five signals may have arrived, so only the
  // first five are compared.
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(spy.at(i).at(1).toInt(), i % 3);
  w.OnStop();
  const int shown = w.GetCurrentImageIndex();
  spy.clear();
  // 50 ms spans many 1 ms intervals, so a timer still running would show up here.
  EXPECT_FALSE(spy.wait(50));
  EXPECT_EQ(w.GetCurrentImageIndex(), shown);
}

TEST_F(RenderWidgetTest, BackAndForwardWrap) {
  RenderWidget w;
  MessageCapture capture;
  ASSERT_EQ(w.LoadImageList(Frames(5)), 5);
  Record(w);
  w.OnBack();
  EXPECT_EQ(w.GetCurrentImageIndex(), 4);
  w.OnForward();
  EXPECT_EQ(w.GetCurrentImageIndex(), 0);
  w.OnForward();
  w.OnBack();
  w.OnBack();
  // From image 0 the calls go back to 4, forward to 0 and 1, then back to 0 and 4, so both ends
  // are crossed and each step emits once.
  EXPECT_EQ(m_shown, (std::vector<int>{4, 0, 1, 0, 4}));
}

TEST_F(RenderWidgetTest, IndexOutsideTheListIsIgnored) {
  RenderWidget empty;
  Record(empty);
  // Nothing loaded: no step may touch the lists.
  empty.OnForward();
  empty.OnBack();
  empty.OnTimer();
  empty.SetCurrentImageIndex(0);
  EXPECT_EQ(empty.GetCurrentImageIndex(), -1);
  empty.resize(50, 40);
  // grab renders the widget without showing it; null bounds mean that an empty widget paints
  // nothing but black.
  EXPECT_TRUE(NonBlackBounds(empty.grab().toImage()).isNull());

  RenderWidget w;
  MessageCapture capture;
  ASSERT_EQ(w.LoadImageList(Frames(3)), 3);
  Record(w);
  // -1 and 3 are the nearest values outside 0 to 2. A rejected index must also emit nothing, which
  // the check after the loop covers.
  for (int bad : {-1, 3, 100}) {
    SCOPED_TRACE(bad);
    w.SetCurrentImageIndex(bad);
    EXPECT_EQ(w.GetCurrentImageIndex(), 0);
  }
  EXPECT_TRUE(m_shown.empty());
}

TEST_F(RenderWidgetTest, SpeedSetsInterval) {
  RenderWidget w;
  EXPECT_EQ(w.GetInterval(), 40);
  // The interval is 100 - speed up to 50 and 101 - speed from 51 on, so 50 and 51 both give 50 and
  // 100 gives 1, not 0. Speeds outside 0 to 100 act like the nearer end: -5 gives 100 and 250
  // gives 1.
  const struct {
    int speed, interval;
  } cases[] = {{0, 100}, {1, 99}, {49, 51}, {50, 50},  {51, 50}, {52, 49},
               {60, 41}, {99, 2}, {100, 1}, {-5, 100}, {250, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.speed);
    w.SetSpeed(c.speed);
    EXPECT_EQ(w.GetInterval(), c.interval);
    EXPECT_EQ(w.GetTimerInterval(), c.interval);
  }
  // A running timer takes the new interval at once.
  MessageCapture capture;
  ASSERT_EQ(w.LoadImageList(Frames(2)), 2);
  w.SetSpeed(0);
  w.OnLoop();
  EXPECT_EQ(w.GetTimerInterval(), 100);
  w.SetSpeed(80);
  EXPECT_TRUE(w.IsPlaying());
  EXPECT_EQ(w.GetTimerInterval(), 21);
}

TEST_F(RenderWidgetTest, PaintsScaledCentredOrUnscaled) {
  const QString square = m_dir.filePath("square.png");
  const QString wide = m_dir.filePath("wide.png");
  ASSERT_TRUE(WriteSolidPng(square, 400, 400, Qt::red));
  ASSERT_TRUE(WriteSolidPng(wide, 200, 100, Qt::green));
  // Scaling keeps the aspect ratio and uses the smaller factor: the square in 800x600 grows by 600
  // / 400 = 1.5 to 600x600, with (800 - 600) / 2 = 100 on the left. At width 801 the margin 201 /
  // 2 rounds down to 100. Without scaling the image sits at the top left in its own size.
  const struct {
    const char *what;
    QString file;
    int w, h;
    bool autoResize;
    QRect drawn;
  } cases[] = {
      {"square in 800x600", square, 800, 600, true, QRect(100, 0, 600, 600)},
      {"square in 801x600", square, 801, 600, true, QRect(100, 0, 600, 600)},
      {"square in 400x300", square, 400, 300, true, QRect(50, 0, 300, 300)},
      {"wide in 800x600", wide, 800, 600, true, QRect(0, 100, 800, 400)},
      {"square unscaled", square, 800, 600, false, QRect(0, 0, 400, 400)},
      {"wide unscaled", wide, 800, 600, false, QRect(0, 0, 200, 100)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RenderWidget w;
    MessageCapture capture;
    ASSERT_EQ(w.LoadImageList({c.file}), 1);
    w.resize(c.w, c.h);
    w.SetAutoResize(c.autoResize);
    EXPECT_EQ(w.IsAutoResize(), c.autoResize);
    const QImage shot = w.grab().toImage();
    // The expected rectangles only hold if one widget pixel is one picture pixel.
    ASSERT_EQ(shot.size(), QSize(c.w, c.h));
    EXPECT_EQ(NonBlackBounds(shot), c.drawn);
    // The bounds are set by the outermost pixels alone, so the centre is checked for an image that
    // is really filled in.
    const QPoint centre = c.drawn.center();
    EXPECT_NE(shot.pixel(centre) & 0xffffff, 0u);
  }
}

TEST_F(RenderWidgetTest, ResizeScalesAgain) {
  const QString square = m_dir.filePath("square.png");
  ASSERT_TRUE(WriteSolidPng(square, 400, 400, Qt::red));
  RenderWidget w;
  MessageCapture capture;
  ASSERT_EQ(w.LoadImageList({square, Frame(1)}), 2);
  // A visible widget receives its resize event at once, whereas a hidden one gets it later.
  w.show();
  w.resize(800, 600);
  EXPECT_EQ(NonBlackBounds(w.grab().toImage()), QRect(100, 0, 600, 600));
  w.resize(200, 400);
  EXPECT_EQ(NonBlackBounds(w.grab().toImage()), QRect(0, 100, 200, 200));
  // The new image must be fitted to the present size with no resize in between: 200 / 64 = 3.125
  // gives 200x150, with (400 - 150) / 2 = 125 above.
  w.OnForward(); // 64 x 48 frame
  EXPECT_EQ(NonBlackBounds(w.grab().toImage()), QRect(0, 125, 200, 150));
}

TEST_F(RenderWidgetTest, DraggingScrubsFrames) {
  RenderWidget w;
  MessageCapture capture;
  ASSERT_EQ(w.LoadImageList(Frames(4)), 4);
  w.resize(100, 100);
  w.show();
  Record(w);
  // Moves without a pressed left button do nothing.
  SendMouse(w, QEvent::MouseMove, 30, Qt::NoButton);
  SendMouse(w, QEvent::MouseButtonPress, 10, Qt::RightButton);
  SendMouse(w, QEvent::MouseMove, 40, Qt::NoButton);
  EXPECT_TRUE(m_shown.empty());
  SendMouse(w, QEvent::MouseButtonRelease, 40, Qt::RightButton);

  // The rows run in order on one widget, each measured from the position the last one left. Every
  // whole pixel is a step with its own signal, so moving from 10 to 13 emits 1, 2 and 3 instead of
  // jumping to 3.
  const struct {
    QEvent::Type type;
    double y;
    int index;      // shown afterwards
    size_t emitted; // CurrentImageChanged so far
  } steps[] = {
      {QEvent::MouseButtonPress, 10.4, 0, 0}, // rounds to 10
      {QEvent::MouseMove, 13, 3, 3},          // three down: three forward
      {QEvent::MouseMove, 13.4, 3, 3},        // still 13
      {QEvent::MouseMove, 13.5, 0, 4},        // halves round up: 14, wraps
      {QEvent::MouseMove, 11.6, 2, 6},        // 12: two back, wrapping
      {QEvent::MouseButtonRelease, 11, 2, 6},
      {QEvent::MouseMove, 20, 2, 6}, // released: no more scrubbing
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.y);
    // No button causes a move, so it is sent with NoButton; SendMouse fills in the held state.
    SendMouse(w, s.type, s.y, s.type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton);
    EXPECT_EQ(w.GetCurrentImageIndex(), s.index);
    EXPECT_EQ(m_shown.size(), s.emitted);
  }
  EXPECT_EQ(m_shown, (std::vector<int>{1, 2, 3, 0, 3, 2}));
  EXPECT_FALSE(w.IsPlaying());
}

/*
 * Drives the main window inside the test process, over a settings store in a temporary folder of
 * each test's own. Images go in through LoadFromArguments as from a command line; after that the
 * tests steer by clicks, keys and direct calls on controls found by object name. The shown frame
 * is checked from several sides that have to agree: the render widget's index, the slider's value
 * and the window title. Geometry passes from one window to the next through the store, read at
 * construction and written at destruction, so the lifetime of the window objects matters in those
 * tests.
 */
#include <gtest/gtest.h>

#include "mainwindow.h"
#include "qt_test_env.h"
#include "renderwidget.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

const char *const kKey = "MainWindow/Geometry";

// argv of a command line "flipbook <names>".
class Arguments {
public:
  // Fills the word list completely before taking a pointer into it, so no later append can disturb
  // one. The pointers lead into m_words, so the object has to outlive the call that is given
  // argv().
  explicit Arguments(const QStringList &names) {
    m_words << "flipbook";
    for (const QString &n : names)
      m_words << n.toLocal8Bit();
    for (QByteArray &w : m_words)
      m_argv.push_back(w.data());
    m_argv.push_back(nullptr);
  }
  // Leaves out the closing null: three names give five pointers and an argc of 4, program name
  // included.
  int argc() const { return int(m_argv.size()) - 1; }
  char **argv() { return m_argv.data(); }

private:
  QList<QByteArray> m_words;
  std::vector<char *> m_argv;
};

// Answers the first modal message box that comes up, noting what it said.
class BoxAnswerer {
public:
  // Polls every 10 ms, because a modal box blocks its caller in an event loop of its own and the
  // timer still fires there. Construct it before the call that may raise the box; created
  // afterwards, it would come too late and the call would hang. A tick that finds no message box
  // does nothing and the next one looks again.
  BoxAnswerer() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box)
        return;
      m_title = box->windowTitle();
      m_text = box->text();
      m_icon = box->icon();
      m_buttons = box->standardButtons();
      // Stopped before the click, so one answerer deals with one box and the noted fields stay
      // those of that box.
      m_timer.stop();
      box->button(QMessageBox::Ok)->click();
    });
    m_timer.start(10);
  }
  QString m_title, m_text;
  QMessageBox::Icon m_icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons m_buttons;

private:
  QTimer m_timer;
};

// Fixture holding three solid frames, f0.png to f2.png, and the redirected settings. The static
// finders return null when the form has no child of that name and type, so renaming a control in
// the form breaks them at run time, not at compile time.
class MainWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    // Has to run before a test creates a MainWindow or a QSettings, since the path applies to
    // settings objects made later. It keeps the user's own settings out of the tests and starts
    // each test with nothing stored.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.filePath("config"));
    // Hues 0, 100 and 200 give three clearly different colours.
    for (int i = 0; i < 3; i++)
      ASSERT_TRUE(WriteSolidPng(Frame(i), 64, 48, QColor::fromHsv(i * 100, 255, 255)));
  }
  QString Frame(int i) const { return m_dir.filePath(QString("f%1.png").arg(i)); }
  QStringList Frames() const { return {Frame(0), Frame(1), Frame(2)}; }

  // A shown window with the three frames loaded.
  std::unique_ptr<MainWindow> OpenWindow() {
    auto w = std::make_unique<MainWindow>();
    w->show();
    Arguments args(Frames());
    MessageCapture capture;
    EXPECT_EQ(w->LoadFromArguments(args.argc(), args.argv()), 3);
    return w;
  }
  static RenderWidget *Render(MainWindow &w) { return w.findChild<RenderWidget *>("widgetRender"); }
  static QSlider *FrameSlider(MainWindow &w) { return w.findChild<QSlider *>("sliderFrame"); }
  static QToolButton *Button(MainWindow &w, const char *name) {
    return w.findChild<QToolButton *>(name);
  }
  // Opens the store anew on each call; a missing key comes back as an empty array, which the tests
  // read as nothing stored.
  QByteArray StoredGeometry() const { return QSettings().value(kKey).toByteArray(); }

  QTemporaryDir m_dir;
};

} // namespace

TEST_F(MainWindowTest, FormHoldsTheControls) {
  MainWindow w;
  EXPECT_EQ(w.objectName(), "MainWindow");
  EXPECT_EQ(w.windowTitle(), "flipbook");
  EXPECT_EQ(w.size(), QSize(900, 775)); // nothing stored yet
  const struct {
    const char *name, *className, *text;
    bool checkable, checked;
  } buttons[] = {
      {"toolButtonLoop", "QToolButton", "Loop", false, false},
      {"toolButtonSwing", "QToolButton", "Swing", false, false},
      {"toolButtonStop", "QToolButton", "Stop", false, false},
      {"toolButtonBack", "QToolButton", "Back", false, false},
      {"toolButtonForward", "QToolButton", "Forward", false, false},
      {"toolButtonQuit_2", "QToolButton", "Auto Rescale", true, true},
      {"toolButtonQuit", "QToolButton", "Quit", false, false},
  };
  QWidget *frame = w.findChild<QFrame *>("frame");
  ASSERT_NE(frame, nullptr);
  for (const auto &b : buttons) {
    SCOPED_TRACE(b.name);
    QToolButton *button = Button(w, b.name);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->parentWidget(), frame);
    EXPECT_EQ(button->text(), b.text);
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(button->isCheckable(), b.checkable);
    EXPECT_EQ(button->isChecked(), b.checked);
  }
  EXPECT_EQ(w.findChild<QLabel *>("label")->text(), "Slow");
  EXPECT_EQ(w.findChild<QLabel *>("label_2")->text(), "Fast");

  QSlider *speed = w.findChild<QSlider *>("horizontalSliderSpeed");
  ASSERT_NE(speed, nullptr);
  EXPECT_EQ(speed->orientation(), Qt::Horizontal);
  EXPECT_EQ(speed->minimum(), 0);
  EXPECT_EQ(speed->maximum(), 100);
  EXPECT_EQ(speed->value(), 60);
  EXPECT_EQ(speed->maximumWidth(), 150);
  EXPECT_EQ(speed->focusPolicy(), Qt::NoFocus);

  RenderWidget *render = Render(w);
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->focusPolicy(), Qt::StrongFocus);
  // The stretch lets the picture area take the spare height when the window grows.
  EXPECT_EQ(render->sizePolicy().verticalStretch(), 1);
  // The speed slider was set before it was connected.
  EXPECT_EQ(render->GetInterval(), 40);

  QSlider *slider = FrameSlider(w);
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->orientation(), Qt::Horizontal);
  EXPECT_EQ(slider->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(slider->parentWidget()->objectName(), "frame_2");

  QToolBar *bar = w.findChild<QToolBar *>("mainToolBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isHidden());

  bool hasQuitShortcut = false;
  for (QAction *a : w.actions())
    hasQuitShortcut |= a->shortcut() == QKeySequence("Ctrl+Q");
  EXPECT_TRUE(hasQuitShortcut);
}

TEST_F(MainWindowTest, LoadingSetsTitleAndSliderRange) {
  MainWindow w;
  w.show();
  // Names that are not images are skipped with a warning each.
  QFile text(m_dir.filePath("readme.txt"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("text\n");
  text.close();
  // The text file stands between two images, so the test also shows that a skipped name leaves no
  // gap: four names give three frames, numbered 0 to 2.
  Arguments args({Frame(0), text.fileName(), Frame(1), Frame(2)});
  MessageCapture capture;
  EXPECT_EQ(w.LoadFromArguments(args.argc(), args.argv()), 3);
  // Compares the whole list, so an additional warning or a different order fails as well. The
  // closing count is reported as a warning too.
  EXPECT_EQ(capture.Warnings(), QStringList({text.fileName() + " can not be loaded as image file",
                                             "Loaded 3 image files"}));
  EXPECT_EQ(w.windowTitle(), "f0.png - flipbook");
  QSlider *slider = FrameSlider(w);
  EXPECT_EQ(slider->minimum(), 0);
  EXPECT_EQ(slider->maximum(), 2);
  EXPECT_EQ(slider->value(), 0);
  EXPECT_EQ(Render(w)->GetCurrentImageIndex(), 0);
  EXPECT_FALSE(Render(w)->IsPlaying());
  EXPECT_TRUE(w.isVisible());
}

TEST_F(MainWindowTest, SliderShowsFrameAndPlayMovesSlider) {
  auto w = OpenWindow();
  RenderWidget *render = Render(*w);
  QSlider *slider = FrameSlider(*w);
  // The spies are attached after loading, so the signals of the load are not counted.
  QSignalSpy shown(render, &RenderWidget::CurrentImageChanged);
  QSignalSpy moved(slider, &QSlider::valueChanged);

  slider->setValue(2);
  EXPECT_EQ(render->GetCurrentImageIndex(), 2);
  EXPECT_EQ(w->windowTitle(), "f2.png - flipbook");
  // One signal although widget and slider follow each other: the slider is already at 2 when the
  // widget reports the frame, so nothing goes round again.
  EXPECT_EQ(shown.count(), 1);

  // Play steps move the slider without its signal reaching the widget again.
  moved.clear();
  // Starting to play goes to frame 0. OnTimer is then called by hand, which makes the step to
  // frame 1 independent of the clock. With the slider's own change before, that makes three shown
  // frames: 2, 0 and 1.
  render->OnLoop();
  EXPECT_EQ(slider->value(), 0);
  render->OnTimer();
  EXPECT_EQ(slider->value(), 1);
  EXPECT_EQ(w->windowTitle(), "f1.png - flipbook");
  EXPECT_EQ(shown.count(), 3);
  EXPECT_EQ(moved.count(), 0);
  render->OnStop();
}

TEST_F(MainWindowTest, ButtonsDriveTheWidget) {
  auto w = OpenWindow();
  RenderWidget *render = Render(*w);
  // The rows run in order, each from the state the row before left. Swing pressed on frame 1 goes
  // to frame 0, and Forward then steps to 1 without ending play. Stop keeps both the frame and the
  // swing mode; Back goes 1, 0 and wraps to 2. Loop clears swing and starts at 0 again.
  const struct {
    const char *button;
    bool playing, swing;
    int index;
  } steps[] = {
      {"toolButtonForward", false, false, 1}, {"toolButtonSwing", true, true, 0},
      {"toolButtonForward", true, true, 1},   {"toolButtonStop", false, true, 1},
      {"toolButtonBack", false, true, 0},     {"toolButtonBack", false, true, 2},
      {"toolButtonLoop", true, false, 0},     {"toolButtonStop", false, false, 0},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.button);
    QTest::mouseClick(Button(*w, s.button), Qt::LeftButton);
    EXPECT_EQ(render->IsPlaying(), s.playing);
    EXPECT_EQ(render->IsSwing(), s.swing);
    EXPECT_EQ(render->GetCurrentImageIndex(), s.index);
  }
  w->findChild<QSlider *>("horizontalSliderSpeed")->setValue(100);
  // At the initial speed of 60 the interval is 40, which is 100 - 60; at full speed the same sum
  // would give 0, but 1 is expected.
  EXPECT_EQ(render->GetInterval(), 1);
  // Despite its name this is the Auto Rescale button. It starts checked, so the first click turns
  // rescaling off and the second turns it on again.
  QTest::mouseClick(Button(*w, "toolButtonQuit_2"), Qt::LeftButton);
  EXPECT_FALSE(render->IsAutoResize());
  QTest::mouseClick(Button(*w, "toolButtonQuit_2"), Qt::LeftButton);
  EXPECT_TRUE(render->IsAutoResize());
}

TEST_F(MainWindowTest, ArrowKeysStepAndOtherKeysDoNothing) {
  auto w = OpenWindow();
  RenderWidget *render = Render(*w);
  // Starts on frame 0: Left wraps to 2, then 1, and Right goes to 2 and wraps to 0. The last three
  // keys must leave frame 0 in place.
  const struct {
    Qt::Key key;
    int index;
  } keys[] = {{Qt::Key_Left, 2}, {Qt::Key_Left, 1}, {Qt::Key_Right, 2}, {Qt::Key_Right, 0},
              {Qt::Key_A, 0},    {Qt::Key_Up, 0},   {Qt::Key_Space, 0}};
  for (const auto &k : keys) {
    SCOPED_TRACE(k.key);
    // Sent to the render widget, which has the focus, and passed up to the window.
    QTest::keyClick(render, k.key);
    EXPECT_EQ(render->GetCurrentImageIndex(), k.index);
    EXPECT_EQ(FrameSlider(*w)->value(), k.index);
    EXPECT_TRUE(w->isVisible());
  }
}

TEST_F(MainWindowTest, EveryWayOfClosingStoresGeometry) {
  const struct {
    const char *what;
    std::function<void(MainWindow &)> close;
  } ways[] = {
      {"Escape", [](MainWindow &w) { QTest::keyClick(Render(w), Qt::Key_Escape); }},
      {"Ctrl+Q", [](MainWindow &w) { QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier); }},
      {"Quit",
       [](MainWindow &w) { QTest::mouseClick(Button(w, "toolButtonQuit"), Qt::LeftButton); }},
  };
  // Grows by 20 for each way (700, 720, 740), so a geometry left over from an earlier way cannot
  // pass for the present one.
  int width = 700; // above the control bar's minimum width
  for (const auto &way : ways) {
    SCOPED_TRACE(way.what);
    // The window destroyed in the round before has stored its geometry; without this removal the
    // check for an empty store after closing would fail.
    QSettings().remove(kKey);
    auto w = OpenWindow();
    w->resize(width, 400);
    // Ctrl+Q is a shortcut, and Qt triggers window shortcuts only in the active window.
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    way.close(*w);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(StoredGeometry().isEmpty()); // written when the window goes
    // Closing merely hides the window; destroying it is what writes the geometry, so the store is
    // read after this.
    w.reset();
    const QByteArray stored = StoredGeometry();
    ASSERT_FALSE(stored.isEmpty());
    // The stored bytes are opaque, so a plain widget restores them and its size is compared.
    QWidget probe;
    ASSERT_TRUE(probe.restoreGeometry(stored));
    EXPECT_EQ(probe.size(), QSize(width, 400));
    width += 20;
  }
}

TEST_F(MainWindowTest, NextStartRestoresGeometry) {
  {
    // The inner scope destroys this window, and so stores 720x480, before the second one is
    // constructed and reads it.
    MainWindow first;
    EXPECT_EQ(first.size(), QSize(900, 775));
    first.show();
    first.resize(720, 480);
    first.close();
  }
  MainWindow second;
  EXPECT_EQ(second.size(), QSize(720, 480));
  // A stored value that is not a geometry restores nothing.
  QSettings().setValue(kKey, QByteArray("garbage"));
  // The second window is still alive here, so it has not yet written its own geometry over the
  // garbage value.
  MainWindow third;
  EXPECT_EQ(third.size(), QSize(900, 775));
}

TEST_F(MainWindowTest, NoImageShowsErrorAndCloses) {
  QFile text(m_dir.filePath("a.txt"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("a");
  text.close();
  MainWindow w;
  w.show();
  Arguments args({text.fileName(), m_dir.filePath("missing.png")});
  // Must exist before the load, which does not return until the error box is answered.
  BoxAnswerer answerer;
  MessageCapture capture;
  EXPECT_EQ(w.LoadFromArguments(args.argc(), args.argv()), 0);
  EXPECT_EQ(capture.Warnings(),
            QStringList({text.fileName() + " can not be loaded as image file",
                         m_dir.filePath("missing.png") + " can not be loaded as image file"}));
  EXPECT_EQ(answerer.m_title, "Error Loading");
  EXPECT_EQ(answerer.m_text, "No image file was loaded successfully.");
  EXPECT_EQ(answerer.m_icon, QMessageBox::Warning);
  EXPECT_EQ(answerer.m_buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  // Answering the box is enough to close the window; the test itself does not close it.
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.windowTitle(), "flipbook");
  QSlider *slider = FrameSlider(w);
  EXPECT_EQ(slider->minimum(), 0);
  // With no frames the maximum stays at 0; the count less one, as with three frames, would be -1.
  EXPECT_EQ(slider->maximum(), 0);
  // The slider's one position names no image: the widget stays empty.
  slider->setValue(0);
  EXPECT_EQ(Render(w)->GetCurrentImageIndex(), -1);
}

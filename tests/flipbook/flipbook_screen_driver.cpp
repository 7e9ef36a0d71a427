// Runs flipbook in a real X session (started by the calling test through
// xvfb-run) and checks what its window shows: screenshots with ImageMagick's
// import, keys, pointer and window size through xdotool.
//
//   flipbook_screen_driver <flipbook> <dir>
//
// <dir> holds red.png, green.png, blue.png and notes.txt; the settings store
// goes to <dir>/config. Prints one PASS or FAIL line per check and exits 0
// only when every check passed.
#include "child_process.h"
#include "test_files.h"

#include <QColor>
#include <QImage>
#include <QRegularExpression>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_failures = 0;
std::string g_dir;

bool Check(bool ok, const std::string &what) {
  std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok)
    g_failures++;
  return ok;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

ChildResult Xdotool(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildRun(argv, 10000);
}

// Polls until probe() is true or about 60 s have passed (a loaded machine can
// take long to map a window).
template <typename Probe> bool Poll(Probe probe) {
  for (int i = 0; i < 600; i++) {
    if (probe())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Id of the visible window whose title matches pattern, or empty.
std::string WaitWindow(const std::string &pattern) {
  std::string id;
  Poll([&] {
    const ChildResult r = Xdotool({"search", "--onlyvisible", "--name", pattern});
    if (r.status != 0)
      return false;
    const std::string out = Trim(r.out);
    id = out.substr(out.find_last_of('\n') + 1);
    return !id.empty();
  });
  return id;
}

std::string WindowName(const std::string &id) { return Trim(Xdotool({"getwindowname", id}).out); }

// Window size as "WxH" from xdotool's geometry report.
std::string WindowSize(const std::string &id) {
  const QString out = QString::fromStdString(Xdotool({"getwindowgeometry", id}).out);
  const QRegularExpressionMatch m = QRegularExpression("Geometry: (\\d+x\\d+)").match(out);
  return m.hasMatch() ? m.captured(1).toStdString() : "";
}

bool Near(QRgb a, const QColor &b) {
  return std::abs(qRed(a) - b.red()) <= 2 && std::abs(qGreen(a) - b.green()) <= 2 &&
         std::abs(qBlue(a) - b.blue()) <= 2;
}

// Waits until a screenshot of the window shows colour at its centre and over
// most of it. Returns a description of the last screenshot on failure.
bool WaitFrame(const std::string &id, const QColor &colour, std::string *seen) {
  const std::string shot = g_dir + "/shot.png";
  return Poll([&] {
    if (ChildRun({"import", "-window", id, shot}, 10000).status != 0) {
      *seen = "no screenshot";
      return false;
    }
    const QImage image(QString::fromStdString(shot));
    if (image.isNull()) {
      *seen = "unreadable screenshot";
      return false;
    }
    long matching = 0;
    for (int y = 0; y < image.height(); y++)
      for (int x = 0; x < image.width(); x++)
        matching += Near(image.pixel(x, y), colour);
    const QRgb centre = image.pixel(image.width() / 2, image.height() / 2);
    *seen = QString("%1x%2, centre %3, %4 matching pixels")
                .arg(image.width())
                .arg(image.height())
                .arg(QColor(centre).name())
                .arg(matching)
                .toStdString();
    return Near(centre, colour) && matching * 2 > long(image.width()) * image.height();
  });
}

bool ShowsFrame(const std::string &id, const QColor &colour, const std::string &title,
                const std::string &what) {
  std::string seen;
  const bool shown = WaitFrame(id, colour, &seen);
  Check(shown, what + ": shows " + colour.name().toStdString() + " (" + seen + ")");
  const std::string name = WindowName(id);
  Check(name == title, what + ": title \"" + name + "\"");
  return shown;
}

// What flipbook wrote on standard error, for a failed check.
void ShowErrors(const std::string &errPath) {
  std::printf("%s:\n%s", errPath.c_str(), kqtest::readText(errPath).c_str());
  std::fflush(stdout);
}

int WaitExit(pid_t pid) {
  bool timedOut = false;
  const int status = ChildWait(pid, 60000, &timedOut);
  if (timedOut)
    Check(false, "flipbook did not end");
  return status;
}

void FirstStart(const std::string &flipbook) {
  const pid_t pid =
      ChildStart({flipbook, g_dir + "/red.png", g_dir + "/green.png", g_dir + "/blue.png"}, "",
                 g_dir + "/first.err");
  const std::string id = WaitWindow(" - flipbook$");
  if (!Check(!id.empty(), "first start: window appears")) {
    std::printf("flipbook ended with status %d\n", WaitExit(pid));
    ShowErrors(g_dir + "/first.err");
    return;
  }
  Check(WindowSize(id) == "900x775", "first start: size " + WindowSize(id));
  ShowsFrame(id, Qt::red, "red.png - flipbook", "first start");

  Xdotool({"windowfocus", id});
  Xdotool({"key", "Right"});
  ShowsFrame(id, Qt::green, "green.png - flipbook", "Right key");

  // One pixel of drag downwards is one frame forward.
  Xdotool({"mousemove", "--window", id, "450", "300", "mousedown", "1", "mousemove", "--window", id,
           "450", "301", "mouseup", "1"});
  ShowsFrame(id, Qt::blue, "blue.png - flipbook", "drag down");

  Xdotool({"windowsize", id, "760", "560"});
  Check(Poll([&] { return WindowSize(id) == "760x560"; }), "resized: " + WindowSize(id));
  Xdotool({"windowfocus", id});
  Xdotool({"key", "Escape"});
  Check(WaitExit(pid) == 0, "Escape ends flipbook with status 0");
}

void NextStart(const std::string &flipbook) {
  const pid_t pid =
      ChildStart({flipbook, g_dir + "/blue.png", g_dir + "/red.png"}, "", g_dir + "/next.err");
  const std::string id = WaitWindow(" - flipbook$");
  if (!Check(!id.empty(), "next start: window appears")) {
    std::printf("flipbook ended with status %d\n", WaitExit(pid));
    ShowErrors(g_dir + "/next.err");
    return;
  }
  Check(WindowSize(id) == "760x560", "next start: stored size " + WindowSize(id));
  ShowsFrame(id, Qt::blue, "blue.png - flipbook", "next start");
  Xdotool({"windowfocus", id});
  Xdotool({"key", "ctrl+q"});
  Check(WaitExit(pid) == 0, "Ctrl+Q ends flipbook with status 0");
}

void NothingLoaded(const std::string &flipbook) {
  const pid_t pid = ChildStart({flipbook, g_dir + "/notes.txt"}, "", g_dir + "/none.err");
  const std::string id = WaitWindow("^Error Loading$");
  if (Check(!id.empty(), "no image: \"Error Loading\" box appears")) {
    Xdotool({"windowfocus", id});
    Xdotool({"key", "Return"});
  } else {
    ShowErrors(g_dir + "/none.err");
  }
  Check(WaitExit(pid) == 255, "no image: status 255 after the box");
  const std::string err = kqtest::readText(g_dir + "/none.err");
  Check(err.find(g_dir + "/notes.txt can not be loaded as image file\n") != std::string::npos,
        "no image: warning on standard error");
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flipbook_screen_driver <flipbook> <dir>\n");
    return 2;
  }
  g_dir = argv[2];
  setenv("XDG_CONFIG_HOME", (g_dir + "/config").c_str(), 1);
  FirstStart(argv[1]);
  NextStart(argv[1]);
  NothingLoaded(argv[1]);
  return g_failures == 0 ? 0 : 1;
}

// The baseline of the start-up benchmark: one empty Qt Widgets window, announced the way
// ovradconfig announces its main window.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
  QElapsedTimer clock;
  clock.start();
  QApplication app(argc, argv);
  QWidget window;
  window.resize(1043, 673);
  window.show();
  QTimer::singleShot(0, &window, [&]() {
    std::printf("minimal window shown after %lld ms\n", static_cast<long long>(clock.elapsed()));
    std::fflush(stdout);
  });
  return app.exec();
}

// The baseline of the start-up benchmark: one empty Qt Widgets window of the size of
// ovradconfig's main window.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(1043, 673);
  window.show();
  return app.exec();
}

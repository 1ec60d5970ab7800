// Stand-ins for windows and services that are not built yet. Each has the members the
// main window and the start-up call, so the program runs end to end; whoever builds the
// real class deletes its stand-in here and includes the real header instead.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

// A plain window that says which window will appear here.
class PendingWindow : public QWidget {
  Q_OBJECT

public:
  explicit PendingWindow(const QString& title, QWidget* parent = nullptr);

protected:
  QLabel* note = nullptr;
};

// ---- setup wizard -------------------------------------------------------------------
class OvraConfiguration : public PendingWindow {
  Q_OBJECT

public:
  static OvraConfiguration* instance();
  // Shows the pages start..end (1 destination, 2 registration, 3 camera, 4 agent
  // settings); `camera` names the camera the camera page edits, "" for a new one.
  void setPageRange(int startPage, int endPage, const QString& camera);
  int startPage() const { return firstPage; }
  int endPage() const { return lastPage; }
  QString camera() const { return cameraName; }

signals:
  void displayMainWindow();
  void configurationFinished();

private:
  OvraConfiguration();
  int firstPage = 1;
  int lastPage = 4;
  QString cameraName;
};

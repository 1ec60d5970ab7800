// Paints the rows of the main window's three lists (cameras, services, recent plates),
// gives their heights, and turns left clicks into the lists' own selection (the row whose
// SelectedRole is true) or, on a plate row, into a request to open the plate's details.
#pragma once

#include <QAbstractItemModel>
#include <QStyledItemDelegate>

// Data roles of the main window's list rows.
enum ListRole : int {
  SelectedRole = Qt::UserRole,  // 256, bool
  NameRole,                     // 257, QString: camera name or shown service name
  ServiceNameRole,              // 258, QString: the service's own name
  RunningRole,                  // 259, bool
  PrimaryTextRole,              // 260, QString: a plate row's first line
  SecondaryTextRole,            // 261, QString: region code
  EpochRole,                    // 262, QString: epoch milliseconds in decimal
  AgeTextRole,                  // 263, QString: stored age text
  ImageRole,                    // 264, QIcon
  ResultKeyRole,                // 265, QString
  RowKeyRole,                   // 266, QString
  CameraIdRole,                 // 267, QString
  ServiceStateRole,             // 268, int: a ServiceState (servicemanager.h)
  ServiceStateTextRole,         // 269, QString: the service's state in words
};

// The full name of a "us-xx" region code; any other text unchanged.
QString regionName(const QString& code);

class ItemDelegate : public QStyledItemDelegate {
  Q_OBJECT

public:
  enum Mode { CameraList = 0, ServiceList = 1, RecentPlates = 2 };

  ItemDelegate(QObject* parent, int mode);
  ~ItemDelegate() override;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  // "12s ago", "<1 min ago", "5 min ago", "3 hours ago", "2 days ago", or "" from 30 days.
  static QString ageText(const QModelIndex& index);

signals:
  void croppedPlateImageClicked(QModelIndex index);

public slots:
  void onAttachedToCamera(QString cameraName);
  void onServiceStarted(QString serviceName, bool success);
  void onServiceStopped(QString serviceName, bool success);

private:
  void setRunning(const QString& serviceName, bool running);

  int mode;
  QAbstractItemModel* model = nullptr;
};

// The pictures of the recent plate rows. A row is shown at once with its words; its
// picture (the plate crop, else the vehicle: also where the crop does not decode) is decoded on the pool, one row at a time, at
// the size the row shows it (bounded in size and time: sharedimage.h), and handed back to
// fill the row in, or to mark it refused. The pictures are JPEGs any member of the group
// may have written into shared memory: none is decoded on the window's thread.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <deque>
#include <functional>

class PlatePictures : public QObject {
  Q_OBJECT

public:
  struct Request {
    QString key;          // the row's key (RowKeyRole)
    QByteArray crop;      // the plate crop, or empty
    QByteArray vehicle;   // the vehicle picture, used when the crop is missing or refused
    qreal ratio = 1;      // device pixels per logical pixel of the list
  };
  struct Picture {
    QString key;
    QIcon icon;           // null when refused
    QString refused;      // why no picture is shown ("" when one is)
    // The work failed (the helper cannot work), not the picture: `refused` is its failure,
    // as the rest of a sentence.
    bool workFailed = false;
  };

  // `wanted` tells, on the window's thread, whether a row still waits for its picture (a
  // row gone from the list is not decoded for).
  PlatePictures(QObject* parent, std::function<bool(const QString& key)> wanted);

  // Decodes the row's picture after those asked for before; pictureReady follows.
  void load(Request request);
  // Forgets the rows waiting (the list was cleared).
  void clear();
  // Whether nothing waits or decodes.
  bool idle() const { return !running && waiting.empty(); }

  // The logical sizes the rows show: a crop at 200 x 80, a vehicle in its own shape 80 high
  // and at most 200 wide.
  static QSize cropSize() { return QSize(200, 80); }
  static QSize vehicleSize(QSize picture);
  // The most rows waiting at once: a row past them is marked refused at once.
  static constexpr size_t kMaxWaiting = 256;

signals:
  void pictureReady(PlatePictures::Picture picture);

private:
  struct Decoded {
    QString key;
    QImage picture;        // at the device pixels it is shown
    QSize logical;
    qreal ratio = 1;
    QString refused;
    bool workFailed = false;
  };
  static Decoded decode(const Request& request);
  void next();

  std::function<bool(const QString&)> wanted;
  std::deque<Request> waiting;
  bool running = false;
};

Q_DECLARE_METATYPE(PlatePictures::Picture)

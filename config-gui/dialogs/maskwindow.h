// The detection-mask editor: inclusion and exclusion polygons drawn over a camera's
// last frame, saved as the mask image "<camera>.png" that the daemon reads, and as the
// editor's own "<camera>.shapes" file, from which they are reloaded next time.
#pragma once

#include <QList>
#include <QPair>
#include <QImage>
#include <QPixmap>
#include <QPolygon>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

class QCloseEvent;
class QLabel;
class QResizeEvent;
class QShowEvent;
class QTimer;
class ShapeModel;
class ShapesController;
class ShapesMainView;
class ShapesPreviewView;

namespace Ui {
class MaskWindow;
}

class MaskWindow : public QWidget {
  Q_OBJECT

public:
  static MaskWindow* instance();
  ~MaskWindow() override;

  // Prepares the window for one camera; the caller shows it afterwards. The camera's shapes
  // are read on a worker, within a bound: shapesLoaded() follows, and until then the
  // shapes cannot be edited nor saved.
  void setup(QString masksDirectory, QString cameraName, QPixmap frame);
  bool isLoadingShapes() const { return loadingShapes; }
  // Tests stand in for the read of the shapes file (0 or an errno) and shorten its bound.
  using ShapesRead = std::function<int(const QString& path, QByteArray* content)>;
  static void setShapesReadForTesting(ShapesRead read, int boundMs);
  // True while a save runs on its worker; saveEnded() follows it.
  bool isSaving() const { return saving; }
  // Tests hold a save's worker at its start and shorten its bound.
  static void setSaveGateForTesting(std::function<void()> gate, int boundMs);
  // The size at which a frame of `frameSize` is shown in the current container.
  QSize fitViewSize(QSize frameSize);
  bool renderMask(const QString& path);
  // The mask as renderMask writes it, at the frame's size: white where plates are read.
  QImage maskImage() const;
  // The mask image as renderMask writes it (PNG unless `format` says otherwise); empty
  // when it could not be encoded.
  QByteArray maskImageBytes(const char* format = "PNG");
  // No pixel of `mask` lets a plate be read (the agent reads where any channel is not 0).
  static bool excludesEverything(const QImage& mask);
  // What the window says under the picture about the mask being drawn ("" for nothing).
  QString maskNotes() const;
  // A shape point in the mask's pixels: (x * fx, y * fy), clamped to the int range.
  static QPoint scaledMaskPoint(QPoint p, float fx, float fy);
  bool saveShapes(const QString& path);

  // For tests and for the main window: the parts of the editor.
  ShapeModel* shapeModel() const { return model; }
  ShapesController* shapesController() const { return controller; }
  ShapesMainView* mainView() const;
  ShapesPreviewView* previewView() const;
  QString commandTextValue() const;
  QString getPngPath() const { return pngPath; }
  QString getShapesPath() const { return shapesPath; }
  // Finished shapes that differ from what was loaded or last saved.
  bool hasUnsavedShapes() const;

signals:
  void shapesLoaded();
  void saveEnded(bool saved);

private slots:
  void onBtnDrawInclusionsClicked();
  void onBtnDrawExclusionsClicked();
  void onBtnMoveShapesClicked();
  void onBtnClearClicked();
  void onBtnSaveMaskClicked();
  void toggleButtonEnabled(bool enabled);
  void toggleClearButton(bool enabled);
  void toggleSaveButton(bool enabled);
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

protected:
  // Asks before unsaved shapes are dropped.
  void closeEvent(QCloseEvent* event) override;

private:
  MaskWindow();
  void startDrawing(int type, const QString& command);
  // The mode buttons show the controller's mode and shape type.
  void showMode();
  // The editing parts are usable once the shapes are read.
  void showLoading();
  // Writes the mask image, the shapes file and the camera file together on a worker, within
  // a bound; the window closes once they are written, or says why they were not. A mask
  // that excludes the whole picture is saved only once the person said so.
  void startSave();
  // A shape was not completed: said under the picture, and in a box for a key (the person
  // looks at the picture, or listens to a reader, as they press it).
  void onCompletionRefused(bool byKey);
  // The notes under the picture follow the shapes, a moment after they change.
  void noteSoon();

  Ui::MaskWindow* ui;
  QString shapesPath;
  QString pngPath;
  QString cameraName;
  QPixmap background;
  ShapeModel* model;
  ShapesController* controller;
  QLabel* commandText;
  // The finished shapes as loaded or last saved (points and types).
  QList<QPair<QPolygon, int>> savedShapes;
  bool loadingShapes = false;
  // Counts setups: a read that ends after another setup is dropped.
  unsigned loadGeneration = 0;
  bool saving = false;
  QTimer* notesTimer = nullptr;
};

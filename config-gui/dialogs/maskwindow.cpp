#include "maskwindow.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QShowEvent>

#include <climits>

#include "agent/config/atomic_file.h"
#include "agent/config/stream_config.h"
#include "appsettings.h"
#include "plainmessage.h"
#include "shapes.h"
#include "shapesview.h"
#include "ui_maskwindow.h"

// The wizard carries the signal the main window listens to after a save.
#include "ovraconfiguration.h"
#include "windowplacement.h"

namespace {
// Set at the end of the first showing: from then on the shape coordinate space is fixed.
bool maskWindowShown = false;
}  // namespace

MaskWindow* MaskWindow::instance() {
  static MaskWindow* window = new MaskWindow();
  return window;
}

MaskWindow::MaskWindow()
    : QWidget(nullptr),
      ui(new Ui::MaskWindow),
      model(new ShapeModel),
      controller(new ShapesController(model)),
      commandText(new QLabel) {
  ui->setupUi(this);
  keepWithinScreen(this);
  setWindowTitle("Detection Mask");

  ui->shapesMainView->setFocusPolicy(Qt::StrongFocus);
  for (ShapesView* view : {static_cast<ShapesView*>(ui->shapesMainView),
                           static_cast<ShapesView*>(ui->shapesPreviewView)}) {
    view->model = model;
    view->controller = controller;
    model->views.append(view);
  }

  connect(ui->btnDrawInclusions, SIGNAL(clicked(bool)), this, SLOT(onBtnDrawInclusionsClicked()));
  connect(ui->btnDrawExclusions, SIGNAL(clicked(bool)), this, SLOT(onBtnDrawExclusionsClicked()));
  connect(ui->btnMoveShapes, SIGNAL(clicked(bool)), this, SLOT(onBtnMoveShapesClicked()));
  connect(ui->btnClear, SIGNAL(clicked(bool)), this, SLOT(onBtnClearClicked()));
  connect(ui->btnSaveMask, SIGNAL(clicked(bool)), this, SLOT(onBtnSaveMaskClicked()));
  connect(controller, SIGNAL(modelSizeChanged(bool)), this, SLOT(toggleButtonEnabled(bool)));
  connect(controller, SIGNAL(unclosedShapeModelChanged(bool)), this, SLOT(toggleClearButton(bool)));

  commandText->setText("Command: Draw Inclusions");
  qDebug() << commandText->text();
}

MaskWindow::~MaskWindow() {
  delete commandText;
  delete controller;
  delete model;
  delete ui;
}

ShapesMainView* MaskWindow::mainView() const { return ui->shapesMainView; }
ShapesPreviewView* MaskWindow::previewView() const { return ui->shapesPreviewView; }
QString MaskWindow::commandTextValue() const { return commandText->text(); }

void MaskWindow::setup(QString masksDirectory, QString name, QPixmap frame) {
  cameraName = name;
  pngPath = masksDirectory + "/" + name + ".png";
  shapesPath = masksDirectory + "/" + name + ".shapes";

  // Every camera starts from its own shapes only, also when one was left selected.
  int type = controller->getShapeType();
  model->deselect();
  model->removeShapes(&type);
  emit controller->modelSizeChanged(!model->shapes.isEmpty());

  background = frame;
  ui->shapesMainView->activate();
  ui->shapesPreviewView->activate();
  ui->shapesMainView->setViewSize(fitViewSize(background.size()));
  ui->shapesMainView->setBackground(&background);

  const QFileInfo shapesFile(shapesPath);
  if (shapesFile.exists() && shapesFile.isFile()) loadShapes(shapesPath);
}

void MaskWindow::loadShapes(const QString& path) {
  controller->load(path);
  ui->shapesMainView->setFocus(Qt::OtherFocusReason);
}

QSize MaskWindow::fitViewSize(QSize frameSize) {
  const int w = frameSize.width();
  const int h = frameSize.height();
  const int W = ui->container->width();
  const int H = ui->container->height();
  if (W >= w && H >= h) return QSize(w, h);
  const float r = float(qMin(w, h)) / float(qMax(w, h));
  if (W < H) return QSize(int(r * H), H);
  const int t = int(W * r);
  // After the first showing a short container takes its height and a width of
  // (r + 1) × H; the factor is kept as the editor has always laid it out.
  if (maskWindowShown && H < t) return QSize(int((r + 1) * H), H);
  return QSize(W, t);
}

void MaskWindow::showEvent(QShowEvent* event) {
  const QSize viewSize = fitViewSize(background.size());
  if (!maskWindowShown) {
    ui->shapesMainView->setMinimumSize(viewSize);
    ui->shapesMainView->setCurrentSize(viewSize);
    const QSize preview(qRound(viewSize.width() * 0.25), qRound(viewSize.height() * 0.25));
    ui->shapesPreviewView->setMinimumSize(preview);
    ui->shapesPreviewView->setMaximumSize(preview);
    maskWindowShown = true;
  }
  ui->shapesMainView->setViewSize(viewSize);
  QWidget::showEvent(event);
}

void MaskWindow::resizeEvent(QResizeEvent* event) {
  ui->shapesMainView->setViewSize(fitViewSize(background.size()));
  QWidget::resizeEvent(event);
}

void MaskWindow::startDrawing(int type, const QString& command) {
  // Only the unfinished shape goes: finished ones are removed with Clear alone.
  model->discardCurrent(&type);
  emit controller->modelSizeChanged(!model->shapes.isEmpty());
  commandText->setText(command);
  controller->setMode(ShapesController::DrawMode);
  controller->setShapeType(type);
}

void MaskWindow::onBtnDrawInclusionsClicked() { startDrawing(InclusionShape, "Command: Draw Inclusions"); }

void MaskWindow::onBtnDrawExclusionsClicked() { startDrawing(ExclusionShape, "Command: Draw Exclusions"); }

void MaskWindow::onBtnMoveShapesClicked() {
  commandText->setText("Command: Move Shapes");
  controller->setMode(ShapesController::MoveMode);
}

void MaskWindow::onBtnClearClicked() {
  int type = controller->getShapeType();
  model->removeShapes(&type);
  emit controller->modelSizeChanged(!model->shapes.isEmpty());
  // An empty mask can be saved too.
  ui->btnSaveMask->setEnabled(true);
}

void MaskWindow::toggleButtonEnabled(bool enabled) {
  ui->btnMoveShapes->setEnabled(enabled);
  ui->btnClear->setEnabled(enabled);
  ui->btnSaveMask->setEnabled(enabled);
}

void MaskWindow::toggleClearButton(bool enabled) { ui->btnClear->setEnabled(enabled); }

void MaskWindow::toggleSaveButton(bool enabled) { ui->btnSaveMask->setEnabled(enabled); }

QPoint MaskWindow::scaledMaskPoint(QPoint p, float fx, float fy) {
  // A shapes file may hold any coordinates: converting a product beyond int is undefined.
  const auto toInt = [](float v) {
    if (!(v > -2147483648.0f)) return INT_MIN;   // NaN too
    if (v >= 2147483648.0f) return INT_MAX;
    return int(v);
  };
  return QPoint(toInt(p.x() * fx), toInt(p.y() * fy));
}

bool MaskWindow::renderMask(const QString& path) {
  QPixmap mask(background.size());
  mask.fill(model->inclusionCount != 0 ? Qt::black : Qt::white);
  {
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Shapes live in the space fixed at the first showing (the main view's minimum
    // size); the mask has the frame's size.
    const QSize space = ui->shapesMainView->minimumSize();
    const float fx = space.width() > 0 ? float(background.width()) / float(space.width()) : 1.0f;
    const float fy = space.height() > 0 ? float(background.height()) / float(space.height()) : 1.0f;
    for (const Shape& shape : model->shapes) {
      Shape scaled = shape;
      for (QPoint& p : scaled.points) p = scaledMaskPoint(p, fx, fy);
      scaled.draw(&painter, false);
    }
  }
  QByteArray bytes;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const QByteArray format = QFileInfo(path).suffix().toLatin1();
    if (!mask.save(&buffer, format.isEmpty() ? nullptr : format.constData())) return false;
  }
  // The agent reads the mask while it runs: it sees the old or the new one, never a part.
  const AtomicWriteResult written =
      writeFileAtomically(QFile::encodeName(path).toStdString(), bytes.toStdString(), 0660);
  return written.ok;
}

bool MaskWindow::saveShapes(const QString& path) {
  if (path.isEmpty()) {
    qDebug() << "Serialization canceled";
    return false;
  }
  if (model->shapes.isEmpty()) {
    qDebug() << "Nothing to serialize";
    if (QFile::exists(path)) return QFile::remove(path);
    return true;
  }
  return controller->save(path);
}

void MaskWindow::onBtnSaveMaskClicked() {
  const bool shapesSaved = saveShapes(shapesPath);
  const bool maskSaved = renderMask(pngPath);
  if (!shapesSaved || !maskSaved) {
    showPlainMessage(this, QMessageBox::Warning, windowTitle(), "Failed to save mask to " + pngPath);
    return;
  }
  StreamConfig camera(AppSettings::streamFolder().toStdString(), (cameraName + ".conf").toUtf8().toStdString());
  camera.detection_mask_image = pngPath.toUtf8().toStdString();
  std::string why;
  if (!camera.save(&why)) {
    showPlainMessage(this, QMessageBox::Warning, windowTitle(),
                     "Failed to save stream configuration " + cameraName + ": " + QString::fromStdString(why));
    qDebug() << "Failed to save stream config " + cameraName;
    return;
  }
  qDebug() << "Updated " + cameraName + " to use " + pngPath;
  AppSettings::instance()->setConfigurationChanged(true);
  close();
  emit OvraConfiguration::instance()->configurationFinished();
}

#include "maskwindow.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "agent/config/atomic_file.h"
#include "agent/work/agent_work.h"
#include "agent/config/stream_config.h"
#include "appsettings.h"
#include "backgroundtask.h"
#include "dialogkeys.h"
#include "ovrasupport/shared_file.h"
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

// A mask image or shapes file larger than this is not kept for putting back.
constexpr size_t kMaxRestoredBytes = 64u << 20;

QList<QPair<QPolygon, int>> finishedShapes(const ShapeModel* model) {
  QList<QPair<QPolygon, int>> shapes;
  for (const Shape& shape : model->shapes) shapes.append({shape.points, shape.type});
  return shapes;
}

// The masks folder may be on a mount that does not answer: a read there is given this long.
constexpr int kShapesLookMs = 20000;
int shapesLookMs = kShapesLookMs;
MaskWindow::ShapesRead shapesRead = &ShapesController::readShapesFile;
constexpr int kSaveLookMs = 30000;
int saveLookMs = kSaveLookMs;
std::function<void()> saveGate;
// A save left running past its bound (a mount that answers late) never writes over a later
// one: saves write one at a time, and one that a later save overtook before it wrote does not.
std::mutex saveMutex;
std::atomic<unsigned> latestSave{0};

std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// "<path>: <why>" for a write that failed.
QString writeFailure(const QString& path, const AtomicWriteResult& result) {
  return path + ": " + QString::fromStdString(ovrasupport::sharedFileError(result.error));
}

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
  connect(controller, &ShapesController::completionRefused, this, &MaskWindow::onCompletionRefused);
  notesTimer = new QTimer(this);
  notesTimer->setSingleShot(true);
  notesTimer->setInterval(100);
  connect(notesTimer, &QTimer::timeout, this, [this] { ui->labelShapeStatus->setText(maskNotes()); });
  model->changed = [this] { noteSoon(); };

  // Escape closes the window (asking about unsaved shapes) where the drawing area has no
  // use for it. Return is the drawing area's (it closes a shape): no button is the default.
  DialogKeys::install(this, {});

  commandText->setText("Command: Draw Inclusions");
  qDebug() << commandText->text();
  showMode();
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
  // The window opens as large as the frame, within 960 x 540 and the screen: the first
  // showing fixes the shapes' coordinate space at the size shown.
  ui->shapesMainView->setPreferredSize(frame.size().boundedTo(QSize(960, 540)).isEmpty()
                                           ? QSize()
                                           : frame.size().scaled(frame.size().boundedTo(QSize(960, 540)), Qt::KeepAspectRatio));
  if (!maskWindowShown) adjustSize();
  ui->shapesMainView->activate();
  ui->shapesPreviewView->activate();
  ui->shapesMainView->setViewSize(fitViewSize(background.size()));
  ui->shapesMainView->setBackground(&background);

  savedShapes = finishedShapes(model);
  showMode();

  struct Read {
    bool ended = false;
    std::string why;
    int error = EIO;
    QByteArray content;
  };
  loadingShapes = true;
  showLoading();
  const unsigned generation = ++loadGeneration;
  const QString path = shapesPath;
  const ShapesRead read = shapesRead;
  const int boundMs = shapesLookMs;
  runInBackground<std::shared_ptr<Read>>(
      this,
      [path, read, boundMs]() {
        // The look owns what it touches: it may end after the wait gave up on it.
        auto answer = std::make_shared<Read>();
        auto done = std::make_shared<Read>();
        done->ended = agentwork::waitWithin(
            "mask-shapes", boundMs, [path, read, answer] { answer->error = read(path, &answer->content); }, done->why);
        if (done->ended) {
          done->error = answer->error;
          done->content = answer->content;
        }
        return done;
      },
      [this, generation](std::shared_ptr<Read> done) {
        if (generation != loadGeneration) return;
        loadingShapes = false;
        // A file missing is a camera without shapes yet.
        const bool whole = controller->setShapes(done->ended && done->error == 0 ? done->content : QByteArray());
        savedShapes = finishedShapes(model);
        showLoading();
        showMode();
        notesTimer->stop();
        ui->labelShapeStatus->setText(maskNotes());
        if (done->ended && (done->error == 0 || done->error == ENOENT)) {
          ui->shapesMainView->setFocus(Qt::OtherFocusReason);
          if (!whole) {
            // Shown as far as it reads: the mask saved with the file may exclude more.
            showPlainMessage(this, QMessageBox::Warning, windowTitle(),
                             "The saved shapes of " + cameraName + " are damaged (" + shapesPath + "): only the " +
                                 QString::number(model->shapes.size()) +
                                 " shapes before the damage are shown. The saved mask may exclude more than they "
                                 "do; saving replaces it with what is shown.");
          }
        } else {
          const QString why = done->ended ? QString::fromStdString(ovrasupport::sharedFileError(done->error))
                                          : QString::fromStdString(done->why);
          showPlainMessage(this, QMessageBox::Warning, windowTitle(),
                           "The saved shapes of " + cameraName + " could not be read from " +
                               QFileInfo(shapesPath).path() + ": " + why + "\nThe editor starts without them.");
        }
        emit shapesLoaded();
      });
}

void MaskWindow::setShapesReadForTesting(ShapesRead read, int boundMs) {
  shapesRead = read ? std::move(read) : ShapesRead(&ShapesController::readShapesFile);
  shapesLookMs = boundMs > 0 ? boundMs : kShapesLookMs;
}

void MaskWindow::showLoading() {
  ui->shapesMainView->setEnabled(!loadingShapes);
  for (QWidget* button : {static_cast<QWidget*>(ui->btnDrawInclusions), static_cast<QWidget*>(ui->btnDrawExclusions)})
    button->setEnabled(!loadingShapes);
  toggleButtonEnabled(!model->shapes.isEmpty());
  if (loadingShapes || saving) setCursor(Qt::BusyCursor);
  else unsetCursor();
}

bool MaskWindow::hasUnsavedShapes() const { return finishedShapes(model) != savedShapes; }

void MaskWindow::showMode() {
  const bool drawing = controller->getMode() == ShapesController::DrawMode;
  ui->btnDrawInclusions->setChecked(drawing && controller->getShapeType() == InclusionShape);
  ui->btnDrawExclusions->setChecked(drawing && controller->getShapeType() == ExclusionShape);
  ui->btnMoveShapes->setChecked(controller->getMode() == ShapesController::MoveMode);
}

QSize MaskWindow::fitViewSize(QSize frameSize) {
  const qint64 w = frameSize.width();
  const qint64 h = frameSize.height();
  const qint64 W = ui->container->width();
  const qint64 H = ui->container->height();
  if (W >= w && H >= h) return QSize(int(w), int(h));
  if (w <= 0 || h <= 0) return QSize(0, 0);
  // The largest size of the frame's own shape within the container: a picture stretched
  // one way would show plates squashed, and shapes drawn over it would not cover what
  // they seem to.
  if (W * h <= H * w) return QSize(int(std::max<qint64>(W, 1)), int(std::max<qint64>(h * W / w, 1)));
  return QSize(int(std::max<qint64>(w * H / h, 1)), int(std::max<qint64>(H, 1)));
}

void MaskWindow::showEvent(QShowEvent* event) {
  const QSize viewSize = fitViewSize(background.size());
  if (!maskWindowShown) {
    // The shapes' coordinate space from now on. The view is not held at this size: on a
    // small screen the window must shrink, the picture with it.
    ui->shapesMainView->setCurrentSize(viewSize);
    // Shapes read before (a file that names its own space) are brought into it.
    controller->setSpace(viewSize);
    const QSize preview(qRound(viewSize.width() * 0.25), qRound(viewSize.height() * 0.25));
    ui->shapesPreviewView->setMinimumSize(preview);
    ui->shapesPreviewView->setMaximumSize(preview);
    maskWindowShown = true;
  }
  ui->shapesMainView->setViewSize(viewSize);
  // The keyboard's pointer starts in the middle of the picture each time.
  ui->shapesMainView->centreKeyboardPointer();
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
  showMode();
}

void MaskWindow::onBtnDrawInclusionsClicked() { startDrawing(InclusionShape, "Command: Draw Inclusions"); }

void MaskWindow::onBtnDrawExclusionsClicked() { startDrawing(ExclusionShape, "Command: Draw Exclusions"); }

void MaskWindow::onBtnMoveShapesClicked() {
  commandText->setText("Command: Move Shapes");
  controller->setMode(ShapesController::MoveMode);
  showMode();
}

void MaskWindow::onBtnClearClicked() {
  int type = controller->getShapeType();
  model->removeShapes(&type);
  emit controller->modelSizeChanged(!model->shapes.isEmpty());
  // An empty mask can be saved too.
  toggleSaveButton(true);
}

void MaskWindow::toggleButtonEnabled(bool enabled) {
  // Nothing saved over shapes not read yet.
  enabled = enabled && !loadingShapes;
  ui->btnMoveShapes->setEnabled(enabled);
  ui->btnClear->setEnabled(enabled);
  ui->btnSaveMask->setEnabled(enabled && !saving);
}

void MaskWindow::toggleClearButton(bool enabled) { ui->btnClear->setEnabled(enabled && !loadingShapes); }

void MaskWindow::toggleSaveButton(bool enabled) { ui->btnSaveMask->setEnabled(enabled && !loadingShapes && !saving); }

QPoint MaskWindow::scaledMaskPoint(QPoint p, float fx, float fy) {
  // A shapes file may hold any coordinates: converting a product beyond int is undefined.
  const auto toInt = [](float v) {
    if (!(v > -2147483648.0f)) return INT_MIN;   // NaN too
    if (v >= 2147483648.0f) return INT_MAX;
    return int(v);
  };
  return QPoint(toInt(p.x() * fx), toInt(p.y() * fy));
}

QImage MaskWindow::maskImage() const {
  QImage mask(background.size(), QImage::Format_RGB32);
  mask.fill(model->inclusionCount != 0 ? Qt::black : Qt::white);
  {
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Shapes live in the space fixed at the first showing; the mask has the frame's size.
    const QSize space = ui->shapesMainView->getCurrentSize();
    const float fx = space.width() > 0 ? float(background.width()) / float(space.width()) : 1.0f;
    const float fy = space.height() > 0 ? float(background.height()) / float(space.height()) : 1.0f;
    for (const Shape& shape : model->shapes) {
      Shape scaled = shape;
      for (QPoint& p : scaled.points) p = scaledMaskPoint(p, fx, fy);
      scaled.draw(&painter, false);
    }
  }
  return mask;
}

QByteArray MaskWindow::maskImageBytes(const char* format) {
  const QImage mask = maskImage();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (mask.isNull() || !mask.save(&buffer, format)) return QByteArray();
  return bytes;
}

bool MaskWindow::excludesEverything(const QImage& mask) {
  if (mask.isNull()) return true;
  const QImage rgb = mask.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < rgb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < rgb.width(); ++x) {
      if ((line[x] & 0x00FFFFFFu) != 0) return false;
    }
  }
  return true;
}

QString MaskWindow::maskNotes() const {
  QStringList notes;
  int withoutArea = 0;
  for (const Shape& shape : model->shapes) withoutArea += ShapeGeometry::enclosesArea(shape.points) ? 0 : 1;
  if (withoutArea > 0) {
    notes << (withoutArea == 1 ? QString("1 shape covers no area") : QString::number(withoutArea) + " shapes cover no area") +
                 " (fewer than three points, or all on one line): kept as they were saved, the preview shows what "
                 "the mask excludes with them. Clear removes every shape.";
  }
  if (!model->shapes.isEmpty() && excludesEverything(maskImage())) {
    notes << "This mask excludes the whole picture: no plate would be read from " + cameraName + ".";
  }
  return notes.join("\n");
}

void MaskWindow::noteSoon() {
  if (notesTimer != nullptr && !notesTimer->isActive()) notesTimer->start();
}

void MaskWindow::onCompletionRefused(bool byKey) {
  const QPolygon& points = model->current.points;
  QString text;
  if (points.isEmpty()) {
    text = "No shape is being drawn: add its points first (click them on the picture, or move the cross with the "
           "arrow keys and press Space at each). A shape needs three points at least, not all on one line.";
  } else {
    text = QString("This shape has %1 %2: a shape needs three points at least, not all on one line, to be "
                   "completed. Add another point, or press Escape to drop it.")
               .arg(points.size())
               .arg(points.size() == 1 ? "point" : points.size() < 3 ? "points" : "points on one line");
  }
  notesTimer->stop();
  ui->labelShapeStatus->setText(text);
  if (byKey) {
    showPlainMessage(this, QMessageBox::Information, windowTitle(), text);
    ui->shapesMainView->setFocus(Qt::OtherFocusReason);
  }
}

bool MaskWindow::renderMask(const QString& path) {
  const QByteArray format = QFileInfo(path).suffix().toLatin1();
  const QByteArray bytes = maskImageBytes(format.isEmpty() ? nullptr : format.constData());
  if (bytes.isEmpty()) return false;
  // The agent reads the mask while it runs: it sees the old or the new one, never a part.
  const AtomicWriteResult written = writeFileAtomically(localPath(path), bytes.toStdString(), 0660);
  return written.ok;
}

bool MaskWindow::saveShapes(const QString& path) {
  if (path.isEmpty()) {
    qDebug() << "Serialization canceled";
    return false;
  }
  if (model->shapes.isEmpty()) {
    qDebug() << "Nothing to serialize";
    // Removed in the masks folder as it is opened for reading, never through a link.
    const int error = ovrasupport::removeSharedFile(QFile::encodeName(path).toStdString());
    return error == 0 || error == ENOENT;
  }
  return controller->save(path);
}

namespace {

// What a save writes, taken on the window's thread.
struct SaveJob {
  QString pngPath;
  QString shapesPath;
  QString cameraName;
  std::string streamFolder;
  QByteArray png;
  bool removeShapes = false;
  QByteArray shapes;
};

// Writes the mask image, the shapes file and the camera file together, or none of them;
// false with the message to show otherwise. Touches no window: it runs on a worker.
bool saveTogether(const SaveJob& job, QString* failure) {
  const QString& pngPath = job.pngPath;
  const QString& shapesPath = job.shapesPath;
  const QString& cameraName = job.cameraName;
  const QString maskFailed = "Failed to save mask to " + pngPath + "\n";
  const QString cameraFailed = "Failed to save stream configuration " + cameraName + "\n";
  StreamConfig camera(job.streamFolder, (cameraName + ".conf").toUtf8().toStdString());
  const QString cameraPath = QString::fromStdString(camera.path);
  // Whatever forbids a write is told before anything is written.
  const std::pair<QString, QString> targets[] = {{pngPath, maskFailed}, {shapesPath, maskFailed}, {cameraPath, cameraFailed}};
  for (const auto& target : targets) {
    const int error = atomicWriteAccess(localPath(target.first));
    if (error != 0) {
      *failure = target.second + "Cannot write in " + QFileInfo(target.first).path() + ": " +
                 QString::fromStdString(ovrasupport::sharedFileError(error));
      return false;
    }
  }
  // A camera file that did not read is never replaced by one holding only the mask.
  if (camera.stream.empty()) {
    *failure = cameraFailed + cameraPath + ": the camera's file cannot be read";
    return false;
  }

  // Every file is written in full under a temporary name first (this is where a full disk
  // shows); only then are they renamed into place, the camera file first.
  const QByteArray& png = job.png;
  StagedFileWrite maskWrite, shapesWrite, cameraWrite;
  AtomicWriteResult result = maskWrite.prepare(localPath(pngPath), png.toStdString(), 0660);
  if (!result.ok) {
    *failure = maskFailed + writeFailure(pngPath, result);
    return false;
  }
  // No shapes: the shapes file goes.
  result = job.removeShapes ? shapesWrite.prepareRemoval(localPath(shapesPath))
                            : shapesWrite.prepare(localPath(shapesPath), job.shapes.toStdString(), 0660);
  if (!result.ok) {
    *failure = maskFailed + writeFailure(shapesPath, result);
    return false;
  }
  const StreamConfig before = camera;
  camera.detection_mask_image = pngPath.toUtf8().toStdString();
  std::string text;
  if (!camera.fileText(text)) {
    *failure = cameraFailed + cameraPath + ": a value holds a line break";
    return false;
  }
  result = cameraWrite.prepare(camera.path, text, kStreamFileMode);
  if (!result.ok) {
    qDebug() << "Failed to save stream config " + cameraName;
    *failure = cameraFailed + writeFailure(cameraPath, result);
    return false;
  }

  // Should a rename fail after others were done (which the checks above leave unlikely),
  // the files renamed already get their previous content back.
  std::string oldPng, oldShapes;
  const int pngRead = ovrasupport::readSharedFile(localPath(pngPath), oldPng, kMaxRestoredBytes);
  const int shapesRead = ovrasupport::readSharedFile(localPath(shapesPath), oldShapes, kMaxRestoredBytes);
  // What could not be put back is said with the failure: the files are then not as before.
  QStringList notPutBack;
  const auto putBack = [&notPutBack](const QString& path, int readError, const std::string& old) {
    if (readError == ENOENT) {
      StagedFileWrite removal;
      if (removal.prepareRemoval(localPath(path)).ok && removal.commit().ok) return;
    } else if (readError == 0 && writeFileAtomically(localPath(path), old, 0660).ok) {
      return;
    }
    qWarning().noquote() << "The previous content of" << path << "could not be put back";
    notPutBack << path;
  };
  const struct {
    StagedFileWrite* write;
    QString path;
    QString failed;
    std::function<void()> undo;
  } steps[] = {
      {&cameraWrite, cameraPath, cameraFailed,
       [&] {
         StreamConfig restore = before;
         if (!restore.save()) {
           qWarning().noquote() << "The previous content of" << cameraPath << "could not be put back";
           notPutBack << cameraPath;
         }
       }},
      {&maskWrite, pngPath, maskFailed, [&] { putBack(pngPath, pngRead, oldPng); }},
      {&shapesWrite, shapesPath, maskFailed, [&] { putBack(shapesPath, shapesRead, oldShapes); }},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    result = steps[i].write->commit();
    if (!result.ok) {
      for (size_t j = i; j-- > 0;) steps[j].undo();
      if (i == 0) qDebug() << "Failed to save stream config " + cameraName;
      *failure = steps[i].failed + writeFailure(steps[i].path, result);
      if (!notPutBack.isEmpty()) {
        *failure += "; the previous content of " + notPutBack.join(", ") + " could not be put back";
      }
      return false;
    }
  }
  qDebug() << "Updated " + cameraName + " to use " + pngPath;
  return true;
}

}  // namespace

void MaskWindow::setSaveGateForTesting(std::function<void()> gate, int boundMs) {
  saveGate = std::move(gate);
  saveLookMs = boundMs > 0 ? boundMs : kSaveLookMs;
}

void MaskWindow::startSave() {
  if (saving || loadingShapes) return;
  SaveJob job;
  job.pngPath = pngPath;
  job.shapesPath = shapesPath;
  job.cameraName = cameraName;
  job.streamFolder = AppSettings::streamFolder().toStdString();
  if (excludesEverything(maskImage())) {
    // The agent would read no plate on the camera: saved only when the person says so.
    const auto answer = showPlainMessage(this, QMessageBox::Question, windowTitle(),
                                         "This mask excludes the whole picture of " + cameraName +
                                             ": the agent would read no plate from this camera.\nSave it all the same?",
                                         QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Save) {
      emit saveEnded(false);
      return;
    }
  }
  const QByteArray format = QFileInfo(pngPath).suffix().toLatin1();
  job.png = maskImageBytes(format.isEmpty() ? nullptr : format.constData());
  if (job.png.isEmpty()) {
    showPlainMessage(this, QMessageBox::Warning, windowTitle(),
                     "Failed to save mask to " + pngPath + "\nthe mask image could not be encoded");
    emit saveEnded(false);
    return;
  }
  job.removeShapes = model->shapes.isEmpty();
  if (!job.removeShapes) job.shapes = controller->serialize();

  struct Answer {
    bool ended = false;
    std::string why;
    bool saved = false;
    QString failure;
  };
  saving = true;
  showLoading();
  const QList<QPair<QPolygon, int>> written = finishedShapes(model);
  const unsigned generation = loadGeneration;
  const std::function<void()> gate = saveGate;
  const int boundMs = saveLookMs;
  const unsigned id = ++latestSave;
  runInBackground<std::shared_ptr<Answer>>(
      this,
      [job, gate, boundMs, id]() {
        // The save owns what it touches: it may end after the wait gave up on it.
        auto inside = std::make_shared<Answer>();
        auto answer = std::make_shared<Answer>();
        answer->ended = agentwork::waitWithin(
            "mask-save", boundMs,
            [job, gate, inside, id] {
              if (gate) gate();
              std::lock_guard<std::mutex> one(saveMutex);
              if (id != latestSave.load()) {
                inside->failure = "Failed to save mask to " + job.pngPath + "\na later save took its place";
                return;
              }
              inside->saved = saveTogether(job, &inside->failure);
            },
            answer->why);
        if (answer->ended) {
          answer->saved = inside->saved;
          answer->failure = inside->failure;
        }
        return answer;
      },
      [this, generation, written, job](std::shared_ptr<Answer> answer) {
        saving = false;
        showLoading();
        // Saveable again, an empty mask too.
        toggleSaveButton(true);
        if (!answer->ended) {
          // Not known to be written: never shown as saved.
          answer->failure = "Failed to save mask to " + job.pngPath + "\n" + QFileInfo(job.pngPath).path() + ": " +
                            QString::fromStdString(answer->why) +
                            "; whether the mask, its shapes and the camera file are saved is not known";
        }
        if (!answer->ended || !answer->saved) {
          showPlainMessage(this, QMessageBox::Warning, windowTitle(), answer->failure);
          emit saveEnded(false);
          return;
        }
        if (generation == loadGeneration) savedShapes = written;
        AppSettings::instance()->setConfigurationChanged(true);
        emit saveEnded(true);
        if (generation == loadGeneration) {
          close();
          emit OvraConfiguration::instance()->configurationFinished();
        }
      });
}

void MaskWindow::onBtnSaveMaskClicked() { startSave(); }

void MaskWindow::closeEvent(QCloseEvent* event) {
  if (saving) {
    // The window closes once the save is written; a failed one is said and it stays.
    event->ignore();
    return;
  }
  if (hasUnsavedShapes()) {
    const auto answer = showPlainMessage(
        this, QMessageBox::Question, windowTitle(),
        "The detection mask of " + cameraName + " has changes that are not saved.\nSave them before closing?",
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    if (answer == QMessageBox::Save) {
      // Closed when written, as after the Save button.
      event->ignore();
      startSave();
      return;
    }
    if (answer != QMessageBox::Discard) {
      event->ignore();
      return;
    }
  }
  QWidget::closeEvent(event);
}

/*
 * Paints the rows of three kinds of list, chosen by the delegate's mode: camera names, service
 * rows with a state lamp, and recent plates with text, region, age and a picture. A left-button
 * release selects exactly one row through SelectedRole in the camera and service lists, or emits
 * croppedPlateImageClicked for a plate row. The model from the last editorEvent is kept, so the
 * service start and stop slots can set RunningRole. Until that first event those slots change
 * nothing. The keyboard focus frame comes from drawRowFocus.
 */
#include "itemdelegate.h"

#include <QEvent>
#include <QIcon>
#include <QMap>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "keyboardrows.h"
#include "ovrasupport/ovrasupport.h"
#include "servicemanager.h"

namespace {

// Fills a selected row and a hovered row outside RecentPlates; the focus frame's colour is then
// chosen against it.
const QColor kHighlight("#00BFFF");
const QColor kRunning(47, 255, 119);
const QColor kStopped(255, 79, 73);
const QColor kUnknown(176, 176, 176);
const QColor kChanging(255, 191, 0);
const QColor kQuiet(96, 96, 96);
// The quiet text on the highlight: 6:1 against it, where kQuiet would be 3:1.
const QColor kQuietHighlighted(48, 48, 48);

}  // namespace

// Looks up lower-case US codes only; any other code, in another case or empty, comes back
// unchanged: "us-tx" gives "Texas", "US-TX" gives "US-TX".
QString regionName(const QString& code) {
  static const QMap<QString, QString> names = {
      {"us-al", "Alabama"}, {"us-ak", "Alaska"}, {"us-az", "Arizona"}, {"us-ar", "Arkansas"},
      {"us-ca", "California"}, {"us-co", "Colorado"}, {"us-ct", "Connecticut"},
      {"us-de", "Delaware"}, {"us-dc", "District of Columbia"}, {"us-fl", "Florida"},
      {"us-ga", "Georgia"}, {"us-hi", "Hawaii"}, {"us-id", "Idaho"}, {"us-il", "Illinois"},
      {"us-in", "Indiana"}, {"us-ia", "Iowa"}, {"us-ks", "Kansas"}, {"us-ky", "Kentucky"},
      {"us-la", "Louisiana"}, {"us-me", "Maine"}, {"us-md", "Maryland"},
      {"us-ma", "Massachusetts"}, {"us-mi", "Michigan"}, {"us-mn", "Minnesota"},
      {"us-ms", "Mississippi"}, {"us-mo", "Missouri"}, {"us-mt", "Montana"},
      {"us-ne", "Nebraska"}, {"us-nv", "Nevada"}, {"us-nh", "New Hampshire"},
      {"us-nj", "New Jersey"}, {"us-nm", "New Mexico"}, {"us-ny", "New York"},
      {"us-nc", "North Carolina"}, {"us-nd", "North Dakota"}, {"us-oh", "Ohio"},
      {"us-ok", "Oklahoma"}, {"us-or", "Oregon"}, {"us-pa", "Pennsylvania"},
      {"us-pr", "Puerto Rico"}, {"us-ri", "Rhode Island"}, {"us-sc", "South Carolina"},
      {"us-sd", "South Dakota"}, {"us-tn", "Tennessee"}, {"us-tx", "Texas"}, {"us-ut", "Utah"},
      {"us-vt", "Vermont"}, {"us-va", "Virginia"}, {"us-wa", "Washington"},
      {"us-wv", "West Virginia"}, {"us-wi", "Wisconsin"}, {"us-wy", "Wyoming"},
  };
  return names.value(code, code);
}

ItemDelegate::ItemDelegate(QObject* parent, int mode) : QStyledItemDelegate(parent), mode(mode) {}

ItemDelegate::~ItemDelegate() = default;

// Service rows are 40 px high, for a name over its state words; plate rows are 60 px, for three
// lines of text; all other rows are 30 px.
QSize ItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  if (mode == ServiceList) return QSize(100, 40);
  if (mode == RecentPlates) return QSize(100, 60);
  return QSize(100, 30);
}

void ItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
  painter->save();
  // The item's rectangle moved a pixel up and widened a pixel to the left, at its old height;
  // every fill, outline and text position below is measured from it.
  const QRect row = option.rect.adjusted(-1, -1, 0, -1);
  painter->setPen(QColor(Qt::black));
  if (index.data(SelectedRole).toBool()) painter->fillRect(row, kHighlight);
  const bool hovered = option.state & QStyle::State_MouseOver;
  if (hovered && mode != RecentPlates) painter->fillRect(row, kHighlight);
  // Decides the quiet text's colour and the focus frame's fill; hovering counts except in
  // RecentPlates, where hovering fills nothing.
  const bool highlighted = index.data(SelectedRole).toBool() || (hovered && mode != RecentPlates);

  if (mode == CameraList) {
    // A name wider than the row ends in "..."; the list's tooltip shows it whole.
    const QRect text(row.x() + 5, row.y(), row.width() - 10, row.height());
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(index.data(NameRole).toString(), Qt::ElideRight,
                                                        text.width()));
  } else if (mode == ServiceList) {
    painter->drawRects(&row, 1);
    const QVariant stateData = index.data(ServiceStateRole);
    const bool running = index.data(RunningRole).toBool();
    // Without ServiceStateRole the row has only RunningRole to go by, so it reads as Running or
    // Stopped, the two values the start and stop slots set.
    const ServiceState state = stateData.isValid() ? static_cast<ServiceState>(stateData.toInt())
                                                   : running ? ServiceState::Running : ServiceState::Stopped;
    // The name takes three quarters of the row; the lamp goes 20 px right of that column. For a
    // 300 px row, the text is 225 px wide.
    const QRect text(row.x() + 5, row.y(), static_cast<int>(row.width() * 0.75), row.height());
    const QString name = painter->fontMetrics().elidedText(index.data(NameRole).toString(), Qt::ElideRight,
                                                           text.width());
    // Running and stopped need no words; every other state is said under the name.
    QString words = index.data(ServiceStateTextRole).toString();
    // The model's own words take precedence; missing ones are built from the state alone, with no
    // reason and an unknown boot start.
    if (words.isEmpty() && state != ServiceState::Running && state != ServiceState::Stopped) {
      words = QString::fromStdString(ovrasystem::serviceStateText({state, "", ovrasystem::BootStart::Unknown}));
    }
    if (state == ServiceState::Running || state == ServiceState::Stopped) {
      painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, name);
    } else {
      // What is not known, or not there, is said in words under the name.
      const QRect upper(text.x(), text.y(), text.width(), text.height() / 2);
      // The lower half takes the remainder, so an odd height such as 39 gives 19 px above and 20
      // below.
      const QRect lower(text.x(), upper.bottom() + 1, text.width(), text.height() - upper.height());
      painter->drawText(upper, Qt::AlignLeft | Qt::AlignBottom, name);
      QFont small = painter->font();
      small.setItalic(true);
      painter->setFont(small);
      painter->setPen(highlighted ? kQuietHighlighted : kQuiet);
      // A long reason ends in "..."; the row's tooltip says it whole.
      painter->drawText(lower, Qt::AlignLeft | Qt::AlignTop,
                        painter->fontMetrics().elidedText(words, Qt::ElideRight, lower.width()));
      painter->setPen(QColor(Qt::black));
    }
    painter->setRenderHint(QPainter::Antialiasing, true);
    QPainterPath lamp;
    // The lamp is 20 px square, 10 px below the text's top, which centres it in the 40 px service
    // row.
    lamp.addRoundedRect(QRectF(text.right() + 20, text.top() + 10, 20, 20), 20, 20,
                        Qt::AbsoluteSize);
    // A unit that is not installed shows only a grey outline, while an unknown state gets a filled
    // grey lamp.
    if (state == ServiceState::NotInstalled) {
      painter->setPen(kUnknown);
      painter->drawPath(lamp);
    } else {
      painter->setPen(QColor(Qt::black));
      // Failed shares the stopped red and Starting or Stopping shows amber; any other state is
      // grey.
      const QColor colour = state == ServiceState::Running                                     ? kRunning
                            : state == ServiceState::Stopped || state == ServiceState::Failed ? kStopped
                            : state == ServiceState::Starting || state == ServiceState::Stopping ? kChanging
                                                                                                   : kUnknown;
      painter->fillPath(lamp, QBrush(colour));
      painter->drawPath(lamp);
    }
  } else if (mode == RecentPlates) {
    painter->drawRects(&row, 1);
    // The left half holds three lines, aligned to the top, middle and bottom of 85% of the row's
    // height: 51 px in a 60 px row.
    const QRect text(row.x() + 5, row.y() + 5, row.width() / 2,
                     static_cast<int>(row.height() * 0.85));
    painter->drawText(text, Qt::AlignLeft | Qt::AlignTop, index.data(PrimaryTextRole).toString());
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                      regionName(index.data(SecondaryTextRole).toString()));
    QString age = index.data(AgeTextRole).toString();
    // Without AgeTextRole the age is worked out from EpochRole at paint time, so it moves on only
    // when the row is repainted.
    if (age.isEmpty()) age = ageText(index);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignBottom, age);
    // The picture spans from the text column's right edge to 11 px short of half a row further,
    // aligned right.
    const QRect picture(QPoint(text.right(), row.top()),
                        QPoint(text.right() + row.width() / 2 - 11, row.bottom()));
    const QVariant image = index.data(ImageRole);
    // Data that is not an icon paints an empty icon, which draws nothing.
    const QIcon icon = image.canConvert<QIcon>() ? image.value<QIcon>() : QIcon();
    icon.paint(painter, picture, Qt::AlignRight | Qt::AlignVCenter, QIcon::Normal, QIcon::Off);
  }
  // Where the keyboard is: the lists are used from it too. Inside the plate and service
  // rows' own lines.
  if (option.state & QStyle::State_HasFocus) {
    // The frame is chosen against what lies under it: the highlight on a highlighted row, else the
    // palette's Base.
    const QColor fill = highlighted ? kHighlight : option.palette.color(QPalette::Active, QPalette::Base);
    // Inset a pixel inside the row, so the frame sits within the outline of the service and plate
    // rows.
    drawRowFocus(painter, QRect(QPoint(row.left() + 1, row.top() + 1), QPoint(row.right() - 1, row.bottom() - 1)),
                 option.palette, fill);
  }
  painter->restore();
}

bool ItemDelegate::editorEvent(QEvent* event, QAbstractItemModel* eventModel,
                               const QStyleOptionViewItem& option, const QModelIndex& index) {
  // The only place the model is set; setRunning depends on it.
  model = eventModel;
  // Every event is reported as handled, whatever its type or button, so the base class's editing
  // never starts from a click.
  if (event->type() != QEvent::MouseButtonRelease) return true;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return true;

  // Only top-level rows of column 0 are walked. The clicked row is set true and every other row
  // false, which keeps one row selected.
  if (mode == CameraList || mode == ServiceList) {
    eventModel->setData(index, true, SelectedRole);
    for (int i = 0; i < eventModel->rowCount(); ++i) {
      if (i == index.row()) continue;
      eventModel->setData(eventModel->index(i, 0), false, SelectedRole);
    }
  } else if (mode == RecentPlates) {
    // The position is rounded to whole pixels to test it against the row's rectangle; a release
    // outside it emits nothing.
    const QPoint at(qRound(mouse->localPos().x()), qRound(mouse->localPos().y()));
    if (option.rect.contains(at)) emit croppedPlateImageClicked(index);
  }
  return true;
}

void ItemDelegate::onAttachedToCamera(QString) {}

// A failed start leaves the row as it was.
void ItemDelegate::onServiceStarted(QString serviceName, bool success) {
  if (success) setRunning(serviceName, true);
}

void ItemDelegate::onServiceStopped(QString serviceName, bool success) {
  if (success) setRunning(serviceName, false);
}

void ItemDelegate::setRunning(const QString& serviceName, bool running) {
  // No list has been clicked yet: there is no model to update.
  if (!model) return;
  for (int i = 0; i < model->rowCount(); ++i) {
    const QModelIndex row = model->index(i, 0);
    // Every row whose name matches exactly, in letter case too, is updated.
    if (row.data(NameRole).toString() == serviceName) model->setData(row, running, RunningRole);
  }
}

// Rounds down at each step: 90 000 ms gives s = 90 and "1 min ago". From 15 to 59 s it reads "<1
// min ago", and up to 259199 s (just under 3 days) it counts hours. Past 2591999 s (30 days) it
// returns an empty string, as for a missing EpochRole, which reads as 0.
QString ItemDelegate::ageText(const QModelIndex& index) {
  const qint64 now = ovrasupport::getEpochTimeMs();
  const qint64 then = index.data(EpochRole).toLongLong();
  const qint64 d = now - then;
  const qint64 s = d / 1000;
  if (s <= 14) return QString::number(s) + "s ago";
  if (s <= 59) return "<1 min ago";
  if (s <= 3599) return QString::number(d / 60000) + " min ago";
  if (s <= 259199) return QString::number(d / 3600000) + " hours ago";
  if (s <= 2591999) return QString::number(d / 86400000) + " days ago";
  return "";
}

#include "advancedconfiguration.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>
#include <QTableWidget>

#include "accessibleroles.h"
#include "appsettings.h"
#include "dialogkeys.h"
#include "elidedlabel.h"
#include "plainmessage.h"
#include "ui_advancedconfiguration.h"
#include "ui_configtablecell.h"
#include "windowplacement.h"

#include <algorithm>

namespace {

// Lays the table's three columns out as its room changes: the value keeps what its cell
// needs (a value squeezed to a sliver cannot be read or typed in); the key and the
// default take their own widths where there is room, and where there is not, the key
// takes up to three fifths of what is left and the default the rest, each cut with "..."
// (their tooltips have them whole) down to a few characters. Room beyond that goes to
// the default and the value. Only where even the least is more than the room does the
// table scroll sideways; it opens scrolled to its left edge.
class ColumnKeeper : public QObject {
public:
  explicit ColumnKeeper(QTableWidget* table) : QObject(table), table(table) {
    table->viewport()->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) layOut();
    if (event->type() == QEvent::Show) table->horizontalScrollBar()->setValue(0);
    return false;
  }
  void layOut() {
    QHeaderView* header = table->horizontalHeader();
    // A title is cut with "..." like the cells: it does not hold its column wider.
    int key = header->sectionSizeHint(0), leastKey = header->minimumSectionSize();
    int defaults = header->sectionSizeHint(1), leastDefaults = header->minimumSectionSize();
    int values = header->sectionSizeHint(2);
    for (int row = 0; row < table->rowCount(); ++row) {
      if (QWidget* w = table->cellWidget(row, 0)) {
        key = std::max(key, w->sizeHint().width());
        leastKey = std::max(leastKey, w->minimumSizeHint().width());
      }
      if (QWidget* w = table->cellWidget(row, 1)) {
        defaults = std::max(defaults, w->sizeHint().width());
        leastDefaults = std::max(leastDefaults, w->minimumSizeHint().width());
      }
      if (QWidget* w = table->cellWidget(row, 2)) values = std::max(values, w->minimumSizeHint().width());
    }
    const int room = table->viewport()->width();
    int shownKey = key, shownDefaults = defaults;
    if (key + defaults + values > room) {
      const int left = std::max(0, room - values);
      shownKey = std::max(leastKey, std::min(key, left * 3 / 5));
      shownDefaults = std::max(leastDefaults, std::min(defaults, left - shownKey));
      // What the default does not need goes back to the key.
      shownKey = std::max(shownKey, std::min(key, left - shownDefaults));
    }
    const int spare = std::max(0, room - shownKey - shownDefaults - values);
    table->setColumnWidth(0, shownKey);
    table->setColumnWidth(1, shownDefaults + spare / 3);
    table->setColumnWidth(2, values + spare - spare / 3);
  }

private:
  QTableWidget* table;
};

}  // namespace

namespace {
const char kValueMatch[] = "isValueMatch";
}

ConfigTableCell::ConfigTableCell(QWidget* parent, const QString& key, bool overridden,
                                 const QString& value, const QString& pattern, const QString& help)
    : QWidget(parent), ui(new Ui::ConfigTableCell), key(key), value(value), helpText(help),
      regExp(pattern, Qt::CaseSensitive, QRegExp::RegExp) {
  ui->setupUi(this);
  ui->lineEdit->setReadOnly(true);
  QSizePolicy policy = ui->pushButtonHelp->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  ui->pushButtonHelp->setSizePolicy(policy);
  if (helpText.isEmpty()) ui->pushButtonHelp->hide();
  // A screen reader reads the row's key with each control of the cell.
  setAccessibleName(key + " override");
  ui->checkBox->setAccessibleName("Override " + key);
  ui->lineEdit->setAccessibleName(key + " value");
  ui->pushButtonHelp->setAccessibleName("Help on " + key);
  ui->checkBox->setChecked(overridden);
  if (overridden) ui->lineEdit->setText(value);
  // The field takes the focus (and typing) only once its box is ticked, and looks so.
  ui->lineEdit->setEnabled(overridden);
  ui->lineEdit->setProperty(kValueMatch, true);
  for (QWidget* w : {static_cast<QWidget*>(ui->lineEdit), static_cast<QWidget*>(ui->pushButtonHelp),
                     static_cast<QWidget*>(ui->checkBox)}) {
    w->setMinimumHeight(QFontMetrics(w->font()).lineSpacing());
  }
  // The least room the value column keeps is the field's: a dozen characters, so that a
  // value can be read and typed in also on a small screen (the table scrolls sideways
  // before the field shrinks below it).
  const QFontMetrics metrics(ui->lineEdit->font());
  ui->lineEdit->setMinimumWidth(metrics.horizontalAdvance(QString(12, QChar('0'))) + 2 * metrics.averageCharWidth());
}

ConfigTableCell::~ConfigTableCell() { delete ui; }

QLineEdit* ConfigTableCell::getLineEdit() const { return ui->lineEdit; }

QCheckBox* ConfigTableCell::getCheckBox() const { return ui->checkBox; }

void ConfigTableCell::on_checkBox_stateChanged(int state) {
  if (state == Qt::Unchecked) {
    ui->lineEdit->clear();
    ui->lineEdit->setReadOnly(true);
    ui->lineEdit->setEnabled(false);
  } else if (state == Qt::Checked) {
    ui->lineEdit->setText(value);
    ui->lineEdit->setReadOnly(false);
    ui->lineEdit->setEnabled(true);
  }
  colorize_label();
}

void ConfigTableCell::on_lineEdit_textChanged(QString) { colorize_label(); }

bool ConfigTableCell::validate_input(QString input) {
  if (!input.isEmpty() && !regExp.pattern().isEmpty()) return regExp.exactMatch(input);
  return !ui->checkBox->isChecked() || !input.isEmpty();
}

void ConfigTableCell::colorize_label() {
  const bool valid = validate_input(ui->lineEdit->text());
  ui->lineEdit->setProperty(kValueMatch, valid);
  // An unticked field keeps the style's look of a disabled field: a white one would look
  // as if it took typing.
  if (valid && !ui->checkBox->isChecked()) {
    ui->lineEdit->setStyleSheet(QString());
    return;
  }
  ui->lineEdit->setStyleSheet(valid ? "QLineEdit { background: #ffffff; }"
                                    : "QLineEdit { background: #ffb5b5; }");
}

void ConfigTableCell::on_pushButtonHelp_clicked() {
  showPlainMessage(this, QMessageBox::Information, key + " Help", helpText);
}

AdvancedConfiguration* AdvancedConfiguration::instance() {
  static AdvancedConfiguration* dialog = new AdvancedConfiguration(nullptr);
  return dialog;
}

AdvancedConfiguration::AdvancedConfiguration(QWidget* parent)
    : QWidget(parent), ui(new Ui::AdvancedConfiguration) {
  ui->setupUi(this);
  keepWithinScreen(this);
  setWindowModality(Qt::ApplicationModal);
  DialogKeys::install(this, {ui->pushButtonOK}, ui->pushButtonCancel);
  initTable();
}

AdvancedConfiguration::~AdvancedConfiguration() { delete ui; }

void AdvancedConfiguration::initTable() {
  setWindowTitle(QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name) +
                 " Advanced Settings");
  QTableWidget* table = ui->tableWidgetSettings;
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->horizontalHeader()->setStretchLastSection(false);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  columns = new ColumnKeeper(table);
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->horizontalHeader()->setSectionsClickable(false);
  // A title cut where its column is narrow keeps its first words.
  table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table->setSelectionMode(QAbstractItemView::NoSelection);
  // The cells hold controls of their own: Tab goes from one to the next, and out to OK
  // and Cancel, rather than from cell to cell of the table; a screen reader meets them as
  // the table's parts.
  table->setTabKeyNavigation(false);
  setAccessibleRole(table, QStringLiteral("controls"));
  table->sortByColumn(0, Qt::AscendingOrder);
}

void AdvancedConfiguration::setSettings(const QList<AdvancedSetting>& settings) {
  QTableWidget* table = ui->tableWidgetSettings;
  table->setRowCount(0);
  table->setSortingEnabled(false);
  for (int i = 0; i < settings.size(); ++i) {
    const AdvancedSetting& s = settings[i];
    table->insertRow(i);
    // Keys and values can arrive with a configuration the web server pushed: plain text.
    auto* keyLabel = new ElidedLabel(table, 12);
    keyLabel->setStyleSheet("QLabel { padding-left: 15; }");
    keyLabel->setWholeText(s.key);
    table->setCellWidget(i, 0, keyLabel);
    auto* defaultLabel = new ElidedLabel(table, 8);
    defaultLabel->setStyleSheet("QLabel { padding-left: 40; }");
    defaultLabel->setWholeText(s.defaultValue);
    defaultLabel->setAccessibleName(s.key + " default: " + (s.defaultValue.isEmpty() ? "none" : s.defaultValue));
    table->setCellWidget(i, 1, defaultLabel);
    table->setCellWidget(i, 2, new ConfigTableCell(table, s.key, s.overridden, s.value, s.pattern, s.helpText));
    // The cells themselves, under the widgets that draw them, carry names for a screen
    // reader only: no text of their own (the rows keep their order), not selectable.
    const QString names[] = {s.key, s.key + " default: " + (s.defaultValue.isEmpty() ? "none" : s.defaultValue),
                             s.key + " override"};
    for (int column = 0; column < 3; ++column) {
      auto* cell = new QTableWidgetItem();
      cell->setFlags(Qt::ItemIsEnabled);
      cell->setData(Qt::AccessibleTextRole, names[column]);
      table->setItem(i, column, cell);
    }
  }
  table->setSortingEnabled(true);
  static_cast<ColumnKeeper*>(columns)->layOut();
}

QList<AdvancedSetting> AdvancedConfiguration::settings() const {
  return accepted ? collected : QList<AdvancedSetting>();
}

void AdvancedConfiguration::reset() {
  accepted = false;
  ui->tableWidgetSettings->setRowCount(0);
}

bool AdvancedConfiguration::checkValues() {
  QTableWidget* table = ui->tableWidgetSettings;
  for (int row = 0; row < table->rowCount(); ++row) {
    auto* cell = qobject_cast<ConfigTableCell*>(table->cellWidget(row, 2));
    if (cell == nullptr || cell->getLineEdit()->property(kValueMatch).toBool()) continue;
    auto* keyLabel = qobject_cast<QLabel*>(table->cellWidget(row, 0));
    showPlainMessage(this, QMessageBox::Information, windowTitle(),
                     "Invalid value for " + (keyLabel ? keyLabel->text() : QString()));
    return true;
  }
  return false;
}

void AdvancedConfiguration::on_pushButtonOK_clicked() {
  collected.clear();
  if (checkValues()) return;
  accepted = true;
  QTableWidget* table = ui->tableWidgetSettings;
  for (int row = 0; row < table->rowCount(); ++row) {
    auto* keyLabel = qobject_cast<QLabel*>(table->cellWidget(row, 0));
    auto* defaultLabel = qobject_cast<QLabel*>(table->cellWidget(row, 1));
    auto* cell = qobject_cast<ConfigTableCell*>(table->cellWidget(row, 2));
    if (keyLabel == nullptr || defaultLabel == nullptr || cell == nullptr) continue;
    AdvancedSetting s;
    s.key = keyLabel->text();
    s.defaultValue = defaultLabel->text();
    s.overridden = cell->getCheckBox()->isChecked();
    s.value = cell->getLineEdit()->text();
    collected.append(s);
  }
  close();
}

void AdvancedConfiguration::on_pushButtonCancel_clicked() { close(); }

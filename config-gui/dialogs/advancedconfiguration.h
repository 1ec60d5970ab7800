// The advanced settings: every key of section "daemon" of the defaults file that the agent
// settings page does not show, with its default and an override cell. The dialog writes
// nothing; its OK collects the rows, and the agent settings page applies them on save.
#pragma once

#include <QList>
#include <QRegExp>
#include <QString>
#include <QWidget>

class QCheckBox;
class QLineEdit;

namespace Ui {
class AdvancedConfiguration;
class ConfigTableCell;
}

struct AdvancedSetting {
  QString key;
  QString defaultValue;
  bool overridden = false;
  QString value;
  QString helpText;
  QString pattern;   // a non-empty value must match it whole; "" accepts any value
};

// The override cell of one row: a check box that turns the override on, the value, and a
// help button when the key has a help text.
class ConfigTableCell : public QWidget {
  Q_OBJECT

public:
  ConfigTableCell(QWidget* parent, const QString& key, bool overridden, const QString& value,
                  const QString& pattern, const QString& help);
  ~ConfigTableCell() override;

  QLineEdit* getLineEdit() const;
  QCheckBox* getCheckBox() const;
  QRegExp getRegExp() const { return regExp; }

private slots:
  void on_checkBox_stateChanged(int state);
  void on_lineEdit_textChanged(QString arg1);
  bool validate_input(QString input);
  void colorize_label();
  void on_pushButtonHelp_clicked();

private:
  Ui::ConfigTableCell* ui;
  QString key;
  QString value;
  QString helpText;
  QRegExp regExp;
};

class AdvancedConfiguration : public QWidget {
  Q_OBJECT

public:
  static AdvancedConfiguration* instance();
  explicit AdvancedConfiguration(QWidget* parent);
  ~AdvancedConfiguration() override;

  // One row per record, in list order.
  void setSettings(const QList<AdvancedSetting>& settings);
  // The rows collected by the last accepted OK; empty when none was accepted.
  QList<AdvancedSetting> settings() const;
  // Forgets an accepted list and empties the table.
  void reset();
  // True when some row is invalid, after telling the user.
  bool checkValues();

private slots:
  void on_pushButtonCancel_clicked();
  void on_pushButtonOK_clicked();

private:
  void initTable();

  Ui::AdvancedConfiguration* ui;
  QObject* columns = nullptr;   // lays the table's columns out as its room changes
  bool accepted = false;
  QList<AdvancedSetting> collected;
};

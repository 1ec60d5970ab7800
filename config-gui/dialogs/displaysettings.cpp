#include "displaysettings.h"

#include <QSettings>

#include "appsettings.h"
#include "labelbuddies.h"
#include "dialogkeys.h"
#include "ui_displaysettings.h"
#include "windowplacement.h"

DisplaySettings* DisplaySettings::instance() {
  static DisplaySettings* dialog = new DisplaySettings(nullptr);
  return dialog;
}

DisplaySettings::DisplaySettings(QWidget* parent) : QWidget(parent), ui(new Ui::DisplaySettings) {
  qRegisterMetaType<DisplayParams>("DisplayParams");
  ui->setupUi(this);
  adoptLabelBuddies(this);
  keepWithinScreen(this);
  setWindowModality(Qt::ApplicationModal);
  DialogKeys::install(this, {ui->pushButtonOK}, ui->pushButtonCancel);
  loadControls();
}

DisplaySettings::~DisplaySettings() { delete ui; }

DisplayParams DisplaySettings::loadParams() {
  QSettings* s = AppSettings::instance()->settings();
  DisplayParams p;
  p.show_video = s->value("display_show_video", true).toBool();
  p.video_buffer_ms = s->value("display_video_buffer_ms", 1500).toInt();
  p.show_motion = s->value("display_show_motion", true).toBool();
  p.show_platenumber = s->value("display_show_platenumber", true).toBool();
  p.show_province = s->value("display_show_province", false).toBool();
  p.highlight_plates = s->value("display_highlight_plates", true).toBool();
  p.show_detection_mask = s->value("show_detection_mask", false).toBool();
  p.show_vehicles = s->value("display_show_vehicles", false).toBool();
  return p;
}

void DisplaySettings::loadControls() {
  const DisplayParams p = loadParams();
  ui->showVideoCheckBox->setChecked(p.show_video);
  ui->displayBufferSlider->setValue(p.video_buffer_ms);
  ui->showMotionCheckBox->setChecked(p.show_motion);
  ui->showPlateNumberCheckBox->setChecked(p.show_platenumber);
  ui->showProvinceCheckBox->setChecked(p.show_province);
  ui->highlightPlatesCheckBox->setChecked(p.highlight_plates);
  ui->showDetectionMaskCheckBox->setChecked(p.show_detection_mask);
  ui->showVehiclesCheckBox->setChecked(p.show_vehicles);
  on_displayBufferSlider_valueChanged(ui->displayBufferSlider->value());
}

void DisplaySettings::on_displayBufferSlider_valueChanged(int position) {
  ui->displayBufferLabel->setText(QString::number(static_cast<float>(position) / 1000.0, 'g', 6) + " s");
}

void DisplaySettings::on_showVideoCheckBox_clicked() {
  const bool v = ui->showVideoCheckBox->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(ui->displayBufferSlider), static_cast<QWidget*>(ui->showMotionCheckBox),
                     static_cast<QWidget*>(ui->highlightPlatesCheckBox),
                     static_cast<QWidget*>(ui->showPlateNumberCheckBox),
                     static_cast<QWidget*>(ui->showProvinceCheckBox)}) {
    w->setEnabled(v);
  }
  ui->showDetectionMaskCheckBox->setChecked(v);
  ui->showVehiclesCheckBox->setChecked(v);
}

void DisplaySettings::on_pushButtonOK_clicked() {
  QSettings* s = AppSettings::instance()->settings();
  s->setValue("display_show_video", ui->showVideoCheckBox->isChecked());
  s->setValue("display_video_buffer_ms", ui->displayBufferSlider->value());
  s->setValue("display_show_motion", ui->showMotionCheckBox->isChecked());
  s->setValue("display_highlight_plates", ui->highlightPlatesCheckBox->isChecked());
  s->setValue("display_show_platenumber", ui->showPlateNumberCheckBox->isChecked());
  s->setValue("display_show_province", ui->showProvinceCheckBox->isChecked());
  s->setValue("show_detection_mask", ui->showDetectionMaskCheckBox->isChecked());
  s->setValue("display_show_vehicles", ui->showVehiclesCheckBox->isChecked());
  emit displaySettingsChanged(loadParams());
  close();
}

void DisplaySettings::on_pushButtonCancel_clicked() {
  loadControls();
  close();
}

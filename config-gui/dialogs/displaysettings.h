// What the live view shows: video on or off, the display delay and the overlays. The
// choices live in the program's settings store under eight keys and travel as one
// DisplayParams record.
#pragma once

#include <QMetaType>
#include <QWidget>

namespace Ui {
class DisplaySettings;
}

struct DisplayParams {
  bool show_video = true;
  int video_buffer_ms = 1500;
  bool show_motion = true;
  bool highlight_plates = true;
  bool show_platenumber = true;
  bool show_province = false;
  bool show_detection_mask = false;
  bool show_vehicles = false;
};
Q_DECLARE_METATYPE(DisplayParams)

class DisplaySettings : public QWidget {
  Q_OBJECT

public:
  static DisplaySettings* instance();
  explicit DisplaySettings(QWidget* parent = nullptr);
  ~DisplaySettings() override;

  // The stored record; missing keys give their defaults.
  static DisplayParams loadParams();
  // Sets the controls' values (never their enabled states) from the store.
  void loadControls();

signals:
  void displaySettingsChanged(DisplayParams params);

private slots:
  void on_pushButtonCancel_clicked();
  void on_pushButtonOK_clicked();
  void on_displayBufferSlider_valueChanged(int position);
  void on_showVideoCheckBox_clicked();

private:
  Ui::DisplaySettings* ui;
};

/*
 * Compares what a window shows with a reference frame. area_averaged makes the reference,
 * luma_psnr scores a shown image against it on grey levels, and save_beside_reference writes both
 * side by side so a low score can be inspected.
 */
#include "kestrova_testing/pictures.h"

#include <QPainter>
#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "kestrova_testing/qtgui.h"

namespace kestrova_testing {

cv::Mat area_averaged(const cv::Mat& frame, QSize size) {
  cv::Mat reference;
  cv::resize(frame, reference, cv::Size(size.width(), size.height()), 0, 0, cv::INTER_AREA);
  return reference;
}

double luma_psnr(const QImage& shown, const cv::Mat& reference, int from) {
  const QImage rgb = shown.convertToFormat(QImage::Format_RGB32);
  // Wraps the converted image's pixels without copying, with its real row stride, so `rgb` must
  // outlive `onScreen`; the four 8-bit channels are then read as BGRA.
  const cv::Mat onScreen(rgb.height(), rgb.width(), CV_8UC4, const_cast<uchar*>(rgb.constBits()),
                         static_cast<size_t>(rgb.bytesPerLine()));
  const cv::Rect compared(0, from, onScreen.cols, onScreen.rows - from);
  cv::Mat a, b;
  cv::cvtColor(onScreen(compared), a, cv::COLOR_BGRA2GRAY);
  cv::cvtColor(reference(compared), b, cv::COLOR_BGRA2GRAY);
  return cv::PSNR(a, b);
}

bool save_beside_reference(const QImage& shown, const cv::Mat& reference, const QString& name) {
  // An 8-pixel dark grey gap separates the two; for a 640x360 shown image and a 320x180 reference
  // the result is 968x360.
  QImage beside(shown.width() + 8 + reference.cols, std::max(shown.height(), reference.rows), QImage::Format_RGB32);
  beside.fill(Qt::darkGray);
  QPainter painter(&beside);
  painter.drawImage(0, 0, shown);
  painter.drawImage(shown.width() + 8, 0,
                    QImage(reference.data, reference.cols, reference.rows, static_cast<int>(reference.step),
                           QImage::Format_RGB32));
  painter.end();
  return beside.save(QString::fromStdString(artifacts_dir()) + "/" + name);
}

}  // namespace kestrova_testing

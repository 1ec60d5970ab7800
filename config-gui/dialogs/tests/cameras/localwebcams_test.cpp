// The camera page's list of local webcams: only video capture devices named video<N>;
// plain files, FIFOs and devices of other kinds under such names are skipped at once.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrova_testing/temp_dir.h"
#include "localwebcams.h"

TEST(LocalWebcams, OnlyVideoCaptureDevicesAreListed) {
  kestrova_testing::TempDir dev;
  dev.write("video0", "not a device");
  ASSERT_EQ(mkfifo((dev / "video1").c_str(), 0600), 0);   // opening it for reading would wait for a writer
  ASSERT_EQ(symlink("/dev/null", (dev / "video2").c_str()), 0);   // a device, but no video device
  ASSERT_EQ(symlink("/dev/zero", (dev / "video10").c_str()), 0);
  dev.write("videoX", "");
  dev.mkdir("video3");
  EXPECT_TRUE(localWebcams(QString::fromStdString(dev.path())).isEmpty());
  EXPECT_TRUE(localWebcams(QString::fromStdString(dev / "missing")).isEmpty());
  for (const LocalWebcam& camera : localWebcams()) {
    EXPECT_TRUE(camera.deviceName.startsWith("/dev/video")) << camera.deviceName.toStdString();
  }
}

# All third-party packages come from Debian 12 (scripts/install-deps). The main job's own
# (KESTROVA_MAIN_JOB_ONLY) come first; the others only the full build looks for.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs videoio highgui bgsegm)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.2 CONFIG REQUIRED)
find_package(cJSON CONFIG REQUIRED)                 # target: cjson
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(libjpeg-turbo CONFIG REQUIRED)
find_package(PNG REQUIRED)                           # target: PNG::PNG

pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-base-1.0 gstreamer-app-1.0
                  gstreamer-video-1.0 gstreamer-codecparsers-1.0)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)

find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(kestrova_libyuv INTERFACE)
target_include_directories(kestrova_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(kestrova_libyuv INTERFACE ${LIBYUV_LIBRARY})

# SimpleIni as shipped is not header-only and needs a converter choice.
add_library(kestrova_simpleini INTERFACE)
target_compile_definitions(kestrova_simpleini INTERFACE SI_NO_CONVERSION)
target_link_libraries(kestrova_simpleini INTERFACE PkgConfig::SIMPLEINI)

add_library(kestrova_opencv INTERFACE)
target_include_directories(kestrova_opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(kestrova_opencv INTERFACE ${OpenCV_LIBS})
# OpenCV's core alone (cv::Mat), for the libraries every program loads: they bring in
# neither the image codecs (and GDAL with them) nor video input.
add_library(kestrova_opencv_core INTERFACE)
target_include_directories(kestrova_opencv_core SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(kestrova_opencv_core INTERFACE opencv_core)

add_library(kestrova_gstreamer INTERFACE)
target_compile_definitions(kestrova_gstreamer INTERFACE GST_USE_UNSTABLE_API)
target_link_libraries(kestrova_gstreamer INTERFACE PkgConfig::GST)

set(KESTROVA_QT_FOUND OFF)
if(KESTROVA_MAIN_JOB_ONLY)
  return()
endif()

find_package(Boost 1.74 REQUIRED COMPONENTS system filesystem thread date_time)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(websocketpp CONFIG REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(civetweb CONFIG REQUIRED)              # needs the civetweb package as well
find_package(LibXml2 REQUIRED)

pkg_check_modules(GSTRTSPSERVER REQUIRED IMPORTED_TARGET gstreamer-rtsp-server-1.0)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(TCLAP REQUIRED IMPORTED_TARGET tclap)
# The link tells systemd when it serves (sd_notify; libsystemd0 is on every Debian system).
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

find_path(CONCURRENTQUEUE_INCLUDE_DIR concurrentqueue/concurrentqueue.h REQUIRED)
add_library(kestrova_concurrentqueue INTERFACE)
target_include_directories(kestrova_concurrentqueue SYSTEM INTERFACE ${CONCURRENTQUEUE_INCLUDE_DIR})

find_package(Qt5 5.15 QUIET COMPONENTS Core Gui Widgets Network Multimedia Concurrent Test DBus)
if(Qt5_FOUND)
  set(KESTROVA_QT_FOUND ON)
endif()

/* GPU acceleration C interface of libovragpusupportcuda.
 *
 * This build carries no GPU code: every function returns at once and changes nothing;
 * the ones with a result give 0 (no GPU, not a Jetson device, no TensorRT, no encoded
 * bytes, no buffer, pitch 0, no video capture). A host that loads the library therefore
 * sees a machine without GPU support and keeps to its CPU paths. Out-parameters are
 * never written, so callers must not rely on them after a 0 result. */
#ifndef OVRAGPUSUPPORTCUDA_H
#define OVRAGPUSUPPORTCUDA_H

#include <stddef.h>

#if defined(__GNUC__)
#define OVRAGPUSUPPORT_API __attribute__((visibility("default")))
#else
#define OVRAGPUSUPPORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A rectangle of a frame, in pixels. */
typedef struct ovragpusupport_rect {
  int x;
  int y;
  int width;
  int height;
} ovragpusupport_rect;

/* ---- start-up and capabilities ---------------------------------------------------- */
OVRAGPUSUPPORT_API void ovragpusupport_initialize_gpu(int gpu_id);
/* Copies "GPU support is not installed" into `text` with strncpy rules (at most
 * `text_length` bytes; zero-filled past the text; no terminator when the buffer holds
 * 28 bytes or fewer). A null buffer or a length of 0 or less writes nothing. Returns 0. */
OVRAGPUSUPPORT_API int ovragpusupport_has_gpu_support(int gpu_id, char* text, int text_length);
OVRAGPUSUPPORT_API int ovragpusupport_is_jetson(int gpu_id);
OVRAGPUSUPPORT_API void ovragpusupport_set_max_batch_size(int gpu_id, int batch_size);
OVRAGPUSUPPORT_API void ovragpusupport_destroy(int gpu_id);
OVRAGPUSUPPORT_API void ovragpusupport_set_onnxruntime_gpu(int gpu_id, void* session_options);
OVRAGPUSUPPORT_API int ovragpusupport_supports_tensorrt(int gpu_id);

/* ---- images on the device --------------------------------------------------------- */
OVRAGPUSUPPORT_API void ovragpusupport_upload_batch(int gpu_id, const unsigned char* const* images,
                                                    const int* widths, const int* heights,
                                                    int channels, int count);
OVRAGPUSUPPORT_API void ovragpusupport_upload_image(int gpu_id, const unsigned char* image, int width,
                                                    int height, int channels, void* device_image);
OVRAGPUSUPPORT_API void ovragpusupport_download_image(int gpu_id, const void* device_image, int width,
                                                      int height, int channels, unsigned char* host,
                                                      size_t host_length);
OVRAGPUSUPPORT_API void ovragpusupport_get_bgr_gpu_mat(int gpu_id, int slot, void** device_image,
                                                       int* width, int* height, size_t* pitch);
OVRAGPUSUPPORT_API void ovragpusupport_get_singlechannel_gpu_mat(int gpu_id, int slot,
                                                                 void** device_image, int* width,
                                                                 int* height, size_t* pitch);
OVRAGPUSUPPORT_API int ovragpusupport_convert_nv12_to_bgr(int gpu_id, const void* nv12, int width,
                                                          int height, size_t nv12_pitch, void* bgr,
                                                          size_t bgr_pitch);

/* ---- JPEG ------------------------------------------------------------------------- */
/* The encoders return the encoded bytes (released with ovragpusupport_release_jpeg) and
 * their count in `length`; here always a null pointer. */
OVRAGPUSUPPORT_API unsigned char* ovragpusupport_encode_jpeg(int gpu_id, int slot, int quality,
                                                             unsigned long long* length);
OVRAGPUSUPPORT_API unsigned char* ovragpusupport_encode_jpeg_from_mat(int gpu_id,
                                                                      const unsigned char* bgr,
                                                                      int width, int height,
                                                                      size_t step, int quality,
                                                                      unsigned long long* length);
OVRAGPUSUPPORT_API unsigned char* ovragpusupport_encode_jpeg_crop(int gpu_id, int slot,
                                                                  ovragpusupport_rect crop,
                                                                  int target_width, int target_height,
                                                                  int quality,
                                                                  unsigned long long* length);
OVRAGPUSUPPORT_API unsigned char* ovragpusupport_encode_jpeg_crop_from_mat(
    int gpu_id, const unsigned char* bgr, int width, int height, size_t step,
    ovragpusupport_rect crop, int target_width, int target_height, int quality,
    unsigned long long* length);
OVRAGPUSUPPORT_API void ovragpusupport_decode_jpeg(int gpu_id, const unsigned char* jpeg,
                                                   unsigned long long length, void** device_image,
                                                   int* width, int* height);
OVRAGPUSUPPORT_API void ovragpusupport_release_jpeg(unsigned char* jpeg);

/* ---- crops and resizing for recognition ------------------------------------------- */
OVRAGPUSUPPORT_API void ovragpusupport_get_ocr_crops(int gpu_id, int slot,
                                                     const ovragpusupport_rect* regions, int count,
                                                     int crop_width, int crop_height, float* out,
                                                     size_t out_length);
OVRAGPUSUPPORT_API void ovragpusupport_get_vehicle_classifier_crops(int gpu_id, int slot,
                                                                    const ovragpusupport_rect* regions,
                                                                    int count, int crop_width,
                                                                    int crop_height, float* out,
                                                                    size_t out_length);
OVRAGPUSUPPORT_API void ovragpusupport_resize_batch(int gpu_id, const void* const* sources, int count,
                                                    int source_width, int source_height,
                                                    int target_width, int target_height,
                                                    float* out);
OVRAGPUSUPPORT_API void ovragpusupport_resize_batch_integer(int gpu_id, const void* const* sources,
                                                            int count, int source_width,
                                                            int source_height, int target_width,
                                                            int target_height, unsigned char* out);

/* ---- buffers ---------------------------------------------------------------------- */
OVRAGPUSUPPORT_API void* ovragpusupport_allocate_raw_buffer(int gpu_id, size_t bytes);
OVRAGPUSUPPORT_API size_t ovragpusupport_calculate_pitch(int gpu_id, int width, int channels);
OVRAGPUSUPPORT_API void* ovragpusupport_allocate_pitched_buffer(int gpu_id, int width, int height,
                                                                int channels, size_t* pitch);
OVRAGPUSUPPORT_API void ovragpusupport_free_raw_buffer(int gpu_id, void* buffer);
OVRAGPUSUPPORT_API void* ovragpusupport_allocate_pinned_host_buffer(size_t bytes);
OVRAGPUSUPPORT_API void ovragpusupport_free_pinned_host_buffer(void* buffer);

/* ---- video capture ---------------------------------------------------------------- */
/* A capture handle, or a null pointer when there is none. */
OVRAGPUSUPPORT_API void* ovragpusupport_vidcap_initialize(int gpu_id, const char* file_path,
                                                          int* width, int* height);
OVRAGPUSUPPORT_API void* ovragpusupport_vidcap_initialize_stream(int gpu_id, int codec, int* width,
                                                                 int* height);
OVRAGPUSUPPORT_API int ovragpusupport_vidcap_read_video(void* capture, void** device_frame,
                                                        size_t* pitch, long long* timestamp_ms);
OVRAGPUSUPPORT_API int ovragpusupport_vidcap_reload_video(void* capture);
OVRAGPUSUPPORT_API int ovragpusupport_vidcap_read_stream(void* capture, const unsigned char* packet,
                                                         int packet_length, void** device_frame,
                                                         size_t* pitch);
OVRAGPUSUPPORT_API void ovragpusupport_vidcap_destroy(void* capture);

#ifdef __cplusplus
}
#endif

#endif

/* The GPU interface without GPU code: every call returns at once with "nothing". */
#include "ovragpusupportcuda/ovragpusupportcuda.h"

#include <string.h>

/* Casts a parameter to void so the compiler does not warn that a body leaves it unread; nearly
   every function below takes arguments it never looks at. */
#define UNUSED(x) (void)(x)

/* The text ovragpusupport_has_gpu_support copies out: 28 characters, so only a buffer of 29 bytes
   or more receives it with a terminating zero. */
static const char kNotInstalled[] = "GPU support is not installed";

void ovragpusupport_initialize_gpu(int gpu_id) { UNUSED(gpu_id); }

/* Returns 0 in every case, so callers learn "no GPU support" from the result alone and the text
   only explains it; for example, text_length 10 yields "GPU suppor" with no terminating zero. */
int ovragpusupport_has_gpu_support(int gpu_id, char* text, int text_length) {
  UNUSED(gpu_id);
  /* A negative int would turn into a huge size_t for strncpy. */
  if (text == NULL || text_length <= 0) return 0;
  /* strncpy pads the rest of the buffer with zeros up to text_length, so a 40-byte buffer gets the
     28 characters followed by 12 zero bytes. */
  strncpy(text, kNotInstalled, (size_t)text_length);
  return 0;
}

/* 0, meaning not a Jetson device, for every gpu_id. */
int ovragpusupport_is_jetson(int gpu_id) {
  UNUSED(gpu_id);
  return 0;
}

void ovragpusupport_set_max_batch_size(int gpu_id, int batch_size) {
  UNUSED(gpu_id);
  UNUSED(batch_size);
}

/* No state is kept per gpu_id, so there is nothing to release, and a call with or without
   ovragpusupport_initialize_gpu has no effect. */
void ovragpusupport_destroy(int gpu_id) { UNUSED(gpu_id); }

/* The session options are left exactly as the caller built them; no execution provider is added to
   them. */
void ovragpusupport_set_onnxruntime_gpu(int gpu_id, void* session_options) {
  UNUSED(gpu_id);
  UNUSED(session_options);
}

/* 0 tells the host that TensorRT is absent, whatever gpu_id is asked about. */
int ovragpusupport_supports_tensorrt(int gpu_id) {
  UNUSED(gpu_id);
  return 0;
}

void ovragpusupport_upload_batch(int gpu_id, const unsigned char* const* images, const int* widths,
                                 const int* heights, int channels, int count) {
  UNUSED(gpu_id);
  UNUSED(images);
  UNUSED(widths);
  UNUSED(heights);
  UNUSED(channels);
  UNUSED(count);
}

/* Copies nothing, so device_image keeps whatever it held before the call. */
void ovragpusupport_upload_image(int gpu_id, const unsigned char* image, int width, int height,
                                 int channels, void* device_image) {
  UNUSED(gpu_id);
  UNUSED(image);
  UNUSED(width);
  UNUSED(height);
  UNUSED(channels);
  UNUSED(device_image);
}

/* host is not written, so its host_length bytes keep their earlier contents. */
void ovragpusupport_download_image(int gpu_id, const void* device_image, int width, int height,
                                   int channels, unsigned char* host, size_t host_length) {
  UNUSED(gpu_id);
  UNUSED(device_image);
  UNUSED(width);
  UNUSED(height);
  UNUSED(channels);
  UNUSED(host);
  UNUSED(host_length);
}

/* None of the out-parameters is set; a caller reading device_image, width, height or pitch
   afterwards sees the values it had stored there itself. */
void ovragpusupport_get_bgr_gpu_mat(int gpu_id, int slot, void** device_image, int* width,
                                    int* height, size_t* pitch) {
  UNUSED(gpu_id);
  UNUSED(slot);
  UNUSED(device_image);
  UNUSED(width);
  UNUSED(height);
  UNUSED(pitch);
}

void ovragpusupport_get_singlechannel_gpu_mat(int gpu_id, int slot, void** device_image, int* width,
                                              int* height, size_t* pitch) {
  UNUSED(gpu_id);
  UNUSED(slot);
  UNUSED(device_image);
  UNUSED(width);
  UNUSED(height);
  UNUSED(pitch);
}

/* Returns 0 without touching bgr, so the destination frame is never filled. */
int ovragpusupport_convert_nv12_to_bgr(int gpu_id, const void* nv12, int width, int height,
                                       size_t nv12_pitch, void* bgr, size_t bgr_pitch) {
  UNUSED(gpu_id);
  UNUSED(nv12);
  UNUSED(width);
  UNUSED(height);
  UNUSED(nv12_pitch);
  UNUSED(bgr);
  UNUSED(bgr_pitch);
  return 0;
}

/* length is not written, so a caller must test the returned pointer for null instead of relying on
   *length. */
unsigned char* ovragpusupport_encode_jpeg(int gpu_id, int slot, int quality,
                                          unsigned long long* length) {
  UNUSED(gpu_id);
  UNUSED(slot);
  UNUSED(quality);
  UNUSED(length);
  return NULL;
}

unsigned char* ovragpusupport_encode_jpeg_from_mat(int gpu_id, const unsigned char* bgr, int width,
                                                   int height, size_t step, int quality,
                                                   unsigned long long* length) {
  UNUSED(gpu_id);
  UNUSED(bgr);
  UNUSED(width);
  UNUSED(height);
  UNUSED(step);
  UNUSED(quality);
  UNUSED(length);
  return NULL;
}

unsigned char* ovragpusupport_encode_jpeg_crop(int gpu_id, int slot, ovragpusupport_rect crop,
                                               int target_width, int target_height, int quality,
                                               unsigned long long* length) {
  UNUSED(gpu_id);
  UNUSED(slot);
  UNUSED(crop);
  UNUSED(target_width);
  UNUSED(target_height);
  UNUSED(quality);
  UNUSED(length);
  return NULL;
}

unsigned char* ovragpusupport_encode_jpeg_crop_from_mat(int gpu_id, const unsigned char* bgr,
                                                        int width, int height, size_t step,
                                                        ovragpusupport_rect crop, int target_width,
                                                        int target_height, int quality,
                                                        unsigned long long* length) {
  UNUSED(gpu_id);
  UNUSED(bgr);
  UNUSED(width);
  UNUSED(height);
  UNUSED(step);
  UNUSED(crop);
  UNUSED(target_width);
  UNUSED(target_height);
  UNUSED(quality);
  UNUSED(length);
  return NULL;
}

void ovragpusupport_decode_jpeg(int gpu_id, const unsigned char* jpeg, unsigned long long length,
                                void** device_image, int* width, int* height) {
  UNUSED(gpu_id);
  UNUSED(jpeg);
  UNUSED(length);
  UNUSED(device_image);
  UNUSED(width);
  UNUSED(height);
}

/* Receives only the null pointers the encoders return here, so there is nothing to free. */
void ovragpusupport_release_jpeg(unsigned char* jpeg) { UNUSED(jpeg); }

/* The out_length floats at out are left as they were; no crop data is produced for any of the
   count regions. */
void ovragpusupport_get_ocr_crops(int gpu_id, int slot, const ovragpusupport_rect* regions, int count,
                                  int crop_width, int crop_height, float* out, size_t out_length) {
  UNUSED(gpu_id);
  UNUSED(slot);
  UNUSED(regions);
  UNUSED(count);
  UNUSED(crop_width);
  UNUSED(crop_height);
  UNUSED(out);
  UNUSED(out_length);
}

void ovragpusupport_get_vehicle_classifier_crops(int gpu_id, int slot,
                                                 const ovragpusupport_rect* regions, int count,
                                                 int crop_width, int crop_height, float* out,
                                                 size_t out_length) {
  UNUSED(gpu_id);
  UNUSED(slot);
  UNUSED(regions);
  UNUSED(count);
  UNUSED(crop_width);
  UNUSED(crop_height);
  UNUSED(out);
  UNUSED(out_length);
}

/* out is not written for any of the count sources. */
void ovragpusupport_resize_batch(int gpu_id, const void* const* sources, int count, int source_width,
                                 int source_height, int target_width, int target_height,
                                 float* out) {
  UNUSED(gpu_id);
  UNUSED(sources);
  UNUSED(count);
  UNUSED(source_width);
  UNUSED(source_height);
  UNUSED(target_width);
  UNUSED(target_height);
  UNUSED(out);
}

void ovragpusupport_resize_batch_integer(int gpu_id, const void* const* sources, int count,
                                         int source_width, int source_height, int target_width,
                                         int target_height, unsigned char* out) {
  UNUSED(gpu_id);
  UNUSED(sources);
  UNUSED(count);
  UNUSED(source_width);
  UNUSED(source_height);
  UNUSED(target_width);
  UNUSED(target_height);
  UNUSED(out);
}

/* Null for any size, 0 included; ovragpusupport_free_raw_buffer takes that null back without
   effect. */
void* ovragpusupport_allocate_raw_buffer(int gpu_id, size_t bytes) {
  UNUSED(gpu_id);
  UNUSED(bytes);
  return NULL;
}

/* A pitch of 0 for every width and channel count, matching the null buffers the allocators return. */
size_t ovragpusupport_calculate_pitch(int gpu_id, int width, int channels) {
  UNUSED(gpu_id);
  UNUSED(width);
  UNUSED(channels);
  return 0;
}

/* pitch is not set, so the null result is the only sign that no buffer exists. */
void* ovragpusupport_allocate_pitched_buffer(int gpu_id, int width, int height, int channels,
                                             size_t* pitch) {
  UNUSED(gpu_id);
  UNUSED(width);
  UNUSED(height);
  UNUSED(channels);
  UNUSED(pitch);
  return NULL;
}

void ovragpusupport_free_raw_buffer(int gpu_id, void* buffer) {
  UNUSED(gpu_id);
  UNUSED(buffer);
}

/* Null for any byte count; ovragpusupport_free_pinned_host_buffer accepts it back. */
void* ovragpusupport_allocate_pinned_host_buffer(size_t bytes) {
  UNUSED(bytes);
  return NULL;
}

void ovragpusupport_free_pinned_host_buffer(void* buffer) { UNUSED(buffer); }

/* Null, which the header defines as "no capture", and width and height stay unwritten, so no
   handle ever reaches the read, reload or destroy calls. */
void* ovragpusupport_vidcap_initialize(int gpu_id, const char* file_path, int* width, int* height) {
  UNUSED(gpu_id);
  UNUSED(file_path);
  UNUSED(width);
  UNUSED(height);
  return NULL;
}

void* ovragpusupport_vidcap_initialize_stream(int gpu_id, int codec, int* width, int* height) {
  UNUSED(gpu_id);
  UNUSED(codec);
  UNUSED(width);
  UNUSED(height);
  return NULL;
}

/* Returns 0 with device_frame, pitch and timestamp_ms unwritten, for any capture, null included. */
int ovragpusupport_vidcap_read_video(void* capture, void** device_frame, size_t* pitch,
                                     long long* timestamp_ms) {
  UNUSED(capture);
  UNUSED(device_frame);
  UNUSED(pitch);
  UNUSED(timestamp_ms);
  return 0;
}

/* 0 for any handle; no video is reopened. */
int ovragpusupport_vidcap_reload_video(void* capture) {
  UNUSED(capture);
  return 0;
}

/* The packet bytes are never read; the result is 0 and no frame is produced. */
int ovragpusupport_vidcap_read_stream(void* capture, const unsigned char* packet, int packet_length,
                                      void** device_frame, size_t* pitch) {
  UNUSED(capture);
  UNUSED(packet);
  UNUSED(packet_length);
  UNUSED(device_frame);
  UNUSED(pitch);
  return 0;
}

/* Nothing to release, since neither initializer hands out a handle. */
void ovragpusupport_vidcap_destroy(void* capture) { UNUSED(capture); }

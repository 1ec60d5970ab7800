/* Every export called from C, built with AddressSanitizer: the capability text with
 * strncpy rules on exact-size heap buffers (an overrun aborts the run), nothing written
 * for a null buffer or a length of 0 or less, and every other call a no-op with result 0
 * however it is called. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ovragpusupportcuda/ovragpusupportcuda.h"

/* Counts failed checks across the whole run; a failing check is reported and the run goes on, and
   main turns a non-zero count into exit status 1. */
static int failures = 0;

/* The do/while(0) wrapper makes CHECK a single statement, so it can follow an unbraced if, as the
   tail checks below do. */
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

/* 28 characters long, so the buffer lengths 27, 28 and 29 sit on either side of the copy's
   boundary. */
static const char kText[] = "GPU support is not installed";

/* Gives 1 for n == 0, so an empty tail passes. */
static int all_bytes(const unsigned char* p, size_t n, unsigned char value) {
  size_t i;
  for (i = 0; i < n; ++i)
    if (p[i] != value) return 0;
  return 1;
}

static void capability_text_in_buffers_of_every_size(void) {
  /* length, bytes of the text copied; the rest of the buffer must be zero. */
  static const int lengths[] = {1, 10, 27, 28, 29, 64, 4096};
  size_t k;
  CHECK(strlen(kText) == 28);
  for (k = 0; k < sizeof lengths / sizeof lengths[0]; ++k) {
    const int length = lengths[k];
    /* Exactly `length` bytes on the heap: one byte more written is an ASan error. */
    unsigned char* buffer = malloc((size_t)length);
    /* Bytes of text expected: min(length, 28). For length 10 that is 10 with no tail; for 29 it is
       28 text bytes followed by one zero byte; for 28 it is the whole text with no terminator. */
    const size_t copied = length < 28 ? (size_t)length : 28;
    /* 0x55 marks bytes never written, so it tells untouched bytes apart from the zero padding the
       copy must add. */
    memset(buffer, 0x55, (size_t)length);
    CHECK(ovragpusupport_has_gpu_support(0, (char*)buffer, length) == 0);
    CHECK(memcmp(buffer, kText, copied) == 0);
    /* Under strncpy rules every byte after the text up to `length` is zero; for 4096 that is 4068
       bytes. */
    if ((size_t)length > copied) CHECK(all_bytes(buffer + copied, (size_t)length - copied, 0));
    /* 36 = 64 - 28, the same zero tail checked again by its fixed offsets. */
    if (length == 64) CHECK(all_bytes(buffer + 28, 36, 0));
    free(buffer);
  }
}

static void nothing_written_for_null_or_non_positive_length(void) {
  /* INT_MIN checks that the most negative length is treated like any other non-positive one. */
  static const int lengths[] = {0, -1, -28, INT_MIN};
  unsigned char buffer[32];
  size_t k;
  for (k = 0; k < sizeof lengths / sizeof lengths[0]; ++k) {
    /* Refilled each pass, so a write made for one length is not hidden by the next. */
    memset(buffer, 0x55, sizeof buffer);
    /* A first argument other than 0 must not change the outcome either. */
    CHECK(ovragpusupport_has_gpu_support(7, (char*)buffer, lengths[k]) == 0);
    CHECK(all_bytes(buffer, sizeof buffer, 0x55));
  }
  /* A null buffer must be ignored whatever the length, including a positive one. */
  CHECK(ovragpusupport_has_gpu_support(0, NULL, 64) == 0);
  CHECK(ovragpusupport_has_gpu_support(0, NULL, -1) == 0);
  CHECK(ovragpusupport_has_gpu_support(0, NULL, 0) == 0);
}

/* Calls everything else once with null pointers and once with one-byte buffers and odd
 * numbers; the buffers must come back untouched. */
static void every_other_call_is_a_no_op(int round) {
  /* Each output sits in its own exact-size heap block, so any write past its end is an
     AddressSanitizer error. */
  unsigned char* byte = malloc(1);
  int* number = malloc(sizeof(int));
  size_t* size = malloc(sizeof(size_t));
  void** handle = malloc(sizeof(void*));
  long long* stamp = malloc(sizeof(long long));
  unsigned long long* length = malloc(sizeof(unsigned long long));
  float* value = malloc(sizeof(float));
  /* Negative and oversized fields, so no call may depend on a sane rectangle. */
  const ovragpusupport_rect rect = {-5, -5, 100000, -1};
  /* Round 0 passes 0 and null pointers; round 1 passes -1 and the real blocks. */
  const int n = round == 0 ? 0 : -1;
  const int use = round != 0;
  /* `handle` holds a pointer to `byte`, so the pointer-to-pointer arguments lead to a readable
     byte in round 1. */
  const void* const* sources = use ? (const void* const*)handle : NULL;

  *byte = 0x5a;
  *number = 0x5a5a;
  *size = 0x5a5a;
  *handle = byte;
  *stamp = 0x5a5a;
  *length = 0x5a5a;
  *value = 2.5f;

  ovragpusupport_initialize_gpu(n);
  CHECK(ovragpusupport_is_jetson(n) == 0);
  ovragpusupport_set_max_batch_size(n, INT_MAX);
  ovragpusupport_set_onnxruntime_gpu(n, use ? byte : NULL);
  CHECK(ovragpusupport_supports_tensorrt(n) == 0);

  ovragpusupport_upload_batch(n, use ? (const unsigned char* const*)handle : NULL,
                              use ? number : NULL, use ? number : NULL, 3, INT_MAX);
  ovragpusupport_upload_image(n, use ? byte : NULL, 1920, 1080, 3, use ? byte : NULL);
  ovragpusupport_download_image(n, use ? byte : NULL, 1920, 1080, 3, use ? byte : NULL, 1);
  ovragpusupport_get_bgr_gpu_mat(n, 3, use ? handle : NULL, use ? number : NULL,
                                 use ? number : NULL, use ? size : NULL);
  ovragpusupport_get_singlechannel_gpu_mat(n, 3, use ? handle : NULL, use ? number : NULL,
                                           use ? number : NULL, use ? size : NULL);
  CHECK(ovragpusupport_convert_nv12_to_bgr(n, use ? byte : NULL, 1920, 1080, 2048,
                                           use ? byte : NULL, 1) == 0);

  CHECK(ovragpusupport_encode_jpeg(n, 0, 90, use ? length : NULL) == NULL);
  CHECK(ovragpusupport_encode_jpeg_from_mat(n, use ? byte : NULL, 640, 480, 1920, 90,
                                            use ? length : NULL) == NULL);
  CHECK(ovragpusupport_encode_jpeg_crop(n, 0, rect, 64, 64, 90, use ? length : NULL) == NULL);
  CHECK(ovragpusupport_encode_jpeg_crop_from_mat(n, use ? byte : NULL, 640, 480, 1920, rect, 64,
                                                 64, 90, use ? length : NULL) == NULL);
  ovragpusupport_decode_jpeg(n, use ? byte : NULL, 1, use ? handle : NULL, use ? number : NULL,
                             use ? number : NULL);
  ovragpusupport_release_jpeg(use ? byte : NULL);

  ovragpusupport_get_ocr_crops(n, 0, use ? &rect : NULL, 1, 128, 32, use ? value : NULL, 1);
  ovragpusupport_get_vehicle_classifier_crops(n, 0, use ? &rect : NULL, 1, 224, 224,
                                              use ? value : NULL, 1);
  ovragpusupport_resize_batch(n, sources, 8, 1920, 1080, 640, 640, use ? value : NULL);
  ovragpusupport_resize_batch_integer(n, sources, 8, 1920, 1080, 640, 640, use ? byte : NULL);

  /* (size_t)-1 is the largest size; it must still give null. */
  CHECK(ovragpusupport_allocate_raw_buffer(n, (size_t)-1) == NULL);
  CHECK(ovragpusupport_calculate_pitch(n, 1920, 3) == 0);
  CHECK(ovragpusupport_allocate_pitched_buffer(n, 1920, 1080, 3, use ? size : NULL) == NULL);
  ovragpusupport_free_raw_buffer(n, use ? byte : NULL);
  CHECK(ovragpusupport_allocate_pinned_host_buffer(1024) == NULL);
  ovragpusupport_free_pinned_host_buffer(use ? byte : NULL);

  CHECK(ovragpusupport_vidcap_initialize(n, use ? "/nonexistent.mp4" : NULL, use ? number : NULL,
                                         use ? number : NULL) == NULL);
  CHECK(ovragpusupport_vidcap_initialize_stream(n, 1, use ? number : NULL, use ? number : NULL) ==
        NULL);
  CHECK(ovragpusupport_vidcap_read_video(use ? byte : NULL, use ? handle : NULL, use ? size : NULL,
                                         use ? stamp : NULL) == 0);
  CHECK(ovragpusupport_vidcap_reload_video(use ? byte : NULL) == 0);
  CHECK(ovragpusupport_vidcap_read_stream(use ? byte : NULL, use ? byte : NULL, 1,
                                          use ? handle : NULL, use ? size : NULL) == 0);
  ovragpusupport_vidcap_destroy(use ? byte : NULL);
  ovragpusupport_destroy(n);

  /* Every value set before the calls must survive them, proving nothing was written through any
     argument. */
  CHECK(*byte == 0x5a);
  CHECK(*number == 0x5a5a);
  CHECK(*size == 0x5a5a);
  CHECK(*handle == byte);
  CHECK(*stamp == 0x5a5a);
  CHECK(*length == 0x5a5a);
  CHECK(*value == 2.5f);
  /* Each block is freed, so leak checking also covers this test. */
  free(byte);
  free(number);
  free(size);
  free(handle);
  free(stamp);
  free(length);
  free(value);
}

int main(void) {
  int round;
  capability_text_in_buffers_of_every_size();
  nothing_written_for_null_or_non_positive_length();
  /* Any number of times, in any order. */
  for (round = 0; round < 3; ++round) every_other_call_is_a_no_op(round % 2);
  /* Run again after the no-op rounds to show that none of those calls changed how the capability
     text is written. */
  capability_text_in_buffers_of_every_size();
  /* A non-zero exit marks the run as failed for whatever runs the test. */
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}

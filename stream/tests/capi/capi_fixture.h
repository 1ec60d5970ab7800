/* What the C interface test needs from outside the stream library: a recognition engine
 * and a vehicle classifier with a private configuration, and frames with drawn plates.
 * Written in C++ (the engine and the plate drawing are C++), callable from C. */
#ifndef CAPI_FIXTURE_H
#define CAPI_FIXTURE_H

#include <stddef.h>

#include <ovrastream/ovrastream_c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct capi_fixture capi_fixture;

/* mode: "read" or "nothing". NULL when the engine cannot be set up. */
capi_fixture* capi_fixture_create(const char* mode);
void capi_fixture_free(capi_fixture* fixture);
ovrastream_engine* capi_fixture_engine(capi_fixture* fixture);
ovrastream_classifier* capi_fixture_classifier(capi_fixture* fixture);

/* A 1280x720 BGR frame (malloc'd, rows packed) with up to two cars: a plate `text` whose
 * top-left corner is at (x, y) on a vehicle of colour index `colour`; NULL texts are left
 * out. Release with free(). */
unsigned char* capi_frame(const char* text1, int x1, int y1, int colour1, const char* text2, int x2,
                          int y2, int colour2);
/* The same frame as JPEG bytes (malloc'd; *length set). */
unsigned char* capi_frame_jpeg(const char* text1, int x1, int y1, size_t* length);

#ifdef __cplusplus
}
#endif

#endif

/* Drives streams through the plain C interface only: empty results, refused input,
 * frames with drawn plates, frame and batch responses, and the group JSON arrays. Every
 * response is released with its free function; the test runs under AddressSanitizer,
 * whose leak check fails the run for anything left unreleased. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ovrastream/ovrastream_c.h>

#include "capi_fixture.h"

static int failures = 0;

/* Counts failures instead of aborting, so every later check still runs and every response is still
   freed, which keeps the leak check meaningful; the do/while(0) makes the macro one statement, so
   it can follow an unbraced if as it does in two_cars. */
#define CHECK(condition)                                                       \
  do {                                                                         \
    if (!(condition)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Frame times start at a fixed epoch in milliseconds and step 40 ms per frame, so twelve frames
   span 440 ms. */
#define START_MS 1700000000000LL
#define FRAME_MS 40

/* A NULL text counts as not containing the part, so a check on a missing response fails instead of
   crashing. */
static int contains(const char* text, const char* part) { return text != NULL && strstr(text, part) != NULL; }

/* Counts non-overlapping matches, because the search resumes after the whole match: "aaaa" holds
   "aa" twice, not three times. */
static int count_of(const char* text, const char* part) {
  int n = 0;
  const char* at = text;
  while (at != NULL && (at = strstr(at, part)) != NULL) {
    ++n;
    at += strlen(part);
  }
  return n;
}

static int has_whitespace(const char* text) {
  /* The group texts hold no blanks (plates, ids and uuids here have none). */
  return strpbrk(text, " \n\r\t") != NULL;
}

/* Pushes one raw frame and recognises it as a batch; returns the batch response. */
static ovrastream_batch_response* drive_frame(ovrastream_stream* h, ovrastream_engine* engine, const char* t1,
                                              int x1, int y1, int c1, const char* t2, int x2, int y2, int c2,
                                              long long epoch_ms) {
  /* The pixel buffer is pushed below as 1280 x 720 with 3 bytes per pixel; a NULL text draws no
     plate there, as two_cars uses for its plateless frame. */
  unsigned char* pixels = capi_frame(t1, x1, y1, c1, t2, x2, y2, c2);
  CHECK(pixels != NULL);
  /* Push answers the queue size, so 1 holds only while each earlier batch has drained the queue. */
  CHECK(ovrastream_push_frame(h, pixels, 3, 1280, 720, epoch_ms) == 1);
  free(pixels); /* the stream copied the pixels */
  return ovrastream_process_batch(h, engine);
}

static void empty_and_refused(void) {
  /* Every call on a NULL stream must be harmless: cleanup does nothing and the queue size reads
     -1. */
  ovrastream_cleanup(NULL);
  CHECK(ovrastream_get_queue_size(NULL) == -1);
  /* Even with no stream the result is an allocated "[]" that still goes to the free function. */
  char* none = ovrastream_pop_completed_groups(NULL, 0);
  CHECK(none != NULL && strcmp(none, "[]") == 0);
  ovrastream_free_response_string(none);

  ovrastream_stream* h = ovrastream_init(5, 0);
  CHECK(h != NULL);
  CHECK(ovrastream_get_queue_size(h) == 0);
  CHECK(ovrastream_video_file_active(h) == 0);

  char* groups = ovrastream_pop_completed_groups(h, 0);
  CHECK(groups != NULL && strcmp(groups, "[]") == 0);
  ovrastream_free_response_string(groups);
  char* open = ovrastream_peek_active_groups(h);
  CHECK(open != NULL && strcmp(open, "[]") == 0);
  ovrastream_free_response_string(open);

  /* Skipping with nothing queued still yields a response: no image, a non-NULL jpeg pointer of
     size 0, and -1 for both time and frame number. */
  ovrastream_frame_response* skipped = ovrastream_skip_frame(h, 1);
  CHECK(skipped != NULL);
  if (skipped != NULL) {
    CHECK(skipped->has_jpeg == 0);
    CHECK(skipped->jpeg_size == 0);
    CHECK(skipped->jpeg != NULL);
    CHECK(skipped->epoch_ms == -1);
    CHECK(skipped->frame_number == -1);
    CHECK(contains(skipped->results_json, "\"data_type\":\"ovra_results\""));
  }
  ovrastream_free_frame_response(skipped);

  /* An empty queue gives an empty batch even with no engine, and its frames pointer is still
     non-NULL. */
  ovrastream_batch_response* batch = ovrastream_process_batch(h, NULL);
  CHECK(batch != NULL && batch->count == 0 && batch->frames != NULL);
  ovrastream_free_batch_response(batch);

  /* Each refused push answers -1 and queues nothing, as the size check after them confirms. */
  CHECK(ovrastream_push_frame_encoded(h, NULL, 0, START_MS) == -1);
  CHECK(ovrastream_push_frame_encoded(h, "not an image", 12, START_MS) == -1);
  CHECK(ovrastream_push_frame(h, NULL, 3, 1280, 720, START_MS) == -1);
  CHECK(ovrastream_get_queue_size(h) == 0);

  /* NULL texts count as empty; a template the formatter rejects is refused. */
  ovrastream_set_env_parameters(h, NULL, NULL, 3);
  ovrastream_set_uuid_format(h, NULL);
  ovrastream_set_uuid_format(h, "{nope}");
  /* Turning recording off, connecting a NULL file and disconnecting with no file connected must
     all pass without effect before cleanup. */
  ovrastream_set_record_video(h, 0, 0, NULL);
  ovrastream_connect_video_file(h, NULL, 0);
  ovrastream_disconnect_video_file(h);
  ovrastream_cleanup(h);
}

static void one_car(ovrastream_engine* engine, ovrastream_classifier* classifier) {
  ovrastream_stream* h = ovrastream_init(5, 0);
  /* Camera id 7 comes back as "camera_id":7, and through the template "{camera}-{frame}" it gives
     the uuids "7-0" for frame 0 and "7-11" for frame 11. */
  ovrastream_set_env_parameters(h, "c1", "a1", 7);
  ovrastream_set_uuid_format(h, "{camera}-{frame}");
  /* Minimum 2 events, maximum 500, confidence 84 and a 2000 ms gap, which decides when the group
     below closes. */
  ovrastream_set_group_parameters(h, 2, 500, 84.0f, 2000);
  /* With this setting every plate frame below carries a JPEG, while the plateless frame later
     carries none. */
  ovrastream_set_encode_jpeg(h, 1);

  int k;
  for (k = 0; k < 12; ++k) {
    const long long epoch = START_MS + FRAME_MS * k;
    /* The plate moves 30 px right and 5 px down per frame, from (80, 380) at k = 0 to (410, 435)
       at k = 11, so the twelve reads form one group. */
    ovrastream_batch_response* batch = drive_frame(h, engine, "ABC1234", 80 + 30 * k, 380 + 5 * k, 0, NULL, 0, 0, 0, epoch);
    CHECK(batch != NULL && batch->count == 1);
    if (batch != NULL && batch->count == 1) {
      const ovrastream_frame_response* f = batch->frames[0];
      CHECK(f->epoch_ms == epoch);
      CHECK(f->frame_number == k);
      CHECK(f->has_jpeg == 1);
      /* A JPEG starts with the bytes FF D8. */
      CHECK(f->jpeg_size > 2 && f->jpeg[0] == 0xFF && f->jpeg[1] == 0xD8);
      CHECK(contains(f->results_json, "\"plate\":\"ABC1234\""));
      CHECK(batch->results_json != NULL && batch->results_json[0] == '[');
      CHECK(contains(batch->results_json, "\"plate\":\"ABC1234\""));
    }
    ovrastream_free_batch_response(batch);
  }

  /* The open group is listed, but without any of the image fields the popped group carries. */
  char* open = ovrastream_peek_active_groups(h);
  CHECK(open != NULL && open[0] == '[' && count_of(open, "\"data_type\":\"ovra_group\"") == 1);
  CHECK(contains(open, "\"best_plate_number\":\"ABC1234\""));
  CHECK(!contains(open, "vehicle_crop_jpeg") && !contains(open, "best_plate_jpeg") && !contains(open, "overview_jpeg"));
  ovrastream_free_response_string(open);

  char* groups = ovrastream_pop_completed_groups(h, 1);
  /* The last frame time is only 440 ms past the first, inside the 2000 ms gap, so nothing is
     complete yet. */
  CHECK(groups != NULL && strcmp(groups, "[]") == 0); /* open until frame time moves on */
  ovrastream_free_response_string(groups);

  /* A frame without plates 3 s later, pushed encoded and taken by process_frame. */
  size_t length = 0;
  unsigned char* jpeg = capi_frame_jpeg(NULL, 0, 0, &length);
  CHECK(jpeg != NULL && length > 0);
  /* This frame is stamped 3000 ms after the last plate frame (START_MS + 440), past the 2000 ms
     gap, so the group can close; its frame number continues at 12. */
  CHECK(ovrastream_push_frame_encoded(h, jpeg, length, START_MS + 3000 + FRAME_MS * 11) == 1);
  free(jpeg);
  ovrastream_frame_response* later = ovrastream_process_frame(h, engine);
  CHECK(later != NULL && later->frame_number == 12 && later->has_jpeg == 0 && later->jpeg_size == 0);
  CHECK(later != NULL && !contains(later->results_json, "\"plate\":"));
  ovrastream_free_frame_response(later);

  groups = ovrastream_pop_completed_groups_and_recognize_vehicle_signature(h, engine, classifier, 1);
  CHECK(groups != NULL);
  if (groups != NULL) {
    /* 26 is the length of the expected opening: bracket, brace, the quoted key, the colon and the
       quoted "ovra_group". */
    CHECK(strncmp(groups, "[{\"data_type\":\"ovra_group\"", 26) == 0);
    CHECK(groups[strlen(groups) - 1] == ']');
    /* A single "data_type" means exactly one group and no other typed object inside it. */
    CHECK(count_of(groups, "\"data_type\"") == 1);
    CHECK(contains(groups, "\"best_plate_number\":\"ABC1234\""));
    CHECK(contains(groups, "\"strip_identifying_information\":\"false\""));
    CHECK(contains(groups, "\"camera_id\":7"));
    CHECK(contains(groups, "\"company_id\":\"c1\""));
    CHECK(contains(groups, "\"7-0\"") && contains(groups, "\"7-11\"")); /* uuids from the template */
    CHECK(contains(groups, "\"best_plate_jpeg\":\"") && contains(groups, "\"vehicle_crop_jpeg\":\""));
    CHECK(!contains(groups, "\"vehicle_signature\":\"\"")); /* filled from the vehicle crop */
    CHECK(!has_whitespace(groups));
  }
  ovrastream_free_response_string(groups);

  groups = ovrastream_pop_completed_groups(h, 0);
  /* The group was handed out by the previous pop, so popping again finds nothing. */
  CHECK(groups != NULL && strcmp(groups, "[]") == 0); /* handed out once */
  ovrastream_free_response_string(groups);
  ovrastream_cleanup(h);
}

static void two_cars(ovrastream_engine* engine, ovrastream_classifier* classifier) {
  /* Each frame holds two plates in the same column, one at y 120 and one at y 480, moving right
     together. */
  ovrastream_stream* h = ovrastream_init(5, 0);
  int k;
  for (k = 0; k < 6; ++k) {
    ovrastream_batch_response* batch =
        drive_frame(h, engine, "WXY9876", 100 + 30 * k, 120, 1, "KLM5432", 100 + 30 * k, 480, 2, START_MS + FRAME_MS * k);
    CHECK(batch != NULL && batch->count == 1);
    /* Both plates are read in every frame, each with its own plate index. */
    if (batch != NULL && batch->count == 1) CHECK(count_of(batch->frames[0]->results_json, "\"plate_index\"") == 2);
    ovrastream_free_batch_response(batch);
  }
  ovrastream_batch_response* batch =
      drive_frame(h, engine, NULL, 0, 0, 0, NULL, 0, 0, 0, START_MS + 5000);
  ovrastream_free_batch_response(batch);

  /* Here the popped groups carry no best_plate_jpeg or vehicle_crop_jpeg, unlike the groups popped
     in one_car. */
  char* groups = ovrastream_pop_completed_groups_and_recognize_vehicle(h, classifier, 0);
  CHECK(groups != NULL);
  if (groups != NULL) {
    CHECK(count_of(groups, "{\"data_type\":\"ovra_group\"") == 2);
    /* Exactly one "},{" joins the two groups, with no whitespace between them. */
    CHECK(count_of(groups, "},{\"data_type\"") == 1);
    CHECK(groups[0] == '[' && strcmp(groups + strlen(groups) - 2, "}]") == 0);
    CHECK(contains(groups, "\"best_plate_number\":\"WXY9876\"") && contains(groups, "\"best_plate_number\":\"KLM5432\""));
    CHECK(!contains(groups, "best_plate_jpeg") && !contains(groups, "vehicle_crop_jpeg"));
  }
  ovrastream_free_response_string(groups);
  ovrastream_cleanup(h);
}

int main(void) {
  /* Without the fixture no engine or classifier exists, so the run stops with status 1 before any
     test. */
  capi_fixture* fixture = capi_fixture_create("read");
  if (fixture == NULL) {
    fprintf(stderr, "cannot set up the recognition engine\n");
    return 1;
  }
  empty_and_refused();
  one_car(capi_fixture_engine(fixture), capi_fixture_classifier(fixture));
  two_cars(capi_fixture_engine(fixture), capi_fixture_classifier(fixture));
  /* The fixture is freed before returning, so only what the tests leave behind could show in the
     leak check. */
  capi_fixture_free(fixture);
  /* Any failed check makes the run exit with status 1. */
  if (failures > 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C interface: all checks passed\n");
  return 0;
}

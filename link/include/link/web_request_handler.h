// The GET-only local HTTP API of the link daemon: plate images (whole, scaled or
// cropped), their metadata, recorded clips, key lists, a diagnostics page, a test image
// and an in-memory GPS position. The server library calls handleGet from many worker
// threads at once on the one handler.
//
// Store keys taken from request paths are opaque lookups in the rolling stores; no
// request ever names a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <CivetServer.h>

class DaemonConfig;
class RingVault;

class WebRequestHandler : public CivetHandler {
public:
  // Marker of an unset position (exactly representable as a float).
  static constexpr float kGpsUnset = -15352352.0f;

  WebRequestHandler();
  ~WebRequestHandler() override;

  // Answers one GET request; always true (also for failures, which get an error reply).
  bool handleGet(CivetServer* server, struct mg_connection* conn) override;

  // Reads the key's blob; while it is missing, retries three times after a pause (the
  // writer may still be committing it). True when found.
  bool readBlob(std::string key, std::vector<unsigned char>& out, RingVault* store);
  // A request's blob behind the connection gate: one read per attempt, the gate asking
  // again after the pause (the worker does not sleep); readBlob for a request without it.
  enum class Lookup { Found, Missing, ReadAgain };
  Lookup lookUp(struct mg_connection* conn, const std::string& key, std::vector<unsigned char>& out,
                RingVault* store);
  // The reply that asks the gate to pass the request on again after the pause.
  void sendReadAgain(struct mg_connection* conn);
  // "{}" while unset, else {"gps_latitude":<lat>, "gps_longitude":<lon>}.
  std::string gpsJson() const;
  // Writes a plain-text error reply with 404, 400 or (any other code) 500.
  void sendError(struct mg_connection* conn, int code, const std::string& message);

  void setStores(RingVault* imageStore, RingVault* videoStore);
  void setConfig(DaemonConfig* config);
  void resetGps();

  // Pause between the retries of readBlob in milliseconds (120 by default); tests shorten it.
  void setRetryPauseMs(int ms) { retryPauseMs_ = ms; }

private:
  void answer(struct mg_connection* conn, const std::string& path, const char* query);
  void answerRoot(struct mg_connection* conn);
  void answerList(struct mg_connection* conn, const char* query, RingVault* store);
  void answerMeta(struct mg_connection* conn, const std::string& path);
  void answerVideo(struct mg_connection* conn, const std::string& path);
  void answerCrop(struct mg_connection* conn, const std::string& path, const char* query);
  void answerImage(struct mg_connection* conn, const std::string& path, const char* query);
  void answerGpsSet(struct mg_connection* conn, const char* query);
  bool debugOn() const;

  // Both floats in one word, so a reader never sees half of an old and half of a new pair.
  static uint64_t packGps(float latitude, float longitude);

  RingVault* imageStore_ = nullptr;
  RingVault* videoStore_ = nullptr;
  DaemonConfig* config_ = nullptr;
  std::atomic<uint64_t> gps_;
  std::atomic<int> retryPauseMs_{120};
};

// Recognition of queued frames on the caller's thread.
#include "ovra_stream_impl.h"

#include <ovralog/ovralog.h>

namespace ovra {

namespace {

void log_unavailable(const char* operation) {
  OvraLogEntry().error() << operation << " is not available in this build";
}

}  // namespace

std::vector<StreamFrameResult> OvraStreamImpl::process_batch(Ovra* /*engine*/) {
  log_unavailable("process_batch");
  return {};
}

StreamFrameResult OvraStreamImpl::process_frame(Ovra* /*engine*/) {
  log_unavailable("process_frame");
  return StreamFrameResult();
}

StreamFrameResult OvraStreamImpl::skip_frame(bool /*encode_jpeg*/) {
  log_unavailable("skip_frame");
  return StreamFrameResult();
}

std::string OvraStreamImpl::toJson(OvraResults /*results*/, std::string /*agent_type*/,
                                   bool /*flag*/) {
  log_unavailable("toJson");
  return std::string();
}

void OvraStreamImpl::recognize_vehicle(OvraGroupResult* /*group*/,
                                       VehicleClassifier* /*classifier*/) {
  log_unavailable("recognize_vehicle");
}

void OvraStreamImpl::recognize_vehicle(OvraGroupResult* /*group*/, VehicleClassifier* /*classifier*/,
                                       Ovra* /*engine*/) {
  log_unavailable("recognize_vehicle");
}

}  // namespace ovra

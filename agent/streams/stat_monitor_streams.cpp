// The status monitor's view of live streams. Apart from the monitor itself so that a
// program sending a heartbeat without streams (registration) needs no stream library.
#include <ovrastream/ovra_stream.h>

#include "agent/webclient/stat_monitor.h"

namespace ovra {

void StatMonitor::addStream(OvraStream* stream) {
  addStreamReader([stream] {
    StreamReading reading;
    reading.stats = stream->getStats();
    reading.camera_id = stream->get_camera_id();
    reading.url = stream->get_stream_url();
    return reading;
  });
}

}  // namespace ovra

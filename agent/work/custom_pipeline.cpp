#include "agent/work/jobs.h"

namespace agentwork {

// As the stream library tells them apart: a strategy name never holds "!".
bool isCustomPipeline(const std::string& strategy) { return strategy.find('!') != std::string::npos; }

}  // namespace agentwork

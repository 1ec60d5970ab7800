#include "registration_address.h"

#include "agent/config/deployment.h"

std::string registrationAddress(const std::string& typed) {
  if (typed.empty()) return cloudProductionUrl();
  const std::string scheme = typed.substr(0, 4);
  if (scheme == "http" || scheme == "HTTP" || scheme == "Http") return typed;
  return "https://" + typed;
}

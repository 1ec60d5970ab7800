#include "registration_address.h"

#include "agent/config/deployment.h"
#include "agent/webclient/http.h"

std::string registrationAddress(const std::string& typed) {
  if (typed.empty()) return cloudProductionUrl();
  return withHttpsScheme(typed);
}

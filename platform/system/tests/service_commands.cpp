// Prints what the service-control layer may run, for the polkit rule's test: the units,
// the verbs and every command line (without pkexec), one per line; and what the link runs
// as the service account: the agent's unit with the verbs a request may name.
#include <iostream>

#include "ovrasystem/service_control.h"

int main() {
  for (const std::string& unit : ovrasystem::serviceUnits()) std::cout << "unit " << unit << "\n";
  for (const ovrasystem::ServiceAction action : ovrasystem::serviceActions()) {
    std::cout << "verb " << ovrasystem::serviceActionName(action) << "\n";
  }
  for (const ovrasystem::ServiceAction action : ovrasystem::serviceActions()) {
    for (const std::string& unit : ovrasystem::serviceUnits()) {
      for (const bool noBlock : {false, true}) {
        std::string line;
        for (const std::string& word : ovrasystem::serviceCommandLine(action, unit, true, noBlock)) {
          line += (line.empty() ? "" : " ") + word;
        }
        std::cout << "command " << line << "\n";
      }
    }
  }
  std::cout << "account-unit " << ovrasystem::serviceUnit("Kestrova Agent") << "\n";
  for (const ovrasystem::ServiceAction action : ovrasystem::serviceActions()) {
    ovrasystem::ServiceAction named;
    if (ovrasystem::serviceActionFromName(ovrasystem::serviceActionName(action), &named)) {
      std::cout << "account-verb " << ovrasystem::serviceActionName(action) << "\n";
    }
  }
  return 0;
}

#pragma once

#include <memory>

namespace qv {

class MasterClock;
class HTTPClient;
class LastActivityLedger;
class ExamContext;
class PermissionsContext;
class NetworkContext;
class SensorTally;
class Token;
struct Settings;

// The shared objects that every sensor and the shutdown work with; made once by the sensor container
// and copied, so that all of them share the same instances.
struct SensorDependencies {
  std::shared_ptr<MasterClock> clock;
  std::shared_ptr<HTTPClient> http;
  std::shared_ptr<ExamContext> exam;
  std::shared_ptr<PermissionsContext> permissions;
  std::shared_ptr<NetworkContext> network;
  // The session token of the signed-in student.
  std::shared_ptr<Token> token;
  // The run tally every sensor counts in; required by every sensor.
  std::shared_ptr<SensorTally> tally;
  // The run's last-activity ledger; required by every sensor.
  std::shared_ptr<LastActivityLedger> ledger;
  // The deployment settings; required by the outbox's uploads.
  std::shared_ptr<const Settings> settings;
};

}  // namespace qv

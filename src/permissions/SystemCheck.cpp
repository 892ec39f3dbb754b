#include "permissions/SystemCheck.h"

#include <utility>

#include "core/LogSafe.h"
#include "core/LoggerUtil.h"
#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/api/MessageResponse.h"
#include "core/api/URLRequest.h"
#include "core/http/HTTPClient.h"
#include "permissions/ScreenRecordingProbe.h"
#include "platform/ScreenCaptureAccess.h"
#include "runtime/Fatal.h"
#include "session/PermissionRule.h"
#include "session/PermissionsContext.h"

namespace qv {

namespace {

bool isAtLeast(const OperatingSystemVersion& version, const OperatingSystemVersion& minimum) {
  if (version.major != minimum.major) return version.major > minimum.major;
  if (version.minor != minimum.minor) return version.minor > minimum.minor;
  return version.patch >= minimum.patch;
}

}  // namespace

std::string requirementLogLine(const RequirementResponse::Requirement& requirement) {
  std::string systems = "[";
  for (std::size_t i = 0; i < requirement.operatingSystems.size(); ++i) {
    if (i > 0) systems += ", ";
    systems += "\"" + LogSafe::escaped(requirement.operatingSystems[i]) + "\"";
  }
  systems += "]";
  return "GetRequirement: macOS " + systems + ", min. disk " +
         std::to_string(requirement.minimumHarddiskSpace.value_or(0)) + " bytes, min. version " +
         (requirement.minimumClientVersion ? LogSafe::escaped(*requirement.minimumClientVersion) : "-");
}

SystemCheck::SystemCheck(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

std::shared_ptr<SystemCheck> SystemCheck::make(Dependencies dependencies) {
  QV_CHECK(dependencies.logger != nullptr, "the system checks need the log");
  QV_CHECK(dependencies.probe != nullptr, "the system checks need the screen-recording probe");
  QV_CHECK(dependencies.displays != nullptr, "the system checks need the displays' capture access");
  QV_CHECK(dependencies.settings != nullptr, "the system checks need the settings");
  QV_CHECK(dependencies.makeClient || dependencies.curl != nullptr, "the system checks need an HTTPS client");
  std::shared_ptr<SystemCheck> checks(new SystemCheck(std::move(dependencies)));
  std::weak_ptr<SystemCheck> weak = checks;
  checks->requirements_ = RequirementsCache::make([weak](RequirementsCache::Answer done) {
    if (auto self = weak.lock()) {
      self->fetchRequirement(std::move(done));
    } else {
      done(std::nullopt);
    }
  });
  return checks;
}

LoggerUtil& SystemCheck::logger() const {
  return *dependencies_.logger;  // checked at construction
}

std::shared_ptr<HTTPClient> SystemCheck::makeClient() const {
  // The checks send no monitoring data: a token that never becomes valid keeps that path shut.
  return dependencies_.makeClient ? dependencies_.makeClient()
                                  : HTTPClient::make(dependencies_.settings, dependencies_.curl,
                                                     std::make_shared<Token>(), dependencies_.logger);
}

void SystemCheck::checkScreenRecording(std::shared_ptr<PermissionsContext> context, Answer done) {
  const std::int64_t bit = PermissionRule(PermissionRule::screenRecording).bit();
  if (dependencies_.displays->allDisplaysAsleep()) {
    done((context->rawMask() & bit) == 0);
    return;
  }
  // The probe's own shared state keeps it alive for the call.
  dependencies_.probe->isAllowed(
      [context, bit, done = std::move(done), keep = dependencies_.probe](std::optional<bool> allowed) {
        if (!allowed) {
          done((context->rawMask() & bit) == 0);
          return;
        }
        context->update(bit, !*allowed);
        done(*allowed);
      });
}

void SystemCheck::checkDiskCapacity(Answer done) {
  auto freeBytes = dependencies_.freeDiskBytes
                       ? dependencies_.freeDiskBytes
                       : std::function<std::optional<std::int64_t>()>(qv::freeDiskBytes);
  requirements_->current(
      [freeBytes, done = std::move(done)](std::optional<RequirementsCache::Requirement> requirement) {
        if (requirement && requirement->minimumHarddiskSpace && *requirement->minimumHarddiskSpace > 0) {
          if (const auto available = freeBytes()) {
            done(*available >= *requirement->minimumHarddiskSpace);
            return;
          }
        }
        done(isEnoughDiskSpace(freeBytes()));
      });
}

void SystemCheck::checkVersion(Answer done) {
  const auto request = URLRequest::make(*dependencies_.settings, Endpoint::checkVersion(versionNumber()));
  if (!request) {
    done(false);
    return;
  }
  auto client = makeClient();
  // The client stays until its answer has been handled, then goes with the completion.
  client->send<MessageResponse>(
      *request, std::nullopt,
      [client, done = std::move(done)](Result<MessageResponse, ClientError> outcome) mutable {
        done(outcome.ok() && outcome.value().result == 0);
        client.reset();
      });
}

void SystemCheck::checkOperatingSystem(Answer done) {
  done(isAtLeast(dependencies_.systemVersion.value_or(OperatingSystemVersion::current()), kMinimumSystem));
}

void SystemCheck::fetchRequirement(RequirementsCache::Answer done) {
  const auto request = URLRequest::make(*dependencies_.settings, Endpoint::getRequirement());
  if (!request) {
    done(std::nullopt);
    return;
  }
  auto client = makeClient();
  LoggerUtil* log = &logger();
  client->send<RequirementResponse>(
      *request, std::nullopt,
      [client, log, done = std::move(done)](Result<RequirementResponse, ClientError> outcome) mutable {
        std::optional<RequirementResponse::Requirement> requirement;
        if (!outcome.ok()) {
          log->write("GetRequirement fejlede: " + errorDescription(outcome.error()), LogLevel::debug, 0);
        } else if (outcome.value().result == 0 && outcome.value().requirement) {
          requirement = outcome.value().requirement;
          log->write(requirementLogLine(*requirement), LogLevel::info, 0);
        }
        client.reset();
        done(std::move(requirement));
      });
}

}  // namespace qv

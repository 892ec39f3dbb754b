#pragma once

#include <memory>

#include "core/Settings.h"

namespace qv::test {

// Settings for a test that talks to no real backend: the fixed test values, or `settings` as given.
inline std::shared_ptr<const Settings> makeSettings(Settings settings = Settings::testDefaults()) {
  return std::make_shared<const Settings>(std::move(settings));
}

}  // namespace qv::test

#pragma once

#include <QWebEngineLoadingInfo>
#include <string>

namespace qv {

// The engine's error domain by its name, for the log and for the client's choice of the sentence.
const char* loadErrorDomain(QWebEngineLoadingInfo::ErrorDomain domain);

// What the student reads when a login page fails to load: a Danish sentence for the kind of failure.
// The engine's own error (its domain and Chromium's net error code) goes only to the log.
std::string loadErrorText(QWebEngineLoadingInfo::ErrorDomain domain, int code);

}  // namespace qv

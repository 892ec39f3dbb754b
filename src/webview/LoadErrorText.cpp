#include "webview/LoadErrorText.h"

#include "login/PageErrorText.h"

namespace qv {

const char* loadErrorDomain(QWebEngineLoadingInfo::ErrorDomain domain) {
  switch (domain) {
    case QWebEngineLoadingInfo::NoErrorDomain:
      return "NoErrorDomain";
    case QWebEngineLoadingInfo::InternalErrorDomain:
      return "InternalErrorDomain";
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
      return "ConnectionErrorDomain";
    case QWebEngineLoadingInfo::CertificateErrorDomain:
      return "CertificateErrorDomain";
    case QWebEngineLoadingInfo::HttpErrorDomain:
      return "HttpErrorDomain";
    case QWebEngineLoadingInfo::FtpErrorDomain:
      return "FtpErrorDomain";
    case QWebEngineLoadingInfo::DnsErrorDomain:
      return "DnsErrorDomain";
    case QWebEngineLoadingInfo::HttpStatusCodeDomain:
      return "HttpStatusCodeDomain";
  }
  return "UnknownErrorDomain";
}

std::string loadErrorText(QWebEngineLoadingInfo::ErrorDomain domain, int code) {
  return pageErrorText(loadErrorDomain(domain), code);
}

}  // namespace qv

#include "core/http/TrustAnchors.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "core/Settings.h"
#include "runtime/BoundedRead.h"

namespace qv {

namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

// The certificates (and revocation lists) of a PEM text; false when it holds no certificate or one
// cannot be added.
bool addPem(X509_STORE* store, const std::string& text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return false;
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509) {
      if (X509_STORE_add_cert(store, info->x509) != 1) return false;
      ++certificates;
    }
    if (info->crl && X509_STORE_add_crl(store, info->crl) != 1) return false;
  }
  return certificates > 0;
}

std::shared_ptr<X509_STORE> build(const std::optional<std::filesystem::path>& caFile) {
  std::optional<std::string> extra;
  if (caFile) {
    // As the settings checked it at the start: a regular file of bounded size, opened without blocking.
    auto text = readBoundedFile(*caFile, Settings::kMaxCaFileBytes, FileLinks::follow);
    if (!text) return nullptr;
    extra = std::move(text.value());
  }
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  if (!store) return nullptr;
  // libcurl's own sources, as it would load them for each connection.
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  char* bundle = nullptr;
  char* folder = nullptr;
  (void)curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle);
  (void)curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
  const bool loaded = (!bundle || X509_STORE_load_file(store.get(), bundle) == 1) &&
                      (!folder || X509_STORE_load_path(store.get(), folder) == 1);
  curl_easy_cleanup(easy);
  if (!loaded) return nullptr;
  if (extra && !addPem(store.get(), *extra)) return nullptr;
  // What libcurl sets on its store when the peer is verified: issuers from the store first, and
  // certificates of the store count as anchors even when they are not self-signed.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

std::shared_ptr<X509_STORE> TrustAnchors::forCaFile(const std::optional<std::filesystem::path>& caFile) {
  const std::string key = caFile ? "file:" + caFile->string() : std::string("system");
  std::lock_guard hold(mutex_);
  if (const auto it = stores_.find(key); it != stores_.end()) return it->second;
  std::shared_ptr<X509_STORE> store = build(caFile);
  ERR_clear_error();  // the loaders leave their complaints in this thread's queue
  if (store) stores_.emplace(key, store);
  return store;
}

}  // namespace qv

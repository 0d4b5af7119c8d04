// What checking code needs libcrypto for: the CMS signature over
// the code directory, the signer's certificate and its chain. It sees only
// bytes the caller read, never a file, so it judges exactly what the caller
// will trust; the helper runs it in a process of its own
// (signature_checker.cpp).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "platform/security/examinations.h"
#include "platform/security/internal.h"

namespace platform::security::detail {

namespace {

constexpr int kMaxChainLength = 8;

// Apple's Developer ID markers: the intermediate's and the application leaf's.
constexpr const char* kKnownCriticalExtensions[] = {"1.2.840.113635.100.6.2.6", "1.2.840.113635.100.6.1.13"};

bool isKnownCriticalExtension(const ASN1_OBJECT* object) {
  char oid[128];
  if (OBJ_obj2txt(oid, sizeof oid, object, 1) <= 0) return false;
  for (const char* known : kKnownCriticalExtensions) {
    if (std::strcmp(oid, known) == 0) return true;
  }
  return false;
}

// Lets the chain through an unhandled critical extension only when every such
// extension of the certificate is one of the two known markers.
int acceptKnownCriticalExtensions(int ok, X509_STORE_CTX* context) {
  if (ok || X509_STORE_CTX_get_error(context) != X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(context);
  if (!cert) return 0;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    if (X509_EXTENSION_get_critical(extension) && !X509_supported_extension(extension) &&
        !isKnownCriticalExtension(X509_EXTENSION_get_object(extension))) {
      return 0;
    }
  }
  X509_STORE_CTX_set_error(context, X509_V_OK);
  return 1;
}

// Every certificate of the PEM text `anchors`; a text without one anchors nothing.
Store loadAnchors(std::string_view anchors) {
  Store store(X509_STORE_new());
  Bio bio(BIO_new_mem_buf(anchors.data(), static_cast<int>(anchors.size())));
  while (store && bio) {
    Cert anchor(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!anchor) break;
    X509_STORE_add_cert(store.get(), anchor.get());
  }
  ERR_clear_error();
  return store;
}

// The chain from `leaf` to the machine's anchor; empty when there is none.
CertStack anchoredChain(X509* leaf, STACK_OF(X509) * untrusted, std::string_view anchors) {
  Store store = loadAnchors(anchors);
  StoreContext context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted) != 1) return nullptr;
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  X509_STORE_CTX_set_verify_cb(context.get(), acceptKnownCriticalExtensions);
  CertStack chain;
  if (X509_verify_cert(context.get()) == 1) chain.reset(X509_STORE_CTX_get1_chain(context.get()));
  ERR_clear_error();
  return chain;
}

// The signer's own chain as it came, following issuers, for an unanchored signature.
CertStack claimedChain(X509* leaf, STACK_OF(X509) * certs) {
  CertStack chain(sk_X509_new_null());
  X509* current = leaf;
  while (chain && current && sk_X509_num(chain.get()) < kMaxChainLength) {
    X509_up_ref(current);
    sk_X509_push(chain.get(), current);
    if (X509_check_issued(current, current) == X509_V_OK) break;
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(certs) && !issuer; ++i) {
      X509* candidate = sk_X509_value(certs, i);
      if (candidate != current && X509_cmp(candidate, current) != 0 &&
          X509_check_issued(candidate, current) == X509_V_OK) {
        issuer = candidate;
      }
    }
    current = issuer;
  }
  return chain;
}

CertificateFacts factsOf(X509* cert) {
  CertificateFacts facts;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(X509_get_ext(cert, i)), 1) > 0)
      facts.extensions.insert(oid);
  }
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (nid != NID_undef && length >= 0) {
      facts.subject.emplace(OBJ_nid2sn(nid), std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
    }
    OPENSSL_free(utf8);
  }
  return facts;
}

std::string subjectLine(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

bool isCodeSigningCertificate(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN);
}

}  // namespace

SignatureVerdict checkSignatureHere(std::span<const uint8_t> der, std::string_view anchors) {
  SignatureVerdict verdict;
  auto failed = [&](Status status) {
    ERR_clear_error();
    verdict.status = status;
    return verdict;
  };
  if (der.size() > kMaxSignatureBytes || anchors.size() > kMaxAnchorsBytes) return failed(kStatusSignatureMalformed);
  const unsigned char* cursor = der.data();
  Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms || cursor != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    return failed(kStatusSignatureMalformed);
  }
  Bio content(BIO_new(BIO_s_mem()));
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(), CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return failed(kStatusSignatureInvalid);
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(content.get(), &data);
  if (length < 0 || static_cast<size_t>(length) > kMaxCodeDirectoryBytes) return failed(kStatusSignatureMalformed);
  auto directory = parseCodeDirectory(std::string_view(data, static_cast<size_t>(length)));
  if (!directory) return failed(kStatusSignatureMalformed);
  Examination& out = verdict.examination;
  out.facts.identifier = directory->identifier;
  out.directory = std::move(*directory);

  // Borrowed certificates in a stack of its own.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  ERR_clear_error();
  if (!signer) {
    verdict.signer = kStatusSignatureMalformed;
    return verdict;
  }
  if (!isCodeSigningCertificate(signer)) {
    verdict.signer = kStatusSignerNotForCodeSigning;
    return verdict;
  }
  CertStack certs(CMS_get1_certs(cms.get()));
  CertStack chain = anchoredChain(signer, certs.get(), anchors);
  out.facts.anchored = chain != nullptr;
  if (!chain) chain = claimedChain(signer, certs.get());
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    out.facts.certificates.push_back(factsOf(sk_X509_value(chain.get(), i)));
    out.subjects.push_back(subjectLine(sk_X509_value(chain.get(), i)));
  }
  ERR_clear_error();
  return verdict;
}

}  // namespace platform::security::detail

/*
 * Checks a participant's DDS Security properties and the files they name, and reports the first
 * problem as one line of text, or an empty string. security_problem starts a SecurityCheck once a
 * security property is present; the check goes from the plugins to the six file properties and
 * then to the files, where each CA is loaded before what it has signed. A property that gives no
 * file path leaves its object null, and the comparisons that need that object are skipped. The
 * default_participant functions run the same checks on the factory's default QoS after loading the
 * profiles.
 */
#include "dds/security_files.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace orvek::dds {

namespace {

using eprosima::fastdds::rtps::PropertyPolicy;
using eprosima::fastdds::rtps::PropertyPolicyHelper;

// Makes an OpenSSL free function part of the deleter's type, so the owning pointers below need no
// stored function pointer. The function must return void, which is why BIO uses BIO_free_all:
// BIO_free returns an int and would not fit.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Signed = std::unique_ptr<PKCS7, Freer<PKCS7, PKCS7_free>>;

// Both prefixes end in a dot and are joined to a short name: kAuth + "private_key" gives
// "dds.sec.auth.builtin.PKI-DH.private_key".
const std::string kAuth = "dds.sec.auth.builtin.PKI-DH.";
const std::string kAccess = "dds.sec.access.builtin.Access-Permissions.";

struct Plugin {
  const char* property;
  const char* name;
  const char* purpose;
};
// Only the three together give authentication, access control and encryption.
const Plugin kPlugins[] = {{"dds.sec.auth.plugin", "builtin.PKI-DH", "authentication"},
                           {"dds.sec.access.plugin", "builtin.Access-Permissions", "access control"},
                           {"dds.sec.crypto.plugin", "builtin.AES-GCM-GMAC", "encryption"}};

std::string line(const std::string& subject, const std::string& cause) {
  return "Cannot start DDS Security: " + subject + ": " + cause;
}

// The reason OpenSSL gives for the failure just seen; the error queue is left empty.
std::string openssl_reason() {
  // Takes the newest entry of the queue. The reason text belongs to OpenSSL's own tables, so it
  // can still be used after the queue is cleared.
  const unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown reason";
}

// The text is 23 characters long for a four-digit year, so it fits the 32-byte buffer with its
// ending zero.
std::string utc_text(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// No password prompt on a terminal: an encrypted key opens only with the password
// its property gives.
int password_of(char* buffer, int size, int, void* password) {
  if (password == nullptr) return 0;
  const std::string& text = *static_cast<const std::string*>(password);
  // A password longer than OpenSSL's buffer is not cut short; it is handled as if none were given.
  if (text.size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

// One file of the set-up: what it is for, and where, when the property gives a file.
struct SecurityFile {
  const char* what;
  std::string property;
  std::string path;  // empty: not a file:// URI (a PKCS#11 key...), left to the middleware

  std::string problem(const std::string& cause) const { return line(path + " (" + what + ")", cause); }
};

// Runs the checks in a fixed order and stops at the first problem. Most steps are static;
// check_private_key is not, because it looks up the password property.
class SecurityCheck {
 public:
  explicit SecurityCheck(const PropertyPolicy& properties) : properties_(properties) {}

  std::string problem() {
    for (const Plugin& plugin : kPlugins) {
      const std::string* value = PropertyPolicyHelper::find_property(properties_, plugin.property);
      if (value == nullptr) return line("property " + std::string(plugin.property), "not set");
      if (*value != plugin.name) {
        return line("property " + std::string(plugin.property), "\"" + *value + "\", not \"" + plugin.name + "\"");
      }
    }
    // All six properties must be set, even those whose value is not a file.
    SecurityFile identity_ca{"identity CA", kAuth + "identity_ca", ""};
    SecurityFile certificate{"identity certificate", kAuth + "identity_certificate", ""};
    SecurityFile private_key{"private key", kAuth + "private_key", ""};
    SecurityFile permissions_ca{"permissions CA", kAccess + "permissions_ca", ""};
    SecurityFile governance{"governance", kAccess + "governance", ""};
    SecurityFile permissions{"permissions", kAccess + "permissions", ""};
    for (SecurityFile* file : {&identity_ca, &certificate, &private_key, &permissions_ca, &governance, &permissions}) {
      const std::string* value = PropertyPolicyHelper::find_property(properties_, file->property);
      if (value == nullptr) return line("property " + file->property, "not set");
      if (value->rfind("file://", 0) == 0) file->path = value->substr(7);
    }

    // These outlive the single steps because later ones compare against them: the own certificate
    // with the identity CA, the private key with the own certificate, both signed documents with
    // the permissions CA. Each stays null when its property gives no path.
    Certificate identity_ca_cert;
    Certificate own_cert;
    Certificate permissions_ca_cert;
    std::string problem;
    if (!(problem = load_ca(identity_ca, identity_ca_cert)).empty()) return problem;
    if (!(problem = load_certificate(certificate, identity_ca, identity_ca_cert.get(), own_cert)).empty()) {
      return problem;
    }
    if (!(problem = check_private_key(private_key, certificate, own_cert.get())).empty()) return problem;
    if (!(problem = load_ca(permissions_ca, permissions_ca_cert)).empty()) return problem;
    if (!(problem = check_signed(governance, permissions_ca, permissions_ca_cert.get())).empty()) return problem;
    return check_signed(permissions, permissions_ca, permissions_ca_cert.get());
  }

 private:
  // The file's bytes; null after `problem` has been set.
  static Bio read(const SecurityFile& file, std::string& problem) {
    const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      problem = file.problem(std::string("cannot read it: ") + std::strerror(errno));
      return nullptr;
    }
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
    const int read_errno = errno;
    close(fd);
    if (n < 0) {
      problem = file.problem(std::string("cannot read it: ") + std::strerror(read_errno));
      return nullptr;
    }
    // The memory BIO keeps its own copy of the bytes, so it remains usable after `bytes` is gone.
    Bio bio(BIO_new(BIO_s_mem()));
    BIO_write(bio.get(), bytes.data(), static_cast<int>(bytes.size()));
    return bio;
  }

  // Reads the first certificate in the file and compares its dates with the system clock, so a
  // wrong clock can make a good certificate fail here. On a date problem `certificate` is already
  // filled, but the callers stop at the message.
  static std::string load_pem_certificate(const SecurityFile& file, Certificate& certificate) {
    std::string problem;
    Bio bio = read(file, problem);
    if (!bio) return problem;
    certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) return file.problem("not a PEM certificate (" + openssl_reason() + ")");
    if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) > 0) {
      return file.problem("not valid before " + utc_text(X509_get0_notBefore(certificate.get())));
    }
    if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) < 0) {
      return file.problem("expired on " + utc_text(X509_get0_notAfter(certificate.get())));
    }
    return "";
  }

  static std::string load_ca(const SecurityFile& file, Certificate& certificate) {
    return file.path.empty() ? "" : load_pem_certificate(file, certificate);
  }

  // The store takes its own reference to the CA, so the caller still owns `ca` and must free it as
  // before.
  static Store store_of(X509* ca) {
    Store store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca);
    return store;
  }

  static std::string load_certificate(const SecurityFile& file, const SecurityFile& ca_file, X509* ca,
                                      Certificate& certificate) {
    if (file.path.empty()) return "";
    const std::string problem = load_pem_certificate(file, certificate);
    // Without a CA loaded from a file there is nothing to verify against, so the certificate
    // passes on its format and dates alone.
    if (!problem.empty() || ca == nullptr) return problem;
    Store store = store_of(ca);
    // Declared after `store` so that it is destroyed first, as it refers to the store.
    StoreContext context(X509_STORE_CTX_new());
    X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr);
    if (X509_verify_cert(context.get()) != 1) {
      const int error = X509_STORE_CTX_get_error(context.get());
      // The verification result was taken from the context; the error queue is emptied so that a
      // later openssl_reason does not report this failure's leftovers.
      ERR_clear_error();
      return file.problem("not signed by the identity CA " + ca_file.path + " (" +
                          X509_verify_cert_error_string(error) + ")");
    }
    return "";
  }

  std::string check_private_key(const SecurityFile& file, const SecurityFile& certificate_file,
                                X509* certificate) const {
    if (file.path.empty()) return "";
    // File permissions are checked before the key is opened, so an exposed key is refused even if
    // its content is fine.
    std::string problem = exposure(file);
    if (!problem.empty()) return problem;
    Bio bio = read(file, problem);
    if (!bio) return problem;
    // Null when the property is not set; password_of then supplies no password. The const_cast
    // below only satisfies OpenSSL's void* parameter, since the callback does not change the
    // string.
    const std::string* password = PropertyPolicyHelper::find_property(properties_, kAuth + "password");
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, password_of, const_cast<std::string*>(password)));
    if (!key) return file.problem("not a PEM private key, or its password is wrong (" + openssl_reason() + ")");
    // Compares the public key in the certificate with the one belonging to the private key, which
    // catches a pair of files from two different identities.
    if (certificate != nullptr && X509_check_private_key(certificate, key.get()) != 1) {
      ERR_clear_error();
      return file.problem("not the key of the certificate " + certificate_file.path);
    }
    return "";
  }

  // Whoever else can read the key, or replace it in its folder, can take the participant's
  // identity on the bus: refused, with the command that mends it.
  static std::string exposure(const SecurityFile& file) {
    struct stat key {};
    // A file that cannot be looked up is no finding here; the read that follows reports it with
    // the system's reason.
    if (::stat(file.path.c_str(), &key) != 0) return "";
    // Any group or other bit is enough: mode 0640 leaves 040 and is refused, 0600 leaves 0 and
    // passes.
    if ((key.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      return file.problem("group or others may read or write it: run chmod 600 " + file.path);
    }
    const std::string::size_type slash = file.path.rfind('/');
    // "/etc/bus/key.pem" gives "/etc/bus", "/key.pem" gives "/", and "key.pem" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.path.substr(0, slash);
    struct stat place {};
    // The sticky bit makes no difference: a folder with mode 1777 is refused as well.
    if (::stat(folder.c_str(), &place) == 0 && (place.st_mode & S_IWOTH) != 0) {
      return file.problem("others may replace it in its folder: run chmod o-w " + folder);
    }
    return "";
  }

  // Used for governance and permissions alike. The S/MIME form is checked even when no CA was
  // loaded; the signature needs the CA.
  static std::string check_signed(const SecurityFile& file, const SecurityFile& ca_file, X509* ca) {
    if (file.path.empty()) return "";
    std::string problem;
    Bio bio = read(file, problem);
    if (!bio) return problem;
    BIO* content = nullptr;
    // For a multipart document `content` receives the signed text; when the text sits inside the
    // signature it stays null and PKCS7_verify takes it from there. content_owner frees it, while
    // the raw pointer is still passed on below.
    Signed document(SMIME_read_PKCS7(bio.get(), &content));
    Bio content_owner(content);
    if (!document) return file.problem("not an S/MIME signed document (" + openssl_reason() + ")");
    if (ca == nullptr) return "";
    Store store = store_of(ca);
    Bio out(BIO_new(BIO_s_mem()));
    // The signer's certificate is taken from the document itself and must chain to the one CA in
    // the store. PKCS7_TEXT requires text/plain content and strips its MIME header; the text
    // written to `out` is not used.
    if (PKCS7_verify(document.get(), nullptr, store.get(), content, out.get(), PKCS7_TEXT) != 1) {
      return file.problem("its signature does not verify against the permissions CA " + ca_file.path + " (" +
                          openssl_reason() + ")");
    }
    return "";
  }

  // A reference, not a copy: the properties must outlive the check. security_problem uses its
  // SecurityCheck within one expression, which keeps to this.
  const PropertyPolicy& properties_;
};

}  // namespace

// One property beginning with "dds.sec." is enough to demand the whole set-up: with just a correct
// "dds.sec.auth.plugin" the answer is that "dds.sec.access.plugin" is not set. With none the
// result is empty, which means not asked for rather than in force.
std::string security_problem(const PropertyPolicy& properties) {
  bool asked = false;
  for (const auto& property : properties.properties()) {
    if (property.name().rfind("dds.sec.", 0) == 0) asked = true;
  }
  return asked ? SecurityCheck(properties).problem() : "";
}

// Looks at whether each plugin property is present, not at its value, which security_problem
// compares. With only authentication set it gives "access control (dds.sec.access.plugin),
// encryption (dds.sec.crypto.plugin)"; empty means all three are present.
std::string security_not_in_force(const PropertyPolicy& properties) {
  std::string missing;
  for (const Plugin& plugin : kPlugins) {
    if (PropertyPolicyHelper::find_property(properties, plugin.property) != nullptr) continue;
    missing += std::string(missing.empty() ? "" : ", ") + plugin.purpose + " (" + plugin.property + ")";
  }
  return missing;
}

// Presence alone counts here too, whatever the value.
bool access_control_in_force(const PropertyPolicy& properties) {
  return PropertyPolicyHelper::find_property(properties, "dds.sec.access.plugin") != nullptr;
}

std::string default_participant_security_not_in_force() {
  auto factory = eprosima::fastdds::dds::DomainParticipantFactory::get_shared_instance();
  // The profiles must be loaded first, or the default QoS read next would not yet reflect them.
  factory->load_profiles();
  return security_not_in_force(factory->get_default_participant_qos().properties());
}

// Differs from the function above in what empty means: a default participant with no security
// properties gives an empty string here, but the list of all three protections there.
std::string default_participant_security_problem() {
  auto factory = eprosima::fastdds::dds::DomainParticipantFactory::get_shared_instance();
  factory->load_profiles();
  return security_problem(factory->get_default_participant_qos().properties());
}

}  // namespace orvek::dds

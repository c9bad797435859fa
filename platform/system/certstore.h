#pragma once
// Certificate stores: the system stores ("ROOT", "CA", ...) of the current user and of the
// machine. A certificate is known by its thumbprint: the SHA-1 digest of its DER encoding as 40
// lower-case hexadecimal digits.
//
// Each store keeps one file per certificate under
// <root>/certstores/<CurrentUser|LocalMachine>/<NAME>/: <thumbprint>.crt (PEM) and, once set, its
// friendly name in <thumbprint>.name; each written to a temporary file and renamed. The user's
// view of a store holds the machine's certificates of that store as well, as on the desktop.
// Changes to the machine's stores need the administrator test (platform/files/user.h).
//
// Trust is real: a certificate added to a "ROOT" store is also trusted to identify servers
// ("C,,") in the user's NSS database ($HOME/.pki/nssdb, created when missing), which is what
// Chromium on Linux reads; the database is changed with /usr/bin/certutil (libnss3-tools), each run
// with a time limit. A ROOT store holds a certificate only while both its record and that trust
// are there. Deleting a certificate from a ROOT store removes the trust as well.
#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class CertStoreLocation { CurrentUser, LocalMachine };

struct CertStore;
using HCERTSTORE = CertStore*;

// Opens a system store (a name of letters and digits, any case). With existingOnly a store
// that was never written is not opened, except "ROOT", which always exists. Null on failure.
HCERTSTORE CertOpenSystemStore(CertStoreLocation location, std::string_view name,
                               bool existingOnly);
void CertCloseStore(HCERTSTORE store);

// The certificate's thumbprint; empty when the digest fails.
std::string CertThumbprint(const X509* certificate);

// Thumbprints of the store's records (the user's stores with the machine's), sorted, without
// asking NSS.
std::vector<std::string> CertListThumbprints(HCERTSTORE store);
bool CertFindByThumbprint(HCERTSTORE store, std::string_view thumbprint);

// Adds the certificate to the store itself (a certificate already there is kept with its
// friendly name, and its trust is set again). ERROR_ACCESS_DENIED for a machine store without
// the administrator test, ERROR_INVALID_PARAMETER for a null certificate, ERROR_GEN_FAILURE when
// the record or the NSS trust cannot be written.
long CertAddCertificate(HCERTSTORE store, const X509* certificate);
// The friendly name of a certificate of the store itself; ERROR_FILE_NOT_FOUND when it holds
// no such certificate.
long CertSetFriendlyName(HCERTSTORE store, std::string_view thumbprint, std::string_view name);
std::string CertGetFriendlyName(HCERTSTORE store, std::string_view thumbprint);
long CertDeleteCertificate(HCERTSTORE store, std::string_view thumbprint);

// The user's NSS database folder ("" without a home).
std::string NssDatabaseFolder();

}  // namespace platform

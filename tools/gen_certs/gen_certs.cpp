// Generates the key material of the local TLS endpoint into the folder given as the only argument:
//   ca.crt      the certificate authority (PEM), limited by name constraints to localhost
//   server.crt  the localhost certificate signed by it (text dump, then PEM)
//   server.key  the server's private key (unencrypted PKCS#1 PEM)
// The authority's private key lives only in memory: it signs the server certificate and is freed.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>

namespace {

// Modulus size in bits of both RSA keys, the authority's and the server's.
constexpr int kKeyBits = 2048;
// A locally installed root is not bound by the public 398-day rule, but browsers still reject
// server certificates valid for more than 825 days; the authority itself lives ten years.
constexpr long kCaDays = 3650;
constexpr long kServerDays = 825;
// Tolerates a clock that is a little behind the build machine's.
constexpr long kBackdateSeconds = 3600;

// One overload per OpenSSL type, so Owned<T> frees each object with its matching free function;
// unique_ptr calls it only for a non-null pointer.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Prints the message, then everything on OpenSSL's error queue, which names the failing library
// call. std::exit does not unwind the stack, so Owned objects are not freed and an output file
// already opened stays as far as it was written.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "gen_certs: %s\n", what.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// EVP_RSA_gen returns null on failure, which ends the program here.
Owned<EVP_PKEY> NewKey() {
    Owned<EVP_PKEY> key(EVP_RSA_gen(kKeyBits));
    Check(key != nullptr, "RSA key generation failed");
    return key;
}

struct NameEntry {
    const char* field;
    const char* value;
};

// Length -1 reads each value up to its NUL; position -1 appends and set 0 starts a new entry, so
// the fields appear in the order listed.
void SetName(X509_NAME* name, std::initializer_list<NameEntry> entries) {
    for (const NameEntry& e : entries) {
        Check(X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(e.value), -1, -1,
                                         0) == 1,
              "cannot build a certificate name");
    }
}

// Giving the issuer and the subject lets values such as "hash" and "keyid:always" be computed from
// their keys. Without a configuration database, a value cannot refer to configuration sections.
// X509_add_ext adds a copy, so the local extension is freed on return.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (!ext) Fail(std::string("cannot build extension ") + OBJ_nid2sn(nid) + " = " + value);
    Check(X509_add_ext(cert, ext.get(), -1) == 1, "cannot add an extension");
}

// The cleared top bit keeps the DER integer positive; the set 0x40 bit keeps the first byte
// nonzero, so the serial always takes all 16 bytes. Example: a first byte of 0xFF becomes 0x7F,
// and 0x05 becomes 0x45.
void SetRandomSerial(X509* cert) {
    unsigned char bytes[16];
    Check(RAND_bytes(bytes, sizeof bytes) == 1, "no random bytes");
    bytes[0] &= 0x7F;  // positive
    bytes[0] |= 0x40;  // and of full length
    Owned<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    Check(bn != nullptr, "serial");
    Owned<ASN1_INTEGER> serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    Check(serial != nullptr && X509_set_serialNumber(cert, serial.get()) == 1, "serial");
}

// Version 3 is required for the extensions added later. Validity runs from one hour ago to `days`
// days from now. The caller still sets serial, names and extensions, then signs.
Owned<X509> NewCertificate(EVP_PKEY* subjectKey, long days) {
    Owned<X509> cert(X509_new());
    Check(cert != nullptr, "X509_new");
    Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) != nullptr,
          "notBefore");
    Check(X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, nullptr) !=
              nullptr,
          "notAfter");
    Check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");
    return cert;
}

// Subject of the authority; MakeServer copies it as the server's issuer name.
const std::initializer_list<NameEntry> kCaName = {
    {"C", "JP"},
    {"ST", "Tokyo"},
    {"L", "Minato-ku"},
    {"O", "KORVEL INC."},
    {"OU", "ZAVO Development"},
    {"emailAddress", "support@korvel.invalid"},
    {"CN", "KORVEL CA"},
};

// The CN of localhost matches the subject alternative name given in MakeServer.
const std::initializer_list<NameEntry> kServerName = {
    {"C", "JP"},
    {"ST", "Tokyo"},
    {"O", "KORVEL INC."},
    {"OU", "ZAVO Development"},
    {"emailAddress", "support@korvel.invalid"},
    {"CN", "localhost"},
};

// Self-signed: issuer equals subject and the authority's own key signs it. pathlen:0 lets it sign
// only end-entity certificates. Every extension must be added before X509_sign, because the
// signature covers them.
Owned<X509> MakeAuthority(EVP_PKEY* caKey) {
    Owned<X509> ca = NewCertificate(caKey, kCaDays);
    SetRandomSerial(ca.get());
    SetName(X509_get_subject_name(ca.get()), kCaName);
    Check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // The authority can vouch for the local endpoint and nothing else, should it ever leak.
    AddExtension(ca.get(), ca.get(), NID_name_constraints,
                 "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255");
    Check(X509_sign(ca.get(), caKey, EVP_sha256()) > 0, "signing the authority");
    return ca;
}

// The serial is fixed at 1, unlike the authority's random one. The authority key identifier is
// taken from the authority's subject key identifier, and issuer:always adds its name and serial
// too.
Owned<X509> MakeServer(EVP_PKEY* serverKey, X509* ca, EVP_PKEY* caKey) {
    Owned<X509> cert = NewCertificate(serverKey, kServerDays);
    Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
    SetName(X509_get_subject_name(cert.get()), kServerName);
    Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) == 1, "issuer");
    AddExtension(cert.get(), ca, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), ca, NID_key_usage,
                 "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
    AddExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExtension(cert.get(), ca, NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always,issuer:always");
    Check(X509_sign(cert.get(), caKey, EVP_sha256()) > 0, "signing the server certificate");
    return cert;
}

// Mode "w" truncates a file that already exists.
Owned<BIO> OpenOut(const std::string& path) {
    Owned<BIO> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) Fail("cannot write " + path);
    return bio;
}

// Taking the BIO by value frees it, closing the file, when this returns; only the flush result is
// checked.
void Close(Owned<BIO> bio, const std::string& path) {
    if (BIO_flush(bio.get()) != 1) Fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    // The authority is built first because the server certificate needs its certificate and key;
    // the key is dropped before any file is written.
    Owned<EVP_PKEY> caKey = NewKey();
    Owned<X509> ca = MakeAuthority(caKey.get());
    Owned<EVP_PKEY> serverKey = NewKey();
    Owned<X509> server = MakeServer(serverKey.get(), ca.get(), caKey.get());
    caKey.reset();  // never written anywhere

    {
        const std::string path = dir + "/ca.crt";
        Owned<BIO> out = OpenOut(path);
        Check(PEM_write_bio_X509(out.get(), ca.get()) == 1, "writing ca.crt");
        Close(std::move(out), path);
    }
    {
        const std::string path = dir + "/server.crt";
        Owned<BIO> out = OpenOut(path);
        // The readable dump comes before the PEM block; PEM readers skip text before the BEGIN
        // line.
        Check(X509_print(out.get(), server.get()) == 1, "writing server.crt");
        Check(PEM_write_bio_X509(out.get(), server.get()) == 1, "writing server.crt");
        Close(std::move(out), path);
    }
    {
        const std::string path = dir + "/server.key";
        // Set before opening, so the key file is created readable by its owner only; the
        // certificates were already written with the default mode.
        umask(077);  // the server key is private even in the build tree
        Owned<BIO> out = OpenOut(path);
        // The traditional form writes an unencrypted RSA key block with no cipher and no
        // passphrase.
        Check(PEM_write_bio_PrivateKey_traditional(out.get(), serverKey.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) == 1,
              "writing server.key");
        Close(std::move(out), path);
    }
    return 0;
}

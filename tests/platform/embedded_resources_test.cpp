// The resources compiled into the program: configuration bytes, the installer's information file,
// the key material of the local endpoint, the string table and the user-interface tables.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/icon.h"
#include "platform/system/resource.h"
#include "resources/ResourceTable.h"
#include "resources/StringTable.h"
#include "resources/UiTables.h"

namespace {

std::string Resource(std::string_view type, std::string_view name) {
    platform::HRSRC res = platform::FindResource(type, name);
    if (!res) return {};
    platform::ResourceData d = platform::LoadResource(res);
    if (!d.data) return {};
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

// True when every LF is preceded by CR and every CR followed by LF, and the text ends in CR LF.
bool AllLinesEndCrLf(const std::string& s) {
    if (s.size() < 2 || s.compare(s.size() - 2, 2, "\r\n") != 0) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
        if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return false;
    }
    return true;
}

TEST(EmbeddedResources, ConfigurationIsUtf8WithCrLfAndNoByteOrderMark) {
    const std::string conf = Resource("CONFIG", "ZAVO3.1.CONF");
    ASSERT_FALSE(conf.empty());
    EXPECT_EQ(conf, Resource("config", "zavo3.1.conf"));
    EXPECT_NE(conf.compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_TRUE(AllLinesEndCrLf(conf));
    EXPECT_EQ(conf.find('\0'), std::string::npos);
    EXPECT_EQ(conf.rfind("//", 0), 0u) << "opens with its banner";
    for (const char* title : {"ログレベル", "サーバー接続情報", "サウンド情報", "ネットワーク設定",
                              "WEBSOCKET サーバー", "POS I/O"})
        EXPECT_NE(conf.find(title), std::string::npos) << title;
    EXPECT_EQ(conf.find("@ZAVO_CONFIG_URL@"), std::string::npos);
}

TEST(EmbeddedResources, InstallerInformationFileIsExact) {
    const std::string expected =
        "[Version]\r\n"
        "Signature = \"$Windows NT$\"\r\n"
        "\r\n"
        "[Properties]\r\n"
        "11 = \"{text}Korvel Inc.\"\r\n";
    ASSERT_EQ(expected.size(), 81u);
    EXPECT_EQ(Resource("Certificate", "ca.inf"), expected);
}

// --- key material ---------------------------------------------------------------------------

struct Free {
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(NAME_CONSTRAINTS* p) const { NAME_CONSTRAINTS_free(p); }
    void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Owned<BIO> MemBio(const std::string& s) {
    return Owned<BIO>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

Owned<X509> ReadCert(const std::string& pem) {
    Owned<BIO> bio = MemBio(pem);
    return Owned<X509>(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
}

std::string CommonName(X509* cert) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

long ValidDays(X509* cert) {
    int days = 0, secs = 0;
    if (ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)) != 1)
        return -1;
    return days;
}

class KeyMaterial : public ::testing::Test {
protected:
    void SetUp() override {
        caText = Resource("CERTIFICATE", "CA.CRT");
        serverText = Resource("CERTIFICATE", "SERVER.CRT");
        keyText = Resource("CERTIFICATE", "SERVER.KEY");
        ca = ReadCert(caText);
        server = ReadCert(serverText);
        Owned<BIO> bio = MemBio(keyText);
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(ca && server && key);
    }
    std::string caText, serverText, keyText;
    Owned<X509> ca, server;
    Owned<EVP_PKEY> key;
};

TEST_F(KeyMaterial, ServerCertificateFollowsItsTextDump) {
    const std::size_t begin = serverText.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(begin, std::string::npos);
    EXPECT_GT(begin, 0u);
    EXPECT_NE(serverText.substr(0, begin).find("Certificate:"), std::string::npos);
    EXPECT_TRUE(AllLinesEndCrLf(serverText));
    EXPECT_TRUE(AllLinesEndCrLf(caText));
    EXPECT_TRUE(AllLinesEndCrLf(keyText));
    EXPECT_EQ(caText.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

TEST_F(KeyMaterial, ServerCertificateNamesLocalhost) {
    EXPECT_EQ(X509_get_version(server.get()), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(server.get())), 1);
    EXPECT_EQ(X509_get_signature_nid(server.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(CommonName(server.get()), "localhost");
    Owned<GENERAL_NAMES> san(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(server.get(), NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_TRUE(san);
    std::vector<std::string> dns;
    for (int i = 0; i < sk_GENERAL_NAME_num(san.get()); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(san.get(), i);
        if (n->type == GEN_DNS)
            dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                             ASN1_STRING_length(n->d.dNSName));
    }
    EXPECT_EQ(dns, std::vector<std::string>{"localhost"});
    EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
    EXPECT_NE(X509_check_host(server.get(), "example.com", 0, 0, nullptr), 1);

    const uint32_t ku = X509_get_key_usage(server.get());
    EXPECT_EQ(ku, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION |
                                        KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));
    EXPECT_TRUE(X509_get_extended_key_usage(server.get()) & XKU_SSL_SERVER);
    EXPECT_FALSE(X509_get_extension_flags(server.get()) & EXFLAG_CA);
    EXPECT_NE(X509_get0_authority_key_id(server.get()), nullptr);
    EXPECT_GT(ValidDays(server.get()), 0);
    EXPECT_LE(ValidDays(server.get()), 825);
}

TEST_F(KeyMaterial, ServerCertificateVerifiesAgainstTheAuthority) {
    Owned<X509_STORE> store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_add_cert(store.get(), ca.get()), 1);
    Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), server.get(), nullptr), 1);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_host(param, "localhost", 0);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));

    // The same chain does not vouch for another host.
    Owned<X509_STORE_CTX> other(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(other.get(), store.get(), server.get(), nullptr), 1);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(other.get()), "example.com", 0);
    EXPECT_NE(X509_verify_cert(other.get()), 1);
}

TEST_F(KeyMaterial, ServerKeyIsUnencryptedPkcs1AndMatches) {
    EXPECT_EQ(keyText.rfind("-----BEGIN RSA PRIVATE KEY-----\r\n", 0), 0u);
    EXPECT_EQ(keyText.find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_EQ(X509_check_private_key(server.get(), key.get()), 1);
    EXPECT_NE(X509_check_private_key(ca.get(), key.get()), 1);
}

TEST_F(KeyMaterial, AuthorityIsSelfSignedAndLimitedToLocalhost) {
    EXPECT_EQ(X509_get_version(ca.get()), X509_VERSION_3);
    EXPECT_EQ(CommonName(ca.get()), "KORVEL CA");
    EXPECT_EQ(X509_check_issued(ca.get(), ca.get()), X509_V_OK);
    EXPECT_EQ(X509_verify(ca.get(), X509_get0_pubkey(ca.get())), 1);
    EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca.get())), 2048);
    EXPECT_GE(ValidDays(ca.get()), 3650);
    EXPECT_LE(ValidDays(ca.get()), 3653);

    EXPECT_TRUE(X509_get_extension_flags(ca.get()) & EXFLAG_CA);
    EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
    EXPECT_TRUE(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN);

    const int at = X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1);
    ASSERT_GE(at, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca.get(), at)), 1);
    Owned<NAME_CONSTRAINTS> nc(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(ca.get(), NID_name_constraints, nullptr, nullptr)));
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->excludedSubtrees, nullptr);
    std::vector<std::string> permitted;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
        if (n->type == GEN_DNS)
            permitted.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                                         ASN1_STRING_get0_data(n->d.dNSName)),
                                                     ASN1_STRING_length(n->d.dNSName)));
        else if (n->type == GEN_IPADD)
            permitted.push_back("IP:" + std::string(reinterpret_cast<const char*>(
                                                        ASN1_STRING_get0_data(n->d.iPAddress)),
                                                    ASN1_STRING_length(n->d.iPAddress)));
        else
            permitted.push_back("other");
    }
    EXPECT_EQ(permitted, (std::vector<std::string>{
                             "DNS:localhost", std::string("IP:\x7F\0\0\x01\xFF\xFF\xFF\xFF", 11)}));
}

TEST(EmbeddedResources, OnlyTheServerKeyIsPrivate) {
    for (const zavo_resources::EmbeddedResource* r = zavo_resources::kEmbedded; r->type; ++r) {
        const std::string bytes(reinterpret_cast<const char*>(r->data), *r->size);
        const bool isKey = std::string_view(r->name) == "SERVER.KEY";
        EXPECT_EQ(bytes.find("PRIVATE KEY") != std::string::npos, isKey)
            << r->type << "/" << r->name;
    }
}

// --- string table ---------------------------------------------------------------------------

std::map<unsigned, std::u16string> Strings() {
    std::map<unsigned, std::u16string> m;
    for (const zavo_resources::StringEntry* e = zavo_resources::kStrings; e->text; ++e)
        m.emplace(e->id, e->text);
    return m;
}

std::vector<std::u16string> Placeholders(const std::u16string& s) {
    std::vector<std::u16string> out;
    for (std::size_t at = s.find(u"{%"); at != std::u16string::npos; at = s.find(u"{%", at + 1)) {
        const std::size_t end = s.find(u'}', at);
        if (end == std::u16string::npos) break;
        out.push_back(s.substr(at, end - at + 1));
    }
    return out;
}

TEST(StringTable, HoldsEveryEntryFrom103To154InOrder) {
    unsigned expected = 103;
    for (const zavo_resources::StringEntry* e = zavo_resources::kStrings; e->text; ++e) {
        EXPECT_EQ(e->id, expected++);
        EXPECT_FALSE(std::u16string_view(e->text).empty()) << e->id;
    }
    EXPECT_EQ(expected, 155u);
}

TEST(StringTable, PlaceholdersMatchTheirCallers) {
    const std::map<unsigned, std::vector<std::u16string>> expected = {
        {126, {u"{%d}"}},
        {127, {u"{%d}"}},
        {129, {u"{%s}", u"{%d}"}},
        {130, {u"{%d}"}},
        {145, {u"{%d}", u"{%d}", u"{%d}", u"{%d}", u"{%d}", u"{%d}", u"{%d}", u"{%d}"}},
        {146, {u"{%s}", u"{%d}"}},
        {149, {u"{%p}", u"{%08X}", u"{%08X}"}},
        {151, {u"{%d}", u"{%lu}"}},
    };
    for (const auto& [id, text] : Strings()) {
        auto it = expected.find(id);
        EXPECT_EQ(Placeholders(text),
                  it == expected.end() ? std::vector<std::u16string>{} : it->second)
            << "entry " << id;
    }
}

TEST(StringTable, TextsAreCopiedCharacterForCharacter) {
    const auto strings = Strings();
    EXPECT_EQ(strings.at(145),
              u"ZAVO3.1 を最新バージョン({%d}.{%d}.{%d} rev:#{%d})に更新しました。\n"
              u"現在のファイルバージョンは {%d}/{%d}/{%d} build:#{%d} です。");
    EXPECT_EQ(strings.at(151), u"\n\u3000パラメータ({%d})\uFF1A{%lu}");
    EXPECT_EQ(strings.at(150), u"\n\n以下の追加情報があります。");
    EXPECT_EQ(strings.at(142), u"ZAVO3.1 のインストールを実行中です\u30FB\u30FB\u30FB");
    EXPECT_EQ(strings.at(109), u"値\uFF0F説明");
    EXPECT_EQ(strings.at(128), u"ZAVO3.1");
    EXPECT_EQ(strings.at(139), u"#");
    // Line breaks sit where the messages break.
    std::map<unsigned, int> breaks;
    for (const auto& [id, text] : strings) {
        int n = 0;
        for (char16_t c : text) n += c == u'\n';
        if (n) breaks[id] = n;
    }
    EXPECT_EQ(breaks, (std::map<unsigned, int>{{104, 1},
                                               {105, 1},
                                               {106, 1},
                                               {120, 1},
                                               {131, 1},
                                               {133, 1},
                                               {141, 1},
                                               {145, 1},
                                               {148, 1},
                                               {150, 2},
                                               {151, 1},
                                               {152, 1},
                                               {154, 1}}));
}

// --- user-interface tables ------------------------------------------------------------------

TEST(UiTables, MenuAndDialogsCarryTheirIds) {
    using namespace zavo_resources;
    const Menu* menu = FindMenu(IDR_MAINFRAME);
    ASSERT_NE(menu, nullptr);
    EXPECT_STREQ(menu->popup, "ファイル(&F)");
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < menu->count; ++i) ids.push_back(menu->items[i].id);
    EXPECT_EQ(ids, (std::vector<unsigned>{57664, 32777, 0, 32779, 57665}));
    EXPECT_EQ(menu->items[2].text, nullptr);

    const Dialog* about = FindDialog(IDD_ABOUTBOX);
    const Dialog* installer = FindDialog(IDD_INSTALLER);
    ASSERT_TRUE(about && installer);
    auto controlIds = [](const Dialog* d) {
        std::vector<int> v;
        for (std::size_t i = 0; i < d->count; ++i) v.push_back(d->controls[i].id);
        return v;
    };
    EXPECT_EQ(controlIds(about), (std::vector<int>{-1, 1004, 1005, -1, 1003, 1, 1006}));
    EXPECT_EQ(controlIds(installer), (std::vector<int>{-1, 1007, 1005, -1, 1009, 1, 2, 1008}));
    EXPECT_TRUE(about->style & kDialogSystemMenu);
    EXPECT_FALSE(installer->style & kDialogSystemMenu);
    EXPECT_STREQ(installer->controls[6].text, "インストール中止");
    EXPECT_EQ(FindMenu(1), nullptr);
    EXPECT_EQ(FindDialog(1), nullptr);
}

// The icon in the sizes panels and windows use, each square, with transparent corners around an
// opaque picture, and nothing left over in the resource.
TEST(EmbeddedResources, IconHasThePanelsSizesWithTransparentCorners) {
    const std::string icon = Resource("ICON", "128");
    const std::vector<platform::IconImage> images = platform::ParseIconImages(icon);
    std::vector<int> sizes;
    for (const platform::IconImage& i : images) {
        sizes.push_back(i.width);
        EXPECT_EQ(i.height, i.width);
        ASSERT_EQ(i.rgba.size(), static_cast<std::size_t>(i.width) * i.height * 4);
        auto alpha = [&](int x, int y) { return i.rgba[(y * i.width + x) * 4 + 3]; };
        const int last = i.width - 1;
        for (auto [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}})
            EXPECT_EQ(alpha(x, y), 0) << i.width << " at " << x << "," << y;
        EXPECT_EQ(alpha(i.width / 2, i.width / 2), 255) << i.width;
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48}));
    // Only whole images count.
    EXPECT_EQ(platform::ParseIconImages(std::string_view(icon).substr(0, icon.size() - 1)).size(),
              4u);
    // What the program reads, smallest first; a size it lacks is the next larger one.
    const auto loaded = platform::LoadIconImages(128);
    ASSERT_EQ(loaded.size(), 5u);
    EXPECT_EQ(platform::IconOfSize(loaded, 22)->width, 22);
    EXPECT_EQ(platform::IconOfSize(loaded, 20)->width, 22);
    EXPECT_EQ(platform::IconOfSize(loaded, 64)->width, 48);
    EXPECT_TRUE(platform::LoadIconImages(999).empty());
}

}  // namespace

#include "app/AboutBox.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "platform/strings.h"
#include "resources/UiTables.h"

namespace {

constexpr unsigned STR_HEADER_NAME = 108;
constexpr unsigned STR_HEADER_VALUE = 109;
constexpr unsigned STR_PRODUCT_VERSION = 110;
constexpr unsigned STR_FILE_VERSION = 111;
constexpr unsigned STR_OPENSSL_VERSION = 112;
constexpr unsigned STR_COMPANY = 113;

std::string Text(unsigned id) { return platform::LoadString(id).value_or(""); }

}  // namespace

AboutBox::AboutBox(const Version& version)
    : platform::ui::Dialog(zavo_resources::IDD_ABOUTBOX), version_(version) {}

AboutBox::~AboutBox() = default;

std::string AboutBox::ProductVersionText(const int (&v)[4]) {
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d rev:#%d", v[0], v[1], v[2], v[3]);
    return text;
}

std::string AboutBox::FileVersionText(const int (&v)[4]) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d build:#%d", v[0], v[1], v[2], v[3]);
    return text;
}

void AboutBox::DoDataExchange() {
    SetDlgItemText(zavo_resources::IDC_ABOUT_PRODUCT, productName);
    list = GetListView(zavo_resources::IDC_ABOUT_LIST);
    SetDlgItemText(zavo_resources::IDC_ABOUT_COPYRIGHT, copyright);
}

bool AboutBox::OnInitDialog() {
    Dialog::OnInitDialog();
    list = GetListView(zavo_resources::IDC_ABOUT_LIST);
    productName = version_.productName;
    copyright = version_.legalCopyright;
    if (list) {
        list->InsertColumn(0, Text(STR_HEADER_NAME), 0);
        list->InsertColumn(1, Text(STR_HEADER_VALUE), 0);
        const std::string rows[][2] = {
            {Text(STR_COMPANY), version_.companyName},
            {Text(STR_PRODUCT_VERSION), ProductVersionText(version_.productVersion)},
            {Text(STR_FILE_VERSION), FileVersionText(version_.fileVersion)},
            {Text(STR_OPENSSL_VERSION), OpenSSL_version(OPENSSL_VERSION)},
        };
        for (const auto& row : rows) {
            const int at = list->InsertItem(list->GetItemCount(), row[0]);
            list->SetItemText(at, 1, row[1]);
        }
        list->AutoSizeColumn(0);
        list->AutoSizeColumn(1);
    }
    DoDataExchange();
    return true;
}

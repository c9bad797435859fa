#include "app/AboutBox.h"

#include <openssl/crypto.h>

#include "core/Format.h"
#include "platform/system/stringtable.h"
#include "resources/UiTables.h"

namespace {

// A missing string-table entry gives an empty string, so its row still appears, with a blank
// label.
std::string Text(unsigned id) { return platform::LoadString(id).value_or(""); }

}  // namespace

AboutBox::AboutBox(const Version& version)
    : platform::ui::Dialog(zavo_resources::IDD_ABOUTBOX), version_(version) {}

AboutBox::~AboutBox() = default;

std::string AboutBox::ProductVersionText(const int (&v)[4]) {
    return zavo_format::Format("{%d}.{%d}.{%d} rev:#{%d}", v[0], v[1], v[2], v[3]);
}

std::string AboutBox::FileVersionText(const int (&v)[4]) {
    // The numbers are 16-bit words of the version block: never negative, so the zero fill reads
    // as printf's would.
    return zavo_format::Format("{%04d}/{%02d}/{%02d} build:#{%d}", v[0], v[1], v[2], v[3]);
}

void AboutBox::DoDataExchange() {
    SetDlgItemText(zavo_resources::IDC_ABOUT_PRODUCT, productName);
    // The list view is looked up again here, so this works even when `list` was not set before.
    list = GetListView(zavo_resources::IDC_ABOUT_LIST);
    SetDlgItemText(zavo_resources::IDC_ABOUT_COPYRIGHT, copyright);
}

bool AboutBox::OnInitDialog() {
    // The base class runs first, so the controls exist before GetListView looks them up.
    Dialog::OnInitDialog();
    list = GetListView(zavo_resources::IDC_ABOUT_LIST);
    productName = version_.productName;
    copyright = version_.legalCopyright;
    if (list) {
        list->InsertColumn(0, Text(zavo_resources::IDS_ABOUT_NAME), 0);
        list->InsertColumn(1, Text(zavo_resources::IDS_ABOUT_VALUE), 0);
        const std::string rows[][2] = {
            {Text(zavo_resources::IDS_ABOUT_COMPANY), version_.companyName},
            {Text(zavo_resources::IDS_ABOUT_PRODUCT_VERSION),
             ProductVersionText(version_.productVersion)},
            {Text(zavo_resources::IDS_ABOUT_FILE_VERSION), FileVersionText(version_.fileVersion)},
            {Text(zavo_resources::IDS_ABOUT_OPENSSL_VERSION), OpenSSL_version(OPENSSL_VERSION)},
        };
        for (const auto& row : rows) {
            // Each row goes at the end (index = current count), and the returned index puts its
            // value in column 1, so the order of `rows` is the order shown.
            const int at = list->InsertItem(list->GetItemCount(), row[0]);
            list->SetItemText(at, 1, row[1]);
        }
        // Both columns were inserted with width 0 and are sized only here, once every row is in,
        // so each fits its widest text.
        list->AutoSizeColumn(0);
        list->AutoSizeColumn(1);
    }
    DoDataExchange();
    return true;
}

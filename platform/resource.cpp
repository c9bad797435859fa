/*
 * Looks up embedded resources by type and name, ignoring ASCII case, in a table that ends at its
 * first entry with a null type; while a test table is set, it replaces the built-in one.
 */
#include "platform/resource.h"

#include <atomic>
#include <cctype>

namespace platform {
namespace {

std::atomic<const zavo_resources::EmbeddedResource*> g_table{nullptr};

bool EqualNoCase(std::string_view a, const char* b) {
    std::string_view bv(b);
    if (a.size() != bv.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(bv[i])))
            return false;
    }
    return true;
}

}  // namespace

HRSRC FindResource(std::string_view type, std::string_view name) {
    const zavo_resources::EmbeddedResource* t = g_table.load();
    if (!t) t = zavo_resources::kEmbedded;
    for (; t->type; ++t) {
        if (EqualNoCase(type, t->type) && EqualNoCase(name, t->name)) return t;
    }
    return nullptr;
}

ResourceData LoadResource(HRSRC res) {
    // An entry without a data pointer or size pointer yields an empty result; otherwise the size
    // is read through its pointer.
    if (!res || !res->data || !res->size) return {};
    return {res->data, *res->size};
}

void SetResourceTableForTest(const zavo_resources::EmbeddedResource* table) {
    g_table.store(table);
}

}  // namespace platform

/*
 * Finds resources by a linear search through a row table, either the built-in one or one a test
 * swapped in through an atomic pointer.
 */
#include "platform/system/resource.h"

#include <atomic>

#include "platform/system/text.h"

namespace platform {
namespace {

std::atomic<const zavo_resources::EmbeddedResource*> g_table{nullptr};

}  // namespace

HRSRC FindResource(std::string_view type, std::string_view name) {
    const zavo_resources::EmbeddedResource* t = g_table.load();
    if (!t) t = zavo_resources::kEmbedded;
    // The table ends at the first row whose type is null, and the first matching row wins.
    for (; t->type; ++t) {
        if (EqualsIgnoringAsciiCase(type, t->type) && EqualsIgnoringAsciiCase(name, t->name))
            return t;
    }
    return nullptr;
}

ResourceData LoadResource(HRSRC res) {
    if (!res || !res->data || !res->size) return {};
    return {res->data, *res->size};
}

void SetResourceTableForTest(const zavo_resources::EmbeddedResource* table) {
    g_table.store(table);
}

}  // namespace platform

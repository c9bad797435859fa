/*
 * Returns, as UTF-8, the first entry with the id in the string table, scanning up to the entry
 * whose text is null; tests may replace the table through an atomic pointer.
 */
#include "platform/system/stringtable.h"

#include <atomic>

#include "platform/system/text.h"

namespace platform {
namespace {

std::atomic<const zavo_resources::StringEntry*> g_table{nullptr};

}  // namespace

std::optional<std::string> LoadString(unsigned id) {
    const zavo_resources::StringEntry* t = g_table.load();
    if (!t) t = zavo_resources::kStrings;
    for (; t->text; ++t) {
        if (t->id == id) return Utf16ToUtf8(t->text);
    }
    return std::nullopt;
}

void SetStringTableForTest(const zavo_resources::StringEntry* table) { g_table.store(table); }

}  // namespace platform

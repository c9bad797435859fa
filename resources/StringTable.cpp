/*
 * Defines the string table; here it holds only its terminator row.
 */
#include "resources/StringTable.h"

namespace zavo_resources {

const StringEntry kStrings[] = {
    {0, nullptr},
};

}  // namespace zavo_resources

#pragma once
// The registry's file of one root, for platform/registry/registry.cpp only: the tree in memory, its
// text form and the locked read-change-write of one call.
//
// Text form: the line "ZAVO3 registry 1", then per key a line "[path]" followed by one line per
// value, "name type hex" (type in decimal, the data's bytes in hexadecimal, "-" for none).
// Paths and names escape the bytes that would break a line or a field as "%XX"; an empty value
// name is written "@".
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

struct Value {
    std::string name;
    std::uint32_t type = 0;
    std::string data;
};

struct Key {
    std::string path;  // as created, components joined by "\"; "" is the root
    std::vector<Value> values;
};

// Keys by their folded path (ASCII lower case). The root key exists without an entry.
using Tree = std::map<std::string, Key>;

enum class Root { CurrentUser, LocalMachine };

std::string Fold(std::string_view s);

std::string FilePath(Root root);
// Bytes as lower-case hexadecimal digits ("-" for none).
std::string ToHex(std::string_view data);

// The text form of a tree, and a tree from it (false: not a registry file).
std::string Serialize(const Tree& tree);
bool Parse(std::string_view text, Tree& tree);

// Runs op on the root's tree under the root's lock (shared to read, exclusive to write); when op
// returns 0 and set `changed`, the tree is written back. The result is op's, or
// ERROR_REGISTRY_IO_FAILED / ERROR_BADDB when the file cannot be locked, read or written.
long Transact(Root root, bool write, const std::function<long(Tree&, bool& changed)>& op);

// Makes the user's XDG autostart entries match the values of the current user's Run key
// (platform/registry/registry.h); called with the root's lock held for each change of the current
// user's tree, before it is written. ERROR_REGISTRY_IO_FAILED when the Run values changed and their
// entries could not be written or removed: the entries of `before` are then put back as far as
// they can be, and the change must not be written.
long MirrorAutostart(const Tree& before, const Tree& after);

}  // namespace platform::registry

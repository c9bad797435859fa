/*
 * Emulates the Windows registry calls by running each call's work as a callback passed to
 * registry::Transact, which receives the root's Tree and a flag the callback sets when it changed
 * something. The tree maps each key's case-folded path to a Key holding the path's stored spelling
 * and an ordered list of values. A handle is a RegKey naming a root and a path, not a live node,
 * so every call looks its key up again and reports ERROR_KEY_DELETED when it has gone. Handles
 * from open and create are heap-allocated and freed by RegCloseKey; the two root handles are
 * static and marked predefined.
 */
#include "platform/registry/registry.h"

#include <cstring>

#include "platform/files/user.h"
#include "platform/registry/registry_file.h"

namespace platform {

using registry::Fold;
using registry::Key;
using registry::Root;
using registry::Transact;
using registry::Tree;
using registry::Value;

// predefined is true only for the two roots: they are never freed, and create and delete-tree skip
// the handle's access rights for them.
struct RegKey {
    Root root;
    std::string path;  // "" for the root itself
    std::uint32_t access;
    bool predefined;
};

namespace {

RegKey currentUser{Root::CurrentUser, "", KEY_ALL_ACCESS, true};
RegKey localMachine{Root::LocalMachine, "", KEY_ALL_ACCESS, true};

// Asking for any of these rights on a root this process may not write fails at open or create,
// before the file is read.
constexpr std::uint32_t kWriteDac = 0x00040000, kWriteOwner = 0x00080000;
constexpr std::uint32_t kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | kWriteDac | kWriteOwner;

bool MayWrite(Root root) { return root != Root::LocalMachine || IsUserAnAdmin(); }

// key's path and subKey joined; false for a name with an empty component. One trailing
// separator is allowed.
bool Join(const RegKey& key, const char* subKey, std::string& path) {
    // Example: key path "Software" with subKey "App\" gives "Software\App"; "\App" and "A\\B" are
    // refused because they hold an empty component.
    std::string sub = subKey != nullptr ? subKey : "";
    if (!sub.empty() && sub.back() == '\\') sub.pop_back();
    if (sub.empty()) {
        path = key.path;
        return true;
    }
    if (sub.front() == '\\' || sub.find("\\\\") != std::string::npos) return false;
    path = key.path.empty() ? sub : key.path + "\\" + sub;
    return true;
}

bool Exists(const Tree& tree, const std::string& path) {
    return path.empty() || tree.count(Fold(path)) != 0;
}

Value* FindValue(Key& key, const char* name) {
    // A null name means the default value, whose name is empty; the scan is linear and compares
    // folded names.
    const std::string folded = Fold(name != nullptr ? name : "");
    for (Value& v : key.values)
        if (Fold(v.name) == folded) return &v;
    return nullptr;
}

// The key a handle names, or null when it was deleted since (the root always exists).
Key* KeyOf(Tree& tree, const RegKey& handle) {
    const std::string folded = Fold(handle.path);
    auto it = tree.find(folded);
    if (it != tree.end()) return &it->second;
    if (!handle.path.empty()) return nullptr;
    // For the root, operator[] adds an empty entry when there is none, so its values have
    // somewhere to live.
    return &tree[folded];  // the root's own values
}

// The stored case of an existing key's path (the caller's spelling may differ).
std::string StoredPath(const Tree& tree, const std::string& path) {
    auto it = tree.find(Fold(path));
    return it == tree.end() ? path : it->second.path;
}

HKEY NewHandle(Root root, std::string path, std::uint32_t access) {
    // The caller owns the new handle and releases it with RegCloseKey.
    return new RegKey{root, std::move(path), access, false};
}

}  // namespace

const HKEY HKEY_CURRENT_USER = &currentUser;
const HKEY HKEY_LOCAL_MACHINE = &localMachine;

long RegOpenKeyEx(HKEY key, const char* subKey, std::uint32_t access, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    std::string path;
    if (!Join(*key, subKey, path)) return ERROR_INVALID_PARAMETER;
    // Write rights are refused here before the file is touched; the transaction itself only reads.
    if ((access & kWriteRights) != 0 && !MayWrite(key->root)) return ERROR_ACCESS_DENIED;
    std::string stored;
    const long rc = Transact(key->root, false, [&](Tree& tree, bool&) {
        if (!Exists(tree, path)) return ERROR_FILE_NOT_FOUND;
        stored = StoredPath(tree, path);
        return ERROR_SUCCESS;
    });
    // The handle stores the key's spelling from the tree, not the caller's.
    if (rc == ERROR_SUCCESS) *result = NewHandle(key->root, stored, access);
    return rc;
}

long RegCreateKeyEx(HKEY key, const char* subKey, std::uint32_t access, HKEY* result,
                    std::uint32_t* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    std::string path;
    if (!Join(*key, subKey, path)) return ERROR_INVALID_PARAMETER;
    const bool mayWrite = MayWrite(key->root);
    if ((access & kWriteRights) != 0 && !mayWrite) return ERROR_ACCESS_DENIED;
    std::string stored;
    bool created = false;
    // Without write permission the transaction is read-only, so an existing key can still be
    // opened for reading.
    const long rc = Transact(key->root, mayWrite, [&](Tree& tree, bool& changed) {
        if (!Exists(tree, path)) {
            // A parent handle needs KEY_CREATE_SUB_KEY to add a key, unless it is a root.
            if (!mayWrite || (!key->predefined && (key->access & KEY_CREATE_SUB_KEY) == 0))
                return ERROR_ACCESS_DENIED;
            // Every missing parent is created with it.
            for (std::size_t at = 0; at != std::string::npos;) {
                // For "A\B\C" the parts are "A", "A\B" and then "A\B\C", when find returns npos
                // and substr takes the whole path; existing parents keep the spelling they were
                // stored with.
                at = path.find('\\', at + 1);
                const std::string part = path.substr(0, at);
                Key& k = tree[Fold(part)];
                if (k.path.empty()) k.path = part;
            }
            created = changed = true;
        }
        stored = StoredPath(tree, path);
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(key->root, stored, access);
    return ERROR_SUCCESS;
}

long RegQueryValueEx(HKEY key, const char* name, std::uint32_t* type, void* data,
                     std::uint32_t* size) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if ((key->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    return Transact(key->root, false, [&](Tree& tree, bool&) {
        Key* k = KeyOf(tree, *key);
        if (k == nullptr) return ERROR_KEY_DELETED;
        const Value* v = FindValue(*k, name);
        if (v == nullptr) return ERROR_FILE_NOT_FOUND;
        const auto length = static_cast<std::uint32_t>(v->data.size());
        if (type != nullptr) *type = v->type;
        long rc = ERROR_SUCCESS;
        if (data != nullptr) {
            // A short buffer gets nothing copied but still receives the needed size.
            if (*size < length)
                rc = ERROR_MORE_DATA;
            else if (length > 0)
                std::memcpy(data, v->data.data(), length);
        }
        if (size != nullptr) *size = length;
        return rc;
    });
}

long RegSetValueEx(HKEY key, const char* name, std::uint32_t type, const void* data,
                   std::uint32_t size) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if ((key->access & KEY_SET_VALUE) == 0 || !MayWrite(key->root)) return ERROR_ACCESS_DENIED;
    if (data == nullptr && size > 0) return ERROR_INVALID_PARAMETER;
    const std::string bytes(static_cast<const char*>(data), data != nullptr ? size : 0);
    return Transact(key->root, true, [&](Tree& tree, bool& changed) {
        Key* k = KeyOf(tree, *key);
        if (k == nullptr) return ERROR_KEY_DELETED;
        // The file is rewritten only for a change: the same value set again leaves it.
        if (Value* v = FindValue(*k, name)) {
            if (v->type == type && v->data == bytes) return ERROR_SUCCESS;
            v->type = type;
            v->data = bytes;
        } else {
            // A new value keeps the caller's spelling of its name; a replaced one keeps the
            // spelling it had.
            k->values.push_back({name != nullptr ? name : "", type, bytes});
        }
        changed = true;
        return ERROR_SUCCESS;
    });
}

long RegDeleteValue(HKEY key, const char* name) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if ((key->access & KEY_SET_VALUE) == 0 || !MayWrite(key->root)) return ERROR_ACCESS_DENIED;
    return Transact(key->root, true, [&](Tree& tree, bool& changed) {
        Key* k = KeyOf(tree, *key);
        if (k == nullptr) return ERROR_KEY_DELETED;
        Value* v = FindValue(*k, name);
        if (v == nullptr) return ERROR_FILE_NOT_FOUND;
        k->values.erase(k->values.begin() + (v - k->values.data()));
        changed = true;
        return ERROR_SUCCESS;
    });
}

long RegDeleteTree(HKEY key, const char* subKey) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (!key->predefined && (key->access & DELETE) == 0) return ERROR_ACCESS_DENIED;
    if (!MayWrite(key->root)) return ERROR_ACCESS_DENIED;
    std::string path;
    if (!Join(*key, subKey, path)) return ERROR_INVALID_PARAMETER;
    // keepKey holds when subKey names the handle's own key, which then loses its values and
    // subkeys but stays.
    const bool keepKey = path == key->path;
    return Transact(key->root, true, [&](Tree& tree, bool& changed) {
        if (!Exists(tree, path)) return keepKey ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
        const std::string folded = Fold(path);
        // The trailing separator keeps siblings out: deleting "A" removes "a" and "a\b" but not
        // "ab". For the root the prefix is empty, so every entry but the root's own goes.
        const std::string below = folded.empty() ? std::string() : folded + "\\";
        for (auto it = tree.begin(); it != tree.end();) {
            const bool inside = it->first.starts_with(below) && it->first != folded;
            if (inside || (!keepKey && it->first == folded)) {
                it = tree.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        if (keepKey) {
            auto self = tree.find(folded);
            if (self != tree.end() && !self->second.values.empty()) {
                self->second.values.clear();
                changed = true;
            }
        }
        return ERROR_SUCCESS;
    });
}

long RegCloseKey(HKEY key) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    // The root handles are static, so only handles from open or create are freed.
    if (!key->predefined) delete key;
    return ERROR_SUCCESS;
}

std::string RegistryFilePath(HKEY root) {
    // Any handle other than HKEY_LOCAL_MACHINE itself, a subkey handle of it included, maps to the
    // current user's file.
    return registry::FilePath(root == HKEY_LOCAL_MACHINE ? Root::LocalMachine : Root::CurrentUser);
}

std::string DumpRegistryKeyForTest(HKEY root, const char* subKey) {
    std::string out;
    HKEY key = nullptr;
    if (RegOpenKeyEx(root, subKey, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "(absent)";
    // If the key is deleted between the open and this read, KeyOf finds nothing and the dump is
    // empty.
    Transact(key->root, false, [&](Tree& tree, bool&) {
        if (Key* k = KeyOf(tree, *key)) {
            for (const Value& v : k->values) {
                out += v.name.empty() ? "@" : v.name;
                // A four-byte REG_DWORD is read in host byte order; any other value prints its
                // type number and its bytes in hex.
                if (v.type == REG_DWORD && v.data.size() == 4) {
                    std::uint32_t n = 0;
                    std::memcpy(&n, v.data.data(), 4);
                    out += "=dword:" + std::to_string(n) + "\n";
                    continue;
                }
                out += "=" + std::to_string(v.type) + ":" +
                       (v.data.empty() ? std::string() : registry::ToHex(v.data)) + "\n";
            }
        }
        return ERROR_SUCCESS;
    });
    RegCloseKey(key);
    return out;
}

}  // namespace platform

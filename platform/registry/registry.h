#pragma once
// The registry: a tree of keys holding typed values, with the roots HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE, each kept in one file under <root>/registry and shared by every process of
// the platform root (the installer, its elevated copy, the installed program, the tests).
//
// Every call locks the root's file for its whole run (flock on a lock file beside it, which the
// kernel drops when the process dies) and reads the file anew, so a handle names a key by its
// path and sees what other processes wrote since. A change is written to a temporary file,
// flushed and renamed over the old one: a process that dies in a write leaves the old file or the
// new one, never half of one, and the next call removes the temporary file it left. A call that
// changes nothing (a value set to what it holds) does not write the file.
//
// Key and value names compare without regard to ASCII case and keep the case they were created
// with. Data are the bytes with their type, exactly as written: a REG_SZ keeps whatever
// terminator its writer gave, so readers must not assume one. Results are the Windows codes
// below. Writes under HKEY_LOCAL_MACHINE need the administrator test (IsUserAnAdmin), else
// ERROR_ACCESS_DENIED.
//
// Start at log-in is real: every REG_SZ or REG_EXPAND_SZ value of the current user's key
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Run" is mirrored as an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<value name>.desktop (else ~/.config/autostart) that runs the
// value's command line; the entry is written when the value is set and removed when it is
// deleted. Entries the mirror did not write are never removed, and neither are those written for
// another platform root. A change of the Run values whose entry cannot be written or removed
// fails with ERROR_REGISTRY_IO_FAILED and changes nothing. A value name that cannot be a file
// name (empty, starting with ".", holding "/", "\" or a control character) gets no entry.
#include <cstdint>
#include <string>

#include "platform/system/errors.h"

namespace platform {

struct RegKey;
using HKEY = RegKey*;

extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

// Besides the codes of platform/system/errors.h:
constexpr long ERROR_BADDB = 1009;        // the root's file is not a registry file
constexpr long ERROR_KEY_DELETED = 1018;  // the handle's key was deleted since it was opened
constexpr long ERROR_REGISTRY_IO_FAILED =
    1016;  // the root's file cannot be read, locked or written

constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;
constexpr std::uint32_t REG_MULTI_SZ = 7;
constexpr std::uint32_t REG_QWORD = 11;

// Access rights of a handle. Query needs KEY_QUERY_VALUE; set and delete need KEY_SET_VALUE.
constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr std::uint32_t DELETE = 0x00010000;
constexpr std::uint32_t KEY_READ = 0x00020019;
constexpr std::uint32_t KEY_WRITE = 0x00020006;
constexpr std::uint32_t KEY_ALL_ACCESS = 0x000F003F;

constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// Opens the existing key subKey of key (the key itself when subKey is null or empty).
// ERROR_FILE_NOT_FOUND when it does not exist.
long RegOpenKeyEx(HKEY key, const char* subKey, std::uint32_t access, HKEY* result);
// Opens subKey of key, creating it and its missing parents; disposition (may be null) tells which.
long RegCreateKeyEx(HKEY key, const char* subKey, std::uint32_t access, HKEY* result,
                    std::uint32_t* disposition);
// A value of the key. size holds the buffer's size in bytes and receives the data's size. With
// data null only the type and size are given; with a buffer too small, ERROR_MORE_DATA and the
// size. type may be null.
long RegQueryValueEx(HKEY key, const char* name, std::uint32_t* type, void* data,
                     std::uint32_t* size);
// Sets a value (created or replaced) to size bytes of data with the type.
long RegSetValueEx(HKEY key, const char* name, std::uint32_t type, const void* data,
                   std::uint32_t size);
long RegDeleteValue(HKEY key, const char* name);
// Deletes subKey of key with everything below it; with subKey null or empty, the values and
// subkeys of key itself (the key stays).
long RegDeleteTree(HKEY key, const char* subKey);
// Closes a handle; the root handles stay valid.
long RegCloseKey(HKEY key);

// The file that holds a root (tests and diagnostics).
std::string RegistryFilePath(HKEY root);

// Every value of one key, one line each ("name=dword:N" for a 4-byte REG_DWORD, else
// "name=<type>:<hex bytes>"), in the order they were created; "(absent)" when the key does not
// exist. The default value's name shows as "@".
std::string DumpRegistryKeyForTest(HKEY root, const char* subKey);

}  // namespace platform

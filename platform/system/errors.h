#pragma once
// The system's result codes that more than one part of the platform layer gives, and the one
// mapping from errno to them.
namespace platform {

constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_PATH_NOT_FOUND = 3;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_HANDLE = 6;
constexpr long ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr long ERROR_INVALID_DATA = 13;
constexpr long ERROR_GEN_FAILURE = 31;
constexpr long ERROR_INVALID_PARAMETER = 87;
constexpr long ERROR_BAD_EXE_FORMAT = 193;
constexpr long ERROR_MORE_DATA = 234;
constexpr long ERROR_DIRECTORY = 267;  // the working folder is no folder
constexpr long ERROR_NO_ASSOCIATION = 1155;
constexpr long ERROR_CANCELLED = 1223;  // the user declined

// ENOENT -> ERROR_FILE_NOT_FOUND, EACCES/EPERM -> ERROR_ACCESS_DENIED, ENOTDIR ->
// ERROR_DIRECTORY, ENOEXEC -> ERROR_BAD_EXE_FORMAT, ENOMEM -> ERROR_NOT_ENOUGH_MEMORY, 0 ->
// ERROR_SUCCESS, anything else ERROR_GEN_FAILURE.
long ErrorFromErrno(int error);

}  // namespace platform

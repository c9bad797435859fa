/*
 * Turns an errno value into one of the system result codes from errors.h, folding every value not
 * listed into ERROR_GEN_FAILURE.
 */
#include "platform/system/errors.h"

#include <cerrno>

namespace platform {

long ErrorFromErrno(int error) {
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOTDIR: return ERROR_DIRECTORY;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace platform

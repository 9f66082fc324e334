#include "vekStream.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/detail/output.hpp"
#include "vekDialog.h"

extern "C" {

char *vekGetLine(FILE *stream) {
    if (stream == nullptr) {
        return nullptr;
    }
    char *line = nullptr;
    std::size_t room = 0;
    const ssize_t len = getline(&line, &room, stream);
    if (len < 0) {
        const bool failed = std::ferror(stream) != 0;
        std::free(line);
        if (failed) {
            vekError("Error with getline command", "vekGetLine");
        }
        return nullptr;
    }
    if (len > 0 && line[len - 1] == '\n') {
        line[len - 1] = '\0';
    }
    return line;
}

bool vekIsFileContentEmpty(FILE *stream) {
    // Seeking (rather than asking the file system) also counts what is still buffered for writing.
    const long pos = std::ftell(stream);
    std::fseek(stream, 0, SEEK_END);
    if (std::ftell(stream) == 0) {
        return true;
    }
    std::fseek(stream, pos, SEEK_SET);
    return false;
}

void vekWriteDataInFile(FILE *stream, const void *data, size_t n, size_t size) {
    if (stream == nullptr) {
        vekError("File is NULL", "vekWriteDataInFile");
    }
    // Nothing to write for zero elements or zero-sized ones (fwrite would report the latter as
    // unwritten, and an empty buffer may be null).
    if (size != 0 && n != 0 && std::fwrite(data, size, n, stream) != n) {
        vekError("Cannot save all data elements: %s", "vekWriteDataInFile",
                 vek::detail::systemReason(errno != 0 ? errno : EIO));
    }
}

} // extern "C"

/* Operations on open standard-library streams: line reading, emptiness test and checked writes.
 *
 * The streams belong to the caller, who opened them and closes them; these functions never close a
 * stream. */
#ifndef VEK_STREAM_H
#define VEK_STREAM_H

#include <stdio.h>

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* The next line of stream as a new string without its trailing newline (a last line without a
 * newline comes back whole). Null when stream is null or when the stream is at its end; the caller
 * frees the line with free(). A read failure other than the end of the stream is fatal ("Error with
 * getline command"). */
VEK_API char *vekGetLine(FILE *stream);

/* True when the file behind stream (not null) has size 0. Otherwise false, and the stream position
 * is left where it was. */
VEK_API bool vekIsFileContentEmpty(FILE *stream);

/* Writes n elements of size bytes each from data to stream. A null stream is fatal ("File is
 * NULL"), and so is any element left unwritten ("Cannot save all data elements: %s", the system's reason). */
VEK_API void vekWriteDataInFile(FILE *stream, const void *data, size_t n, size_t size);

VEK_END_DECLS

#endif

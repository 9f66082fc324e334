/* Gzip-or-plain file handle: one set of operations over either a zlib gzip stream or a plain
 * buffered file stream, chosen by the caller's flag when the handle is opened (never by the file's
 * name or content).
 *
 * The handle never stops the process: failures come back through the results. Every operation but
 * the two openers accepts a null handle, does nothing and returns 0 (vekGZipGets returns null). A
 * handle is used by one thread at a time. A call on a gzip stream is not a cancellation point of
 * the calling thread (pthread_cancel): zlib's work on the stream is never left half done, and a
 * cancellation that comes during the call is acted upon at the thread's next cancellation point. */
#ifndef VEK_COMPRESSION_H
#define VEK_COMPRESSION_H

#include <stdio.h>
#include <zlib.h>

#include "vekDefs.h"

VEK_BEGIN_DECLS

typedef struct vekGZipFile {
    char use_gzip; /* 1 when the handle works through zlib, 0 on a plain stream */
    FILE *file;    /* the open stream in plain mode; null in gzip mode */
    gzFile gz;     /* the open gzip stream in gzip mode; null in plain mode */
} vekGZipFile;

/* Opens path with mode ("rb", "wb", ...) as gzopen would when use_gzip is true, fopen otherwise,
 * and makes the stream on its descriptor with the mode unchanged (gzdopen or fdopen). An open that
 * a signal interrupts is retried, and a file opened for writing never gets descriptor 0, 1 or 2
 * (a standard stream the host closed). Null when the file cannot be opened or the record cannot be
 * allocated, with errno telling why (ENOMEM when memory ran out, zlib's own included). The caller
 * owns the handle and releases it with vekGZipClose. */
VEK_API vekGZipFile *vekGZipOpen(const char *path, const char *mode, bool use_gzip);

/* As vekGZipOpen, on an open descriptor (gzdopen or fdopen). */
VEK_API vekGZipFile *vekGZipDOpen(int fd, const char *mode, bool use_gzip);

/* Closes the stream, frees the handle and nulls the caller's pointer; returns the close result
 * (0 when the address or the handle is null). */
VEK_API int vekGZipClose(vekGZipFile **handle);

/* Reads count elements of size bytes into buf; returns the number of elements read, or zlib's
 * negative result on a read error. In gzip mode the bytes are read in pieces of at most 2^30 bytes;
 * when fewer than one element's bytes are missing at the end, "** vekGZipRead: read short by %u
 * bytes" is printed to standard error and that partial element still counts as read. After a
 * read that fell short, gzerror of the handle's gz tells why (Z_MEM_ERROR when zlib ran out of
 * memory). */
VEK_API int64_t vekGZipRead(void *buf, uint64_t size, uint64_t count, vekGZipFile *handle);

/* Writes count elements of size bytes from buf; as vekGZipRead ("write short by %u bytes"). */
VEK_API int64_t vekGZipWrite(const void *buf, uint64_t size, uint64_t count, vekGZipFile *handle);

/* gzseek (the resulting offset, or -1) or fseek (0 or -1). */
VEK_API long vekGZipSeek(vekGZipFile *handle, long offset, int whence);

/* Back to the start: gzseek to 0 (its result) or rewind (0). */
VEK_API long vekGZipRewind(vekGZipFile *handle);

/* The current offset (gztell or ftell). */
VEK_API long vekGZipTell(vekGZipFile *handle);

/* gzputs or fputs of str; that call's result. */
VEK_API int vekGZipPuts(const char *str, vekGZipFile *handle);

/* gzgets or fgets into buf of size bytes; buf, or null at the end of the file or on error. */
VEK_API char *vekGZipGets(char *buf, int size, vekGZipFile *handle);

/* gzflush with Z_SYNC_FLUSH or fflush; that call's result. */
VEK_API int vekGZipFlush(vekGZipFile *handle);

/* Nonzero at the end of the file (gzeof or feof). */
VEK_API int vekGZipEOF(vekGZipFile *handle);

/* gzputc or fputc of c; that call's result. */
VEK_API int vekGZipPutc(int c, vekGZipFile *handle);

/* The next byte (gzgetc or fgetc), or -1 at the end of the file. */
VEK_API int vekGZipGetc(vekGZipFile *handle);

/* Formatted write; the number of characters written, or 0. In gzip mode the text is formatted into
 * a buffer of strlen(format) + 1000000 bytes first: a text that does not fit is not written at all
 * (0 is returned) rather than cut. */
VEK_API int vekGZipPrintf(vekGZipFile *handle, const char *format, ...) VEK_PRINTF(2, 3);

VEK_END_DECLS

#endif

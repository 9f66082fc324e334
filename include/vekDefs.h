/* Definitions shared by every public header: linkage, export and attribute macros. */
#ifndef VEK_DEFS_H
#define VEK_DEFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VEK_BEGIN_DECLS extern "C" {
#define VEK_END_DECLS }
#else
#define VEK_BEGIN_DECLS
#define VEK_END_DECLS
#endif

/* The public enumerations hold any int in C++ as they do in C (a fixed underlying type): a value
   outside the named ones, which a caller may pass as a C caller may, is no undefined behaviour on
   its way into the library, and each function says what it does with one. */
#ifdef __cplusplus
#define VEK_ENUM_INT : int
#else
#define VEK_ENUM_INT
#endif

/* Every public function is exported from the shared object; everything else stays hidden. */
#define VEK_API __attribute__((visibility("default")))

/* Printf-style argument checking: FMT is the format's position, ARGS that of the first argument. */
#define VEK_PRINTF(FMT, ARGS) __attribute__((format(printf, FMT, ARGS)))
#define VEK_NORETURN __attribute__((noreturn))

/* Size of the buffers into which messages, printf-style paths and argument lists are formatted. */
#define VEK_STR_DEFAULT_SIZE 4096

#endif

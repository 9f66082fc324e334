/* Failure reporting: fatal errors, warnings, assertions and deprecation notices.
 *
 * Errors are fatal by design: vekError prints its message and ends the process, also inside a
 * host interpreter. Every message is formatted into a buffer of VEK_STR_DEFAULT_SIZE bytes that
 * belongs to the call; longer messages are cut. All functions may be called from worker threads. */
#ifndef VEK_DIALOG_H
#define VEK_DIALOG_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* Writes "\nError in <function>: \n<message>\n" to standard error, flushes standard output and
 * ends the process with exit status -1 (255 as the parent sees it). Never returns. The temporaries
 * of files being written are removed first. The process ends through exit(), whose handlers run,
 * unless other threads are at work in the library: the other members of the calling thread's
 * OpenMP team, or a call of its BLAS on any thread. Then it ends through _exit() once every stdio
 * stream is flushed, without the exit handlers, which would unmap the BLAS's buffers under those
 * threads. An error raised on another thread while the process ends prints nothing more: that
 * thread waits for the first message and ends the process with the first status. */
VEK_API void vekError(const char *format, const char *function, ...) VEK_NORETURN VEK_PRINTF(1, 3);

/* Writes "\nWarning in <function>: \n<message>\n" to standard output and returns. */
VEK_API void vekWarning(const char *format, const char *function, ...) VEK_PRINTF(1, 3);

/* Returns at once when condition holds; otherwise reports the formatted message through vekError,
 * printed unchanged (a '%' in the finished message is not expanded again). */
VEK_API void vekAssertAux(bool condition, const char *format, const char *function, ...) VEK_PRINTF(2, 4);

/* Writes a yellow notice to standard error naming the deprecated function and its replacement,
 * followed by message when it is not null (an empty message still gives its own empty line). */
VEK_API void vekDeprecated(const char *old_function, const char *new_function, const char *message);

VEK_END_DECLS

#endif

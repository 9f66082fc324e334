/* Operating-system services: build platform, external programs and the terminal. */
#ifndef VEK_OS_H
#define VEK_OS_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* Operating-system code of the build: 0 for Linux, 1 for macOS. */
VEK_API int vekGetOS(void);

/* Runs "<program> <formatted arguments>" through /bin/sh and waits for it. The caller's command
 * line is the job: the arguments are interpreted by the shell, as system() would. The status is
 * the command's whatever the host does with SIGCHLD (ignored, or a handler that waits for any
 * child): the shell hands it back through a pipe. A non-zero status is fatal
 * ("System command error executing program %s. Try to compile it"); an argument list longer than
 * VEK_STR_DEFAULT_SIZE - 1 characters is fatal too, rather than running a truncated command. */
VEK_API void vekRunProgram(const char *program, const char *format, ...) VEK_PRINTF(2, 3);

/* Stores the row and column counts of the terminal attached to standard output; both are 0 when
 * standard output is not a terminal. */
VEK_API void vekGetTerminalWindowSize(int *nrows, int *ncols);

/* Writes c once per terminal column, then a newline (only the newline when there is no terminal). */
VEK_API void vekPrintSeparatorLineInTerminal(char c);

VEK_END_DECLS

#endif

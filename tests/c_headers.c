/* Compiled as C11: the public headers must stay plain C. */
#include "vek.h"

int vek_c_headers_compile(void) { return VEK_STR_DEFAULT_SIZE; }

// The cancellation (pthread_cancel) of a host thread inside the library. A cancellation is acted
// upon at a cancellation point (a write, a read, an open, a close...) by unwinding the thread's
// stack, which is clean where every frame it passes lets go of what it holds: a writer's OutputFile
// removes its temporary, its buffers and streams are freed. Where the unwind could not be clean the
// cancellation is held off (NoCancel), and acted upon at a later point:
// - inside an OpenMP region, which an unwind may not leave (the process would end);
// - inside a call of zlib on a stream, which the unwind would leave half way through its work, for
//   the stream's close to run on (and crash);
// - inside OutputFile's own calls, which may not throw.
// A write whose every cancellation point is held off (a small file, which the stream holds until
// the commit; a compressed one) is cancelled at the start of the thread's next write by name
// (cancellationPoint), before that write makes anything.
#pragma once

#include <omp.h>
#include <pthread.h>

namespace vek::detail {

// Holds off the calling thread's cancellation for its scope; the thread's own state comes back
// after (a thread that had it off keeps it off).
class NoCancel {
  public:
    NoCancel() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel &) = delete;
    NoCancel &operator=(const NoCancel &) = delete;

  private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// Acts upon a cancellation held off before, where nothing is held that an unwind would not let go
// of; not inside an OpenMP region, whose end the unwind may not pass. The caller may throw.
inline void cancellationPoint() {
    if (omp_get_level() == 0) pthread_testcancel();
}

} // namespace vek::detail

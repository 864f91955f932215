// POSIX threads of the program's own.
#include "io/threads.h"

#include <cerrno>

void* SysThread::run(void* self) {
  auto* thread = static_cast<SysThread*>(self);
  thread->body_(thread->argument_);
  return nullptr;
}

bool SysThread::start(void (*body)(void*), void* argument) {
  body_ = body;
  argument_ = argument;
  pthread_attr_t attributes;
  int failed = ::pthread_attr_init(&attributes);
  if (failed == 0) {
    failed = ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    if (failed == 0) failed = ::pthread_create(&id_, &attributes, run, this);
    (void)::pthread_attr_destroy(&attributes);  // cannot fail on an initialised object
  }
  started_ = failed == 0;
  if (!started_) errno = failed;
  return started_;
}

void SysThread::join() {
  if (!started_) return;
  (void)::pthread_join(id_, nullptr);  // a started, unjoined thread: cannot fail
  started_ = false;
}

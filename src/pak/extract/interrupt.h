// SPDX-License-Identifier: MIT
// Ctrl-C and the signals that end a run from outside.
//
// An interrupted run leaves no temporary name behind: the signals are taken
// by a thread of their own (sigwait), which removes every temporary name
// (output_file.h), lets the program tidy its terminal, and then ends the
// process by the same signal, as if it had had no handler. A signal that the
// caller set to be ignored (nohup, trap '' INT) stays ignored.
#ifndef PAK_INTERRUPT_H
#define PAK_INTERRUPT_H

// Takes SIGINT, SIGTERM, SIGHUP and the other signals from outside that
// would end the process (SIGPIPE among them; onInterrupt_pak names them),
// unless ignored, and ignores SIGXFSZ. Call it first in main,
// before any thread starts, so that every thread inherits the mask.
// before_exit, when set, runs on the signal thread after the temporary names
// are gone and before the process ends.
void catchInterrupts_pak(void (*before_exit)() = nullptr);

#endif  // PAK_INTERRUPT_H

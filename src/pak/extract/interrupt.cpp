// SPDX-License-Identifier: MIT
// The interrupts of a run, taken on a thread of their own (platform.h),
// where the cleanup may take locks and allocate as any code does.
#include "interrupt.h"

#include "output_file.h"
#include "platform.h"

namespace {

void (*tidy)() = nullptr;

void cleanUp() {
  removeTempFiles_pak();
  if (tidy != nullptr) tidy();
}

}  // namespace

void catchInterrupts_pak(void (*before_exit)()) {
  tidy = before_exit;
  onInterrupt_pak(cleanUp);
}

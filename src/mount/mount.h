// SPDX-License-Identifier: MIT
// pak mount: archives shown as one read-only folder through FUSE.
#ifndef PAK_MOUNT_MOUNT_H
#define PAK_MOUNT_MOUNT_H

#include <string>

// Runs `pak mount [-f] [-o OPTIONS] ARCHIVE... MOUNTPOINT`; argv[0] is
// "mount". Returns the exit status: 0 once unmounted (or after --help), 1
// when an archive is refused or the mount fails, 2 for a usage error (an
// option that would allow writing among them).
int runMount(int argc, char** argv);

// "libfuse X.Y.Z\n": the version of the libfuse pak runs with, for
// pak --version.
std::string mountVersionText();

#endif  // PAK_MOUNT_MOUNT_H

// SPDX-License-Identifier: MIT
// pak mount: an archive shown as a read-only folder through FUSE.
#ifndef PAK_MOUNT_MOUNT_H
#define PAK_MOUNT_MOUNT_H

#include <string>

// Runs `pak mount [-f] ARCHIVE MOUNTPOINT`; argv[0] is "mount". Returns the
// exit status: 0 once unmounted (or after --help), 1 when the archive is
// refused or the mount fails, 2 for a usage error.
int runMount(int argc, char** argv);

// "libfuse X.Y.Z\n": the version of the libfuse pak runs with, for
// pak --version.
std::string mountVersionText();

#endif  // PAK_MOUNT_MOUNT_H
